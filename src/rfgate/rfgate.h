// The rules of a two-way igate from the network to the radio: the stations heard on RF, which
// line from the network (or from a verified APRS-IS session) goes on the air, as what third-party
// packet, and the transmit limit that guards the channel. Pure: no threads, no I/O, no globals,
// no locks; it stands on the decoder (aprs/aprs.h) and the standard library alone. One thread
// uses an RfGate at a time (its owner takes a lock around it).
//
// The packet that goes on the air for a line SRC>DEST,PATH...:INFO from the network:
//   IGATECALL ">APRS" [ "," rfPath ] ":}" SRC ">" DEST ",TCPIP," IGATECALL "*:" INFO
// (the network's path is left out; the information is the line's, byte for byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "aprs/aprs.h"

// What the rules decided for one line from the network. Every line gets exactly one verdict;
// the checks run in this order and the first that holds wins.
enum class RfVerdict {
  kSend,            // goes on the air: the packet is built
  kNoPacket,        // no header (not a packet)
  kNotForRf,        // neither a message (message, ack, rej) nor a courtesy position due
  kBlocked,         // the path holds NOGATE, RFONLY or TCPXX, or it is a query
  kNotHeard,        // the addressee was not heard on RF in the last 30 minutes
  kHeardOnNetwork,  // the addressee was heard through the network since it was heard on RF
  kSenderOnRf,      // the sender was heard on RF in the last 30 minutes: it can reach it itself
  kDuplicate,       // the same packet (source and information) went on the air in the last 30 s
  kRateLimit,       // the transmit limit is reached: dropped, never queued
};
constexpr int kRfVerdicts = 9;
// "sent", "no packet", "not for RF", "blocked", "not heard", "heard on the network", "sender on
// RF", "duplicate", "rate limit". Never null.
const char* RfVerdictName(RfVerdict verdict);

class RfGate {
 public:
  // How long a station counts as heard, a packet as sent, and a courtesy position as due.
  static constexpr int64_t kHeardMs = 30 * 60 * 1000;
  static constexpr int64_t kDuplicateMs = 30 * 1000;
  static constexpr int64_t kCourtesyMs = 30 * 60 * 1000;

  // igateCall: the igate's call ("CALL-SSID"); rfPath: the path of its third-party packets
  // ("WIDE1-1", or "" for none); perMinute and perFiveMinutes: the transmit limit (packets in
  // any 60 s and any 300 s; 0 or less: nothing is sent). At most maxStations stations are kept
  // (the one heard longest ago goes first).
  RfGate(const std::string& igateCall, const std::string& rfPath, int perMinute, int perFiveMinutes,
         size_t maxStations = 4096);

  // A packet heard on RF (decoded from line): its source counts as heard on RF at nowMs (a
  // MonotonicMs, or any clock that never goes back), directly when no digipeater is marked
  // used, else through them; any mark that it was heard on the network since goes. For a
  // third-party packet heard on RF the inner source is not counted (it is not on RF).
  void NoteHeardOnRf(const char* line, const AprsPacket& packet, int64_t nowMs);

  // A line from the network (or from a verified APRS-IS session), decoded: when its path holds
  // TCPIP its source counts as heard on the network from now (a station heard on RF before is
  // marked so). Then the verdict: kSend for a message, ack or rej to a station heard on RF,
  // and for the first position of a sender whose message went on the air within kCourtesyMs
  // (the courtesy position, once); *out gets the packet to send (the form above, without
  // line end), else it is left empty. A packet sent counts against the limit and for the
  // duplicate check.
  RfVerdict Offer(const char* line, const AprsPacket& packet, int64_t nowMs, std::string* out);

  // Sends the igate's own packet (its beacon, "IGATECALL>APZVTR[,path]:" info; path such as
  // "WIDE1-1", or "" for none) when the limit allows it: TRUE with the packet in *out (counted
  // against the limit), else FALSE.
  bool OwnPacket(const std::string& info, const std::string& path, int64_t nowMs, std::string* out);

  // The igate's call from now on: the packets built after it carry it; what was heard and
  // sent, and the limit, are kept.
  void SetIgateCall(const std::string& igateCall);

  // Stations heard on RF within kHeardMs before nowMs.
  size_t HeardCount(int64_t nowMs) const;

 private:
  struct Station {
    char call[16];  // as first written, NUL-ended; compared in any case
    int64_t heardOnRfMs;
    bool heardOnNetwork;  // heard through the network since it was last heard on RF
    bool direct;          // last heard with no digipeater marked used
  };
  struct Sent {
    uint64_t fingerprint;  // of source ':' information
    int64_t atMs;
  };
  struct Courtesy {
    char call[16];
    int64_t dueUntilMs;  // its next position may go on the air before this
  };

  // The station whose call is key (as CallKey gives it), or null.
  Station* FindStation(std::string_view key);
  // TRUE when call was heard on RF within kHeardMs before nowMs.
  bool HeardOnRf(std::string_view call, int64_t nowMs);
  // Drops what was sent 300 s or more before nowMs.
  void ForgetOldSent(int64_t nowMs);
  // TRUE when one more packet at nowMs stays within the transmit limit.
  bool LimitAllows(int64_t nowMs) const;
  // The courtesy position due for key at nowMs, or null.
  Courtesy* FindCourtesy(std::string_view key, int64_t nowMs);
  // key's next position may go on the air until nowMs + kCourtesyMs.
  void MakeCourtesyDue(std::string_view key, int64_t nowMs);

  std::string igateCall_;
  std::string rfPath_;
  int perMinute_;
  int perFiveMinutes_;
  size_t maxStations_;
  std::vector<Station> stations_;
  std::vector<Sent> sent_;          // what went on the air in the last 300 s, oldest first
  std::vector<Courtesy> courtesy_;  // oldest first, at most maxStations_
};
