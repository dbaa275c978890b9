// The status page's pure pieces: label words, the ring of packets heard, the JSON's escaping
// and the remote-control words.
#include "status/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "status/client_board.h"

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
