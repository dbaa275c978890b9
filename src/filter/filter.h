// The filters of APRS-IS sessions: a filter text compiled once (at the login, at "#filter"),
// matched against decoded packets; the last known positions of stations that m/ and f/ need;
// and the message routes that reach a session whatever its filter. Pure: no threads, no I/O,
// no globals; it stands on the decoder (aprs/aprs.h) and the standard library alone.
//
// A filter text, as Compile reads it (terms separated by blanks; words are case-insensitive):
//   filter = term { " " term }
//   term   = [ "-" ] body            ; "-": a packet that matches it is left out
//   body   = "r/" lat "/" lon "/" km          position within km of lat/lon (degrees, south
//                                             and west negative)
//          | "a/" latN "/" lonW "/" latS "/" lonE   position inside the box
//          | "m/" km                          within km of the session's own last position
//          | "f/" call "/" km                 within km of that station's last position
//          | "p/" prefix { "/" prefix }       source call begins with one of them
//          | "b/" call { "/" call }           source call (*)
//          | "o/" name { "/" name }           object or item name (*)
//          | "u/" call { "/" call }           destination (*)
//          | "d/" call { "/" call }           a digipeater that repeated it, marked "*" (*)
//          | "e/" call { "/" call }           the call after the q construct (*)
//          | "g/" call { "/" call }           a message's addressee (*)
//          | "q/" letters [ "/I" ]            the q construct's third letter is one of letters
//                                             ("q/C" is qAC; "q/rR"); "/I" also takes packets
//                                             whose path holds ",I"
//          | "s/" primary [ "/" [ alternate ] [ "/" overlays ] ]   symbol codes of the primary
//                                             table, of the alternate table, overlay characters
//          | "t/" types [ "/" call "/" km ]   kinds p o i m q s t u n w (AprsKind); with a call,
//                                             only within km of that station's last position
//   (*) a call or name ending in "*" matches every one that begins with what comes before it
// A packet passes when it matches at least one term without "-" and none with "-". A filter
// of "-" terms only passes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "aprs/aprs.h"

// The last known position of each station (its source call, or the name of an object or item),
// for m/, f/ and t/.../call/km: a table of a fixed size made once; when it is full the oldest
// entry goes first. Written by one thread; any number may read it while none writes.
class PositionTable {
 public:
  explicit PositionTable(size_t capacity = 65536);
  // Keeps the position of the packet's station, when the packet (decoded from line) has one:
  // objects and items under their name, anything else under its source (for a third-party
  // packet, the inner source).
  void Note(const char* line, const AprsPacket& packet);
  // The last position of call (n bytes, any case); FALSE when none is known.
  bool Find(const char* call, size_t n, double* latitude, double* longitude) const;
  size_t Size() const;

 private:
  struct Entry {
    char key[15];        // the call or name, upper-cased, cut to 15 bytes
    uint8_t length = 0;  // of key; 0: a free entry
    uint32_t hash = 0;   // of key
    double latitude = 0;
    double longitude = 0;
  };
  std::vector<Entry> entries_;  // a ring in the order of the notes; next_ is the oldest
  // Open addressing (linear probing, never more than half full): 0 free, else entry index + 1.
  std::vector<uint32_t> index_;
  size_t next_ = 0;
  size_t size_ = 0;
};

// One compiled filter.
class Filter {
 public:
  // Compiles text (n bytes; blanks separate the terms). The terms it can read are kept; the
  // first it cannot read is put in *badTerm (when not null) and the result is FALSE then. An
  // empty text gives an empty filter.
  bool Compile(const char* text, size_t n, std::string* badTerm);
  bool Empty() const { return terms_.empty(); }
  // The text it was compiled from, as given.
  const std::string& Text() const { return text_; }
  // TRUE when the packet (decoded from line, with its header) passes the filter. positions
  // serves m/ (the position of ownCall, the session's login call), f/ and t/.../call/km; a
  // term whose station has no known position matches nothing. Allocates nothing.
  bool Matches(const char* line, const AprsPacket& packet, const PositionTable& positions,
               const char* ownCall) const;

 private:
  // One term. The words it names (calls, prefixes, names, character sets) lie in words_ one
  // after the other, each a length byte, a flags byte and the bytes.
  struct Term {
    char type = 0;          // the body's letter, lower case: r a m f p b o u d e g q s t
    bool negative = false;  // written with "-"
    bool withI = false;     // q/.../I: a path element "I" matches too
    uint16_t kinds = 0;     // t/: the AprsKind bits named
    uint32_t words = 0;     // offset in words_ of its first word
    uint16_t wordCount = 0;
    // r/: latitude, longitude, km; a/: north, west, south, east; m/, f/, t/.../call/: km in [2].
    double number[4] = {0, 0, 0, 0};
    double bandDegrees = 0;  // r/: km as degrees of latitude, a quick test before the distance
  };
  // Reads one term (n bytes, no blanks) into *term, its words appended to *words; FALSE when
  // it cannot be read (*words as it was then).
  static bool ReadTerm(const char* text, size_t n, Term* term, std::string* words);
  static bool TermMatches(const Term& t, const char* words, const char* line,
                          const AprsPacket& packet, const PositionTable& positions,
                          const char* ownCall);
  std::vector<Term> terms_;  // the positive terms first, cheapest first; then the "-" terms
  size_t positives_ = 0;     // how many of terms_ are positive
  std::string text_;
  // The calls, prefixes and names of all terms, upper-cased, and their q/ letters and s/ symbol
  // codes as written (overlays upper-cased).
  std::string words_;
};

// What reaches a session of the APRS-IS port whatever its filter: a message to its own call or
// to a station it has sent lines from within the last 30 minutes (an igate's stations heard on
// RF), and, after such a message, the next position of the message's sender within 30 minutes
// (the courtesy position). Bounded: at most a fixed number of calls each, the oldest out first.
// One thread uses it at a time.
class MessageRoutes {
 public:
  static constexpr int64_t kWindowMs = 30 * 60 * 1000;
  // The session sent a line whose source (for a third-party packet, the inner source) is that
  // of the packet, at nowMs (MonotonicMs or any clock that never goes back).
  void NoteSentFrom(const char* line, const AprsPacket& packet, int64_t nowMs);
  // TRUE when the packet reaches the session whatever its filter: a message (kind kMessage, kAck
  // or kRej) to ownCall or to a station it sent lines from within kWindowMs; its sender is then
  // due a courtesy position. Else TRUE once for the first position of a sender due one within
  // kWindowMs of its message. Else FALSE.
  bool Takes(const char* line, const AprsPacket& packet, const char* ownCall, int64_t nowMs);

 private:
  struct Call {
    char text[16];
    uint8_t length;
    int64_t atMs;
  };
  std::vector<Call> sentFrom_;
  std::vector<Call> courtesy_;
};
