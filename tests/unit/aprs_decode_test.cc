// Unit tests of the APRS decoder: a table of packet lines of every format with what Direwolf's
// decode_aprs reads in them, the header's fields, cut and broken lines, distances and bearings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "aprs/aprs.h"

namespace {

constexpr int kNoAltitude = INT_MIN;
constexpr const char* kDecodeAprs = "/usr/bin/decode_aprs";

constexpr uint16_t P = kAprsPosition, O = kAprsObject, I = kAprsItem, M = kAprsMessage,
                   Q = kAprsQuery, S = kAprsStatus, T = kAprsTelemetry, U = kAprsUserDefined,
                   N = kAprsNws, W = kAprsWeather, TP = kAprsThirdParty;

struct Row {
  const char* line;
  uint16_t kinds = 0;
  // The values below marked dw are decode_aprs's (Direwolf 1.6), as it printed them for the
  // line (or for dwLine when set: it does not unwrap third-party packets, so those rows give
  // it the inner packet alone).
  const char* dwPosition = nullptr;  // "N 42 37.1400, W 071 20.8300"; null: it printed none
  const char* symbol = nullptr;      // table and code as the decoder gives them, e.g. "/-"
  const char* dwSymbolName = nullptr;
  int dwAltitudeFeet = kNoAltitude;
  const char* name = nullptr;  // object or item
  bool alive = false;
  AprsMessageKind message = AprsMessageKind::kNone;
  const char* addressee = nullptr;
  const char* messageId = nullptr;  // dw: the id decode_aprs printed
  const char* messageText = nullptr;
  const char* dwLine = nullptr;
};

using K = AprsMessageKind;

const Row kRows[] = {
    // Uncompressed positions, with and without timestamp, symbols, overlays, altitude.
    {.line = "N0CALL-7>APDW16,WIDE1-1,WIDE2-1*,qAR,IGATE:!4237.14N/07120.83W-PHG2360 /A=001234 "
             "hello",
     .kinds = P,
     .dwPosition = "N 42 37.1400, W 071 20.8300",
     .symbol = "/-",
     .dwSymbolName = "House",
     .dwAltitudeFeet = 1234},
    {.line = "VK2ABC>APRS,WIDE2-1:=3351.20S\\15112.50E&Sydney gateway",
     .kinds = P,
     .dwPosition = "S 33 51.2000, E 151 12.5000",
     .symbol = "\\&",
     .dwSymbolName = "I=Igte IGate"},
    // A signed "/A=" is not six digits: no altitude (as decode_aprs reads it).
    {.line = "W1AW>APRS:/092345z4903.50N/07201.75W>Test /A=-00120",
     .kinds = P,
     .dwPosition = "N 49 03.5000, W 072 01.7500",
     .symbol = "/>",
     .dwSymbolName = "normal car (side view)"},
    {.line = "N0CALL>APRS:!3351.20S115112.50E#PHG5130",
     .kinds = P,
     .dwPosition = "S 33 51.2000, E 151 12.5000",
     .symbol = "1#",
     .dwSymbolName = "OVERLAY DIGI (green star) w/overlay 1"},
    // Weather on a position.
    {.line = "N0CALL>APRS:@092345z4903.50N/07201.75W_220/004g005t-07r000p000P000h50b09900wRSW",
     .kinds = P | W,
     .dwPosition = "N 49 03.5000, W 072 01.7500",
     .symbol = "/_",
     .dwSymbolName = "WEATHER Station (blue)"},
    {.line = "KB1XYZ>APRS:!4903.50N/07201.75W_220/004g005t077r000p000P000h50b09900wRSW",
     .kinds = P | W,
     .dwPosition = "N 49 03.5000, W 072 01.7500",
     .symbol = "/_",
     .dwSymbolName = "WEATHER Station (blue)"},
    // Compressed positions: range, altitude, course and speed, an overlay written "a".
    {.line = "N0CALL>APRS:!/5L!!<*e7>{?!",
     .kinds = P,
     .dwPosition = "N 49 30.0000, W 072 45.0002",
     .symbol = "/>",
     .dwSymbolName = "normal car (side view)"},
    {.line = "N0CALL>APRS:=/5L!!<*e7OS]S",
     .kinds = P,
     .dwPosition = "N 49 30.0000, W 072 45.0002",
     .symbol = "/O",
     .dwSymbolName = "Original Balloon",
     .dwAltitudeFeet = 10005},
    {.line = "N0CALL>APRS:@092345z/5L!!<*e7>7P[",
     .kinds = P,
     .dwPosition = "N 49 30.0000, W 072 45.0002",
     .symbol = "/>",
     .dwSymbolName = "normal car (side view)"},
    {.line = "N0CALL>APRS:!a5L!!<*e7#7P[",
     .kinds = P,
     .dwPosition = "N 49 30.0000, W 072 45.0002",
     .symbol = "0#",
     .dwSymbolName = "OVERLAY DIGI (green star) w/overlay 0"},
    // Mic-E: altitude after a type byte, south and east, a destination with an SSID.
    {.line = "N0CALL>T2SP0W:`c_Vm6hk/`\"49}_%",
     .kinds = P,
     .dwPosition = "N 42 30.0700, W 071 07.5800",
     .symbol = "/k",
     .dwSymbolName = "truck",
     .dwAltitudeFeet = 112},
    {.line = "N0CALL-9>332564:'(_fn\"Oj/]Hello",
     .kinds = P,
     .dwPosition = "S 33 25.6400, E 012 07.7400",
     .symbol = "/j",
     .dwSymbolName = "JEEP"},
    {.line = "N0CALL-9>T2SP0W-2,WIDE1-1:`c_Vm6hk/>\"49}_%",
     .kinds = P,
     .dwPosition = "N 42 30.0700, W 071 07.5800",
     .symbol = "/k",
     .dwSymbolName = "truck",
     .dwAltitudeFeet = 112},
    // Objects and items, alive and killed, uncompressed and compressed.
    {.line = "N0CALL>APRS:;LEADER   *092345z4903.50N/07201.75W>088/036",
     .kinds = O,
     .dwPosition = "N 49 03.5000, W 072 01.7500",
     .symbol = "/>",
     .dwSymbolName = "normal car (side view)",
     .name = "LEADER",
     .alive = true},
    {.line = "N0CALL>APRS:;LEADER   _092345z4903.50N/07201.75W>088/036",
     .kinds = O,
     .dwPosition = "N 49 03.5000, W 072 01.7500",
     .symbol = "/>",
     .dwSymbolName = "normal car (side view)",
     .name = "LEADER"},
    {.line = "N0CALL>APRS:;LEADER   *092345z/5L!!<*e7>7P[",
     .kinds = O,
     .dwPosition = "N 49 30.0000, W 072 45.0002",
     .symbol = "/>",
     .dwSymbolName = "normal car (side view)",
     .name = "LEADER",
     .alive = true},
    {.line = "N0CALL>APRS:)AID#2!4903.50N/07201.75WA",
     .kinds = I,
     .dwPosition = "N 49 03.5000, W 072 01.7500",
     .symbol = "/A",
     .dwSymbolName = "Aid station",
     .name = "AID#2",
     .alive = true},
    {.line = "N0CALL>APRS:)G/WB4APR_4903.50N/07201.75WA",
     .kinds = I,
     .dwPosition = "N 49 03.5000, W 072 01.7500",
     .symbol = "/A",
     .dwSymbolName = "Aid station",
     .name = "G/WB4APR"},
    {.line = "N0CALL>APRS:)MOBIL!\\5L!!<*e7>7P[",
     .kinds = I,
     .dwPosition = "N 49 30.0000, W 072 45.0002",
     .symbol = "\\>",
     .dwSymbolName = "Top view and symbol POINTS in",
     .name = "MOBIL",
     .alive = true},
    // Messages with and without id, acks, rejs, bulletins, NWS, telemetry names, queries.
    {.line = "N0CALL>APRS::W1AW     :Hello{123",
     .kinds = M,
     .message = K::kMessage,
     .addressee = "W1AW",
     .messageId = "123",
     .messageText = "Hello"},
    {.line = "N0CALL>APRS::WB2OSZ-15:Hi there",
     .kinds = M,
     .message = K::kMessage,
     .addressee = "WB2OSZ-15",
     .messageId = "",
     .messageText = "Hi there"},
    {.line = "W1AW>APRS::N0CALL   :ack123",
     .kinds = M,
     .message = K::kAck,
     .addressee = "N0CALL",
     .messageId = "123"},
    {.line = "W1AW>APRS::N0CALL   :rej123",
     .kinds = M,
     .message = K::kRej,
     .addressee = "N0CALL",
     .messageId = "123"},
    {.line = "N0CALL>APRS::BLN1     :Hello all",
     .kinds = M,
     .message = K::kBulletin,
     .addressee = "BLN1",
     .messageText = "Hello all"},
    {.line = "N0CALL>APRS::NWS-WARN :Tornado warning",
     .kinds = M | N,
     .message = K::kBulletin,
     .addressee = "NWS-WARN",
     .messageText = "Tornado warning"},
    {.line = "N0CALL>APRS::N0CALL   :PARM.Battery,Temp",
     .kinds = M | T,
     .message = K::kMessage,
     .addressee = "N0CALL",
     .messageText = "PARM.Battery,Temp"},
    {.line = "N0CALL>APRS::W1AW     :?APRSP",
     .kinds = M | Q,
     .message = K::kMessage,
     .addressee = "W1AW",
     .messageText = "?APRSP"},
    // The kinds without a position.
    {.line = "N0CALL>APRS:T#005,199,000,255,073,123,01101001", .kinds = T},
    {.line = "N0CALL>APRS:>Net tonight 8pm", .kinds = S},
    {.line = "N0CALL>APRS:_10090556c220s004g005t077r000p000P000h50b09900wRSW", .kinds = W},
    {.line = "N0CALL>APRS:?APRS?", .kinds = Q},
    {.line = "N0CALL>APRS:{Q1qwerty", .kinds = U},
    // Third-party packets: the body fields are the inner packet's.
    {.line = "N0CALL>APRS,WIDE2-1:}W1AW>APRS,TCPIP,N0CALL*:!4237.14N/07120.83W-inner",
     .kinds = TP | P,
     .dwPosition = "N 42 37.1400, W 071 20.8300",
     .symbol = "/-",
     .dwSymbolName = "House",
     .dwLine = "W1AW>APRS,TCPIP,N0CALL*:!4237.14N/07120.83W-inner"},
    {.line = "N0CALL>APRS:}W1AW>APRS,TCPIP,N0CALL*::N0CALL-1 :Hi there{7",
     .kinds = TP | M,
     .message = K::kMessage,
     .addressee = "N0CALL-1",
     .messageId = "7",
     .messageText = "Hi there",
     .dwLine = "W1AW>APRS,TCPIP,N0CALL*::N0CALL-1 :Hi there{7"},
    // NMEA sentences with their checksums (no symbol: the sentence gives none).
    {.line = "N0CALL>APRS:$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A",
     .kinds = P,
     .dwPosition = "N 48 07.0380, E 011 31.0000"},
    {.line = "N0CALL>APRS:$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
     .kinds = P,
     .dwPosition = "N 48 07.0380, E 011 31.0000",
     .dwAltitudeFeet = 1789},
    {.line = "N0CALL>APRS:$GNRMC,225446,A,3351.200,S,15112.500,E,000.5,054.7,191194,020.3,E*74",
     .kinds = P,
     .dwPosition = "S 33 51.2000, E 151 12.5000"},
    // Broken or unknown information: kinds 0, no position.
    {.line = "N0CALL>APRS:$GPGGA,123519,4807.038,N,01131.000,E,0,08,0.9,545.4,M,46.9,M,,*46"},
    {.line = "N0CALL>APRS:$GNRMC,225446,A,3351.200,S,15112.500,E,000.5,054.7,191194,020.3,E*68"},
    {.line = "N0CALL>APRS:!4237.14X/07120.83W-"},
    {.line = "N0CALL>APRS:!4237.1"},
    {.line = "N0CALL>APRS:;SHORT"},
    {.line = "N0CALL>APRS:xyz"},
};

std::string Text(const std::string& line, AprsSpan s) {
  EXPECT_LE(s.offset + s.length, line.size());
  return line.substr(s.offset, s.length);
}

// "N 42 37.1400, W 071 20.8300" as signed degrees.
void ParseDwPosition(const char* text, double* lat, double* lon) {
  char ns = 0, ew = 0;
  int latD = 0, lonD = 0;
  double latM = 0, lonM = 0;
  ASSERT_EQ(sscanf(text, "%c %d %lf, %c %d %lf", &ns, &latD, &latM, &ew, &lonD, &lonM), 6) << text;
  *lat = (latD + latM / 60.0) * (ns == 'S' ? -1 : 1);
  *lon = (lonD + lonM / 60.0) * (ew == 'W' ? -1 : 1);
}

// Decodes from a heap buffer of exactly n bytes, so that AddressSanitizer sees any read past it.
bool DecodeExact(const std::string& line, AprsPacket* out) {
  std::unique_ptr<char[]> copy(new char[line.size() + (line.empty() ? 1 : 0)]);
  memcpy(copy.get(), line.data(), line.size());
  return DecodeAprs(copy.get(), line.size(), out);
}

TEST(AprsDecode, TableAgreesWithDecodeAprs) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.line);
    std::string line = row.line;
    AprsPacket p;
    ASSERT_TRUE(DecodeExact(line, &p));
    EXPECT_EQ(p.kinds, row.kinds);
    EXPECT_EQ(p.dataType, line[line.find(':') + 1]);
    EXPECT_EQ(p.hasPosition, row.dwPosition != nullptr);
    if (row.dwPosition != nullptr) {
      double lat = 0, lon = 0;
      ParseDwPosition(row.dwPosition, &lat, &lon);
      EXPECT_NEAR(p.latitude, lat, 1e-4);
      EXPECT_NEAR(p.longitude, lon, 1e-4);
    }
    std::string symbol;
    if (p.symbolTable != 0) symbol = {p.symbolTable, p.symbolCode};
    EXPECT_EQ(symbol, row.symbol == nullptr ? "" : row.symbol);
    EXPECT_EQ(p.hasAltitude, row.dwAltitudeFeet != kNoAltitude);
    if (row.dwAltitudeFeet != kNoAltitude) {
      // Metres, rounded; decode_aprs prints feet.
      EXPECT_NEAR(p.altitudeMetres, row.dwAltitudeFeet * 0.3048, 1.0);
    }
    EXPECT_EQ(Text(line, p.name), row.name == nullptr ? "" : row.name);
    EXPECT_EQ(p.alive, row.alive);
    EXPECT_EQ(p.message, row.message);
    EXPECT_EQ(Text(line, p.addressee), row.addressee == nullptr ? "" : row.addressee);
    EXPECT_EQ(Text(line, p.messageId), row.messageId == nullptr ? "" : row.messageId);
    if (row.messageText != nullptr) {
      EXPECT_EQ(Text(line, p.messageText), row.messageText);
    }
    if ((row.kinds & TP) != 0) {
      EXPECT_EQ(Text(line, p.innerSource), "W1AW");
      EXPECT_EQ(Text(line, p.innerDestination), "APRS");
    } else {
      EXPECT_EQ(p.innerSource.length, 0);
    }
  }
}

