// The status page's pure pieces: label words, the ring of packets heard, the JSON's escaping
// and the remote-control words.
#include "status/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aprs/aprs.h"
#include "status/client_board.h"

namespace {

// Notes the line as a packet heard on the radio.
void Heard(const std::string& line) {
  AprsPacket packet;
  DecodeAprs(line.data(), line.size(), &packet);
  NoteHeardStation(line.data(), packet);
}

}  // namespace

TEST(Status, SnakeCaseWords) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"not UI", "not_ui"},
      {"too many digipeaters", "too_many_digipeaters"},
      {"logging in", "logging_in"},
      {"  x--y  ", "x_y"},
      {"third-party", "third_party"},
      {"\xC3\xA9t\xC3\xA9", "t"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, SnakeCaseWord(c.in)) << c.in;
}

TEST(Status, HeardRingKeepsTheLastTwentyOldestFirstCutAtTheLineEnd) {
  ForgetHeardPackets();
  EXPECT_TRUE(ReadHeardPackets().empty());
  for (int i = 0; i < 25; ++i) {
    std::string line = "N1ABC>APRS:>" + std::to_string(i) + "\r\n";
    NoteHeardPacket(line.c_str(), line.size() + 1);
  }
  std::vector<HeardPacket> got = ReadHeardPackets();
  ASSERT_EQ(kHeardPackets, got.size());
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ("N1ABC>APRS:>" + std::to_string(k + 5), got[k].text);
  }
  std::string longLine(kHeardTextBytes + 100, 'x');
  NoteHeardPacket(longLine.c_str(), longLine.size());
  EXPECT_EQ(std::string(kHeardTextBytes, 'x'), ReadHeardPackets().back().text);
  ForgetHeardPackets();
}

TEST(Status, JsonEscapesEveryTextAndReplacesBytesThatAreNoUtf8) {
  StatusSnapshot s;
  StatusClient c;
  c.addr = "127.0.0.1";
  c.username = "A\"<&B\\";
  c.appName = std::string("bad\xFF\x01", 5);
  s.clientList.push_back(c);
  s.packets.push_back({0, "N1ABC>APRS:>\x1b[2J"});
  std::string text = ComposeStatusJson(s);
  nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ("A\"<&B\\", j["clients"][0]["username"]);
  EXPECT_EQ("bad\xEF\xBF\xBD\x01", j["clients"][0]["app_name"]);
  EXPECT_EQ("N1ABC>APRS:>\x1b[2J", j["packets"][0]["text"]);
  EXPECT_EQ(std::string::npos, text.find('\x1b'));
}

TEST(Status, RemoteControlIsOnlyAWord) {
  EXPECT_STREQ("off", RemoteControlWord(SS_NORMAL));
  EXPECT_STREQ("login", RemoteControlWord(SS_USER));
  EXPECT_STREQ("login", RemoteControlWord(SS_PASS));
  EXPECT_STREQ("on", RemoteControlWord(SS_REMOTE));
}

// One entry per station: its packets counted, the digipeater of its last packet (none when
// heard directly), its last position and symbol kept when a packet without one follows; a
// third-party packet's inner position is not the sender's. When the table is full the
// station heard longest ago makes room.
TEST(Status, StationsHeardKeepOneEntryPerStation) {
  ForgetHeardStations();
  Heard("N1ABC>APRS,WIDE1-1:!4237.14N/07120.83W-first");
  Heard("N1ABC>APRS,DIGI1*,WIDE2-1:>status through a digipeater");
  Heard("K1RELAY>APRS:}W2XYZ>APRS,TCPIP,K1RELAY*:!4045.00N/07400.00W-inner");
  Heard("not a packet");
  std::vector<HeardStation> got = ReadHeardStations();
  ASSERT_EQ(2u, got.size());
  const HeardStation* abc = got[0].call == "N1ABC" ? &got[0] : &got[1];
  const HeardStation* relay = got[0].call == "K1RELAY" ? &got[0] : &got[1];
  EXPECT_EQ(2u, abc->packets);
  EXPECT_EQ("DIGI1", abc->via);
  EXPECT_EQ("/-", abc->symbol);
  ASSERT_TRUE(abc->hasPosition);
  EXPECT_NEAR(42.619, abc->latitude, 1e-3);
  EXPECT_NEAR(-71.347, abc->longitude, 1e-3);
  EXPECT_EQ("", relay->via);
  EXPECT_FALSE(relay->hasPosition);

  ForgetHeardStations();
  for (size_t i = 0; i < kStationsHeld + 5; ++i) {
    char line[32];
    snprintf(line, sizeof line, "N%zu>APRS:>x", i);
    Heard(line);
  }
  got = ReadHeardStations();
  EXPECT_EQ(kStationsHeld, got.size());
  ForgetHeardStations();
}

// The stations go into status.json newest first, with the distance and bearing from the
// station's own position when both positions are known.
TEST(Status, JsonStationsCarryDistanceAndBearing) {
  StatusSnapshot s;
  StatusSnapshot::Station near;
  near.heard.call = "N1ABC";
  near.heard.hasPosition = true;
  near.heard.latitude = 42.5;
  near.heard.longitude = -71.0;
  near.distanceKm = 15.5;
  near.bearing = 10.0;
  StatusSnapshot::Station none;
  none.heard.call = "K2DEF";
  s.stations = {near, none};
  nlohmann::json j = nlohmann::json::parse(ComposeStatusJson(s));
  ASSERT_EQ(2u, j["stations"].size());
  EXPECT_EQ("N1ABC", j["stations"][0]["call"]);
  EXPECT_EQ(15.5, j["stations"][0]["distance_km"]);
  EXPECT_EQ(42.5, j["stations"][0]["lat"]);
  EXPECT_FALSE(j["stations"][1].contains("lat"));
  EXPECT_FALSE(j["stations"][1].contains("distance_km"));
}
