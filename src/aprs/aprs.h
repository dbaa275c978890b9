// The APRS decoder: what one TNC2 packet line says, read once so that filters, the stations
// heard and the igate need not read it again. Pure: no threads, no I/O, no globals, no
// allocation; it stands on the standard library alone, and any thread may call it.
//
// A line, as the decoder reads it (no line end; any bytes, 8-bit and NUL included):
//   line    = source ">" dest { "," element } ":" info
//   source, dest, element: any bytes but ">", "," and ":" (the decoder does not judge calls)
//   element: a digipeater, an alias or a q construct; a trailing "*" marks it used
//   q construct: the first element that is "qA" and one more character; the element after it
//   is the call of the server or igate that took the packet in
//   info: the APRS information field; its first byte is the data type identifier
// Texts are given as spans (offset and length in bytes) into the line the caller keeps; a span
// of length 0 is absent.
#pragma once

#include <cstddef>
#include <cstdint>

// A piece of the line: length bytes at offset.
struct AprsSpan {
  uint16_t offset = 0;
  uint16_t length = 0;
};

// What a packet is, as the t/ filter names its kinds; a packet may be several at once (a
// position with weather data is kPosition and kWeather).
enum AprsKind : uint16_t {
  kAprsPosition = 1 << 0,     // p: a position report (uncompressed, compressed, Mic-E, NMEA)
  kAprsObject = 1 << 1,       // o: an object ";NAME_____*..."
  kAprsItem = 1 << 2,         // i: an item ")NAME!..."
  kAprsMessage = 1 << 3,      // m: a message, ack, rej or bulletin ":ADDRESSEE:..."
  kAprsQuery = 1 << 4,        // q: a query ("?..." or a message whose text begins "?")
  kAprsStatus = 1 << 5,       // s: a status report ">..."
  kAprsTelemetry = 1 << 6,    // t: telemetry "T#..." or its parameter messages (PARM., UNIT.,
                              // EQNS., BITS.)
  kAprsUserDefined = 1 << 7,  // u: user-defined "{..."
  kAprsNws = 1 << 8,          // n: an NWS weather alert (a message or bulletin to NWS-, SKY,
                              // CWA or BOM addressees)
  kAprsWeather = 1 << 9,      // w: a weather report: positionless "_...", or a position with
                              // the weather symbol "_" and weather data
  kAprsThirdParty = 1 << 10,  // "}...": the body fields describe the inner packet
};

// The kinds of message.
enum class AprsMessageKind : uint8_t { kNone, kMessage, kAck, kRej, kBulletin };

// What the decoder read of one line. Zero-initialised by the decoder for every line.
struct AprsPacket {
  static constexpr int kMaxPath = 10;  // path elements kept; a longer path is cut there

  bool header = false;  // the header parsed: source, ">", destination and ":" were found
  AprsSpan source;
  AprsSpan destination;     // as written, any SSID included
  AprsSpan path[kMaxPath];  // as written, a trailing "*" included
  uint8_t pathCount = 0;
  int8_t lastUsed = -1;    // index of the last element marked "*", -1 when none
  int8_t qConstruct = -1;  // index of the q construct in path, -1 when none
  AprsSpan info;           // everything after the first ":"

  uint16_t kinds = 0;  // AprsKind bits; 0: unknown (the line is still relayed)
  char dataType = 0;   // info's first byte, 0 when info is empty

  // A third-party packet (kAprsThirdParty): the inner packet's header; the body fields below
  // are those of the inner packet (one level: an inner "}" packet is not unwrapped again).
  AprsSpan innerSource;
  AprsSpan innerDestination;

  // Position (kAprsPosition, an object or an item with a position, a Mic-E packet).
  bool hasPosition = false;
  double latitude = 0;   // degrees, north positive, -90 to 90
  double longitude = 0;  // degrees, east positive, -180 to 180
  char symbolTable = 0;  // "/", "\\" or an overlay character; 0 without a position
  char symbolCode = 0;
  bool hasAltitude = false;
  int32_t altitudeMetres = 0;  // "/A=" in the comment (feet, converted) or Mic-E's altitude

  // Object or item: its name without the padding blanks, and whether it is alive ("*" or
  // "!") or killed ("_").
  AprsSpan name;
  bool alive = false;

  // Message, ack, rej or bulletin: the addressee without the padding blanks, the text, and the
  // message id after "{" (for an ack or rej, the id it answers).
  AprsMessageKind message = AprsMessageKind::kNone;
  AprsSpan addressee;
  AprsSpan messageText;
  AprsSpan messageId;
};

// Reads the n bytes at line (a packet line without its line end) into *out. Never reads a
// byte at or past line + n; allocates nothing. Returns out->header: false when the line has
// no header (out->kinds is 0 then); a line with a header whose information it cannot read
// gets kinds 0 and no position, and is still a packet to relay. Lines longer than 65535 bytes
// are read up to there.
bool DecodeAprs(const char* line, size_t n, AprsPacket* out);

// The great-circle distance in kilometres between two points in degrees (a sphere of radius
// 6371.0 km), and the initial bearing from the first to the second in degrees (0 north, 90
// east, 0 to 360).
double AprsDistanceKm(double lat1, double lon1, double lat2, double lon2);
double AprsBearing(double lat1, double lon1, double lat2, double lon2);