// TRUE when text holds a coordinate pair as decode_aprs prints it: "N 42 37.1400, W 071 ...".
bool HasDwCoordinates(const std::string& text) {
  for (size_t i = 0; i + 16 < text.size(); ++i) {
    char h = text[i], e = text[i + 14];
    if ((h == 'N' || h == 'S') && text[i + 1] == ' ' && text.compare(i + 12, 2, ", ") == 0 &&
        (e == 'E' || e == 'W') && text[i + 7] == '.') {
      return true;
    }
  }
  return false;
}

// decode_aprs, run on the table's lines, still prints what the table says it printed.
TEST(AprsDecode, DecodeAprsStillPrintsTheTable) {
  ASSERT_EQ(access(kDecodeAprs, X_OK), 0)
      << kDecodeAprs << " is missing: the test command installs direwolf, which has it";
  std::string path = testing::TempDir() + "aprs_decode_XXXXXX";
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0) << strerror(errno);
  std::vector<std::string> lines;
  std::string input;
  for (const Row& row : kRows) {
    lines.push_back(row.dwLine != nullptr ? row.dwLine : row.line);
    input += lines.back() + "\n";
  }
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  std::string command = std::string(kDecodeAprs) + " " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << strerror(errno);
  std::string raw;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) raw.append(buffer, got);
  int status = pclose(pipe);
  unlink(path.c_str());
  EXPECT_EQ(status, 0);
  // Without its colour escapes.
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      for (i += 2; i < raw.size() && !isalpha(static_cast<unsigned char>(raw[i])); ++i) {
      }
      continue;
    }
    out += raw[i];
  }
  std::vector<size_t> at;
  for (const std::string& line : lines) {
    size_t from = at.empty() ? 0 : at.back() + 1;
    size_t where = out.find(line + "\n", from);
    ASSERT_NE(where, std::string::npos) << "decode_aprs did not echo " << line << "\n" << out;
    at.push_back(where);
  }
  at.push_back(out.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const Row& row = kRows[i];
    std::string block = out.substr(at[i] + lines[i].size(), at[i + 1] - at[i] - lines[i].size());
    SCOPED_TRACE(lines[i] + block);
    if (row.dwPosition != nullptr) {
      EXPECT_NE(block.find(row.dwPosition), std::string::npos);
    } else {
      EXPECT_FALSE(HasDwCoordinates(block));
    }
    if (row.dwSymbolName != nullptr) {
      EXPECT_NE(block.find(std::string(", ") + row.dwSymbolName), std::string::npos);
    }
    if (row.dwAltitudeFeet != kNoAltitude) {
      EXPECT_NE(block.find("alt " + std::to_string(row.dwAltitudeFeet) + " ft"), std::string::npos);
    } else {
      EXPECT_EQ(block.find(" ft"), std::string::npos);
    }
    if (row.name != nullptr) {
      EXPECT_NE(block.find(std::string(row.alive ? "" : "Killed ") +
                           ((row.kinds & O) ? "Object, \"" : "Item, \"") + row.name + "\""),
                std::string::npos);
    }
    if (row.messageId != nullptr) {
      EXPECT_NE(block.find(std::string(" ") + row.messageId + " for \"" + row.addressee + "\""),
                std::string::npos);
    }
  }
}

// Where this decoder reads more than decode_aprs does, or does not unwrap what it would.
TEST(AprsDecode, BeyondDecodeAprs) {
  struct Case {
    const char* line;
    uint16_t kinds;
    double lat, lon;
  } cases[] = {
      // An NMEA sentence without a checksum is read (decode_aprs wants one).
      {"N0CALL>APRS:$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W", P, 48.1173,
       11.516667},
      {"N0CALL>APRS:$GNGGA,123519,4807.038,S,01131.000,W,1,08,0.9,545.4,M,46.9,M,,", P, -48.1173,
       -11.516667},
      // Numbers too large for an angle, or an altitude beyond reason (left out).
      {"N0CALL>APRS:$GPRMC,1,A,8914080000000.00,N,01131.000,E,0,0,230394,,", 0, 0, 0},
      {"N0CALL>APRS:$GPGGA,1,4807.038,N,01131.000,E,1,08,0.9,99999999999.9,M,,,,", P, 48.1173,
       11.516667},
      // A warning or an invalid fix: no position.
      {"N0CALL>APRS:$GPRMC,123519,V,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W", 0, 0, 0},
      // A third-party packet inside another is not unwrapped again.
      {"N0CALL>APRS:}W1AW>APRS,TCPIP,N0CALL*:}K1ABC>APRS:!4237.14N/07120.83W-", TP, 0, 0},
      // A broken inner header: nothing read.
      {"N0CALL>APRS:}W1AW-APRS:!4237.14N/07120.83W-", 0, 0, 0},
      // An object with a broken position, an item name too short or too long.
      {"N0CALL>APRS:;LEADER   *092345z4903.50N/07201.75X>", 0, 0, 0},
      {"N0CALL>APRS:)AB!4903.50N/07201.75WA", 0, 0, 0},
      {"N0CALL>APRS:)ABCDEFGHIJ!4903.50N/07201.75WA", 0, 0, 0},
      // A message whose addressee is not padded to 9.
      {"N0CALL>APRS::W1AW:Hello", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    AprsPacket p;
    ASSERT_TRUE(DecodeExact(c.line, &p));
    EXPECT_EQ(p.kinds, c.kinds);
    EXPECT_EQ(p.hasPosition, (c.kinds & P) != 0);
    if (p.hasPosition) {
      EXPECT_NEAR(p.latitude, c.lat, 1e-4);
      EXPECT_NEAR(p.longitude, c.lon, 1e-4);
      EXPECT_EQ(p.symbolTable, 0);
      EXPECT_EQ(p.hasAltitude, strstr(c.line, ",545.4,M,") != nullptr);
    }
  }
}

TEST(AprsDecode, HeaderPathUsedMarksAndQConstruct) {
  std::string line = "N0CALL-7>APDW16,WIDE1-1*,WIDE2-1*,DIGI,TCPIP*,qAR,IGATE-1,EXTRA:>hi";
  AprsPacket p;
  ASSERT_TRUE(DecodeExact(line, &p));
  EXPECT_EQ(Text(line, p.source), "N0CALL-7");
  EXPECT_EQ(Text(line, p.destination), "APDW16");
  ASSERT_EQ(p.pathCount, 7);
  const char* path[] = {"WIDE1-1*", "WIDE2-1*", "DIGI", "TCPIP*", "qAR", "IGATE-1", "EXTRA"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Text(line, p.path[i]), path[i]);
  EXPECT_EQ(p.lastUsed, 3);
  EXPECT_EQ(p.qConstruct, 4);
  EXPECT_EQ(Text(line, p.info), ">hi");
  EXPECT_EQ(p.dataType, '>');

  // A path longer than kMaxPath is cut there; "qA" alone or "qABC" is not a q construct; an
  // empty information field is a packet of no kind.
  line = "A>B,qA,qABC,1,2,3,4,5,6,7,8,9:";
  ASSERT_TRUE(DecodeExact(line, &p));
  EXPECT_EQ(p.pathCount, AprsPacket::kMaxPath);
  EXPECT_EQ(Text(line, p.path[9]), "8");
  EXPECT_EQ(p.qConstruct, -1);
  EXPECT_EQ(p.lastUsed, -1);
  EXPECT_EQ(p.info.length, 0);
  EXPECT_EQ(p.dataType, 0);
  EXPECT_EQ(p.kinds, 0);

  // No header: no ":", no ">" before it, an empty source or destination.
  for (const char* bad : {"", "garbage", "N0CALL>APRS", "N0CALL:>APRS:!", ">APRS:>x", "N0CALL>:>x",
                          "N0CALL>,WIDE:>x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeExact(bad, &p));
    EXPECT_FALSE(p.header);
    EXPECT_EQ(p.kinds, 0);
    EXPECT_EQ(p.pathCount, 0);
  }

  // Any bytes in the information field, NUL and 8-bit included.
  line = std::string("N0CALL>APRS:>st\0tus \xe9", 21);
  ASSERT_TRUE(DecodeExact(line, &p));
  EXPECT_EQ(p.kinds, S);
  EXPECT_EQ(p.info.length, 9);
}

// Every prefix of a few lines decodes from a buffer of exactly its length (AddressSanitizer
// checks the reads), with fields inside the prefix.
TEST(AprsDecode, EveryCutOfALineIsSafe) {
  const char* lines[] = {
      kRows[0].line,
      "N0CALL>APRS:@092345z/5L!!<*e7OS]S/A=001234",
      "N0CALL-9>T2SP0W-2,WIDE1-1:`c_Vm6hk/>\"49}_%",
      "N0CALL>APRS:;LEADER   *092345z4903.50N/07201.75W_220/004g005t077",
      "N0CALL>APRS:)MOBIL!\\5L!!<*e7>7P[",
      "N0CALL>APRS::W1AW     :Hello{123",
      "N0CALL>APRS:}W1AW>APRS,TCPIP,N0CALL*::N0CALL-1 :ack7",
      "N0CALL>APRS:$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
  };
  for (const char* full : lines) {
    std::string whole = full;
    for (size_t k = 0; k <= whole.size(); ++k) {
      std::string cut = whole.substr(0, k);
      SCOPED_TRACE(cut);
      AprsPacket p;
      bool header = DecodeExact(cut, &p);
      EXPECT_EQ(header, p.header);
      if (!header) {
        EXPECT_EQ(p.kinds, 0);
      }
      for (AprsSpan s : {p.source, p.destination, p.info, p.name, p.addressee, p.messageText,
                         p.messageId, p.innerSource, p.innerDestination}) {
        EXPECT_LE(s.offset + s.length, cut.size());
      }
      if (p.hasPosition) {
        EXPECT_LE(std::fabs(p.latitude), 90.0);
        EXPECT_LE(std::fabs(p.longitude), 180.0);
      }
    }
  }
}

// A line longer than a span can count is read up to 65535 bytes.
TEST(AprsDecode, LongLineIsReadUpToTheSpanLimit) {
  std::string line = "N0CALL>APRS:>" + std::string(70000, 'x');
  AprsPacket p;
  ASSERT_TRUE(DecodeExact(line, &p));
  EXPECT_EQ(p.kinds, S);
  EXPECT_EQ(p.info.offset + p.info.length, 65535);
  std::string noHeader = std::string(65535, 'A') + ">APRS:>x";
  EXPECT_FALSE(DecodeExact(noHeader, &p));
}

TEST(AprsDecode, DistanceAndBearing) {
  struct Case {
    double lat1, lon1, lat2, lon2, km, bearing;
  } cases[] = {
      {0, 0, 0, 1, 111.19492664455873, 90},
      {0, 0, 1, 0, 111.19492664455873, 0},
      {0, 0, -1, 0, 111.19492664455873, 180},
      {0, 0, 0, -1, 111.19492664455873, 270},
      {42.3601, -71.0589, 40.7128, -74.0060, 306.10849421147475, 234.23436009254158},
      {-33.8688, 151.2093, 51.5074, -0.1278, 16993.933459795902, 319.17142706916087},
      {10, 20, 10, 20, 0, 0},
      {0, 0, 0, 180, std::numbers::pi * 6371.0, 90},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(AprsDistanceKm(c.lat1, c.lon1, c.lat2, c.lon2), c.km, 1e-6);
    double b = AprsBearing(c.lat1, c.lon1, c.lat2, c.lon2);
    EXPECT_NEAR(b, c.bearing, 1e-6);
    EXPECT_GE(b, 0.0);
    EXPECT_LT(b, 360.0);
  }
}

}  // namespace
