// What the status page says of why: the TNC link's and the igate's state with since when, the
// last error and the next try; the igate's pauses starting again after a verified session that
// lasted; the chart of the packets per minute; each client's lines in and out; the client limit
// asked for and the one served.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_aprs_is.h"
#include "fixture.h"
#include "net_client.h"

namespace {

using nlohmann::json;

json StatusJson(ServerProcess& server) {
  httplib::Client client("127.0.0.1", server.statusPort());
  client.set_read_timeout(10, 0);
  httplib::Result r = client.Get("/status.json");
  if (!r) {
    ADD_FAILURE() << "no answer from the status page: " << httplib::to_string(r.error());
    return json::object();
  }
  EXPECT_EQ(200, r->status);
  return json::parse(r->body);
}

// The pauses the igate announced on the error stream, in order: N of each "trying again in N s".
std::vector<int> AnnouncedPauses(const std::string& err) {
  std::vector<int> pauses;
  const std::string says = "; trying again in ";
  for (size_t at = err.find("Igate: "); at != std::string::npos; at = err.find("Igate: ", at + 1)) {
    size_t end = err.find('\n', at);
    std::string line = err.substr(at, end - at);
    size_t n = line.find(says);
    if (n != std::string::npos) pauses.push_back(atoi(line.c_str() + n + says.size()));
  }
  return pauses;
}

uint64_t Sum(const json& values) {
  uint64_t sum = 0;
  for (const json& v : values) sum += v.get<uint64_t>();
  return sum;
}

// The link lost: the page says since when it is down, why, and when the next try comes; once
// it is back, since when it is up, with the last error kept and no try waiting.
TEST(StatusWhy, LinkSaysSinceWhenWhyAndWhenItTriesAgain) {
  ServerOptions options;
  options.statusPage = true;
  options.tncByLink = true;
  options.env = {"VANTOREL_TEST_LINK_RETRY_MS=1000"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  json j = StatusJson(server);
  EXPECT_EQ("up", j["link"]["state"]);
  EXPECT_EQ("", j["link"]["last_error"]);
  EXPECT_EQ(-1, j["link"]["next_try_in"]);
  EXPECT_GT(j["link"]["t_state_since"].get<int64_t>(), 0);

  const int64_t lostAfter = time(nullptr);
  server.HangUpTnc();
  ASSERT_TRUE(server.WaitErr("TNC link lost: ", 10000)) << server.Err();
  // Down and waiting for a try: every failed try is followed by a longer wait.
  EXPECT_TRUE(WaitFor(
      [&] {
        j = StatusJson(server);
        return j["link"]["state"] == "down" && j["link"]["next_try_in"].get<int>() >= 0;
      },
      10000))
      << j.dump();
  EXPECT_GE(j["link"]["t_state_since"].get<int64_t>(), lostAfter);
  EXPECT_NE("", j["link"]["last_error"]) << j.dump();
  EXPECT_LE(j["link"]["next_try_in"].get<int>(), 12);  // the server's longest pause, 12 times 1 s

  ASSERT_TRUE(server.ReplugTnc());
  ASSERT_TRUE(server.WaitOut("TNC link back: ", 30000)) << server.Err();
  EXPECT_TRUE(WaitFor(
      [&] {
        j = StatusJson(server);
        return j["link"]["state"] == "up";
      },
      10000))
      << j.dump();
  EXPECT_EQ(-1, j["link"]["next_try_in"]);
  EXPECT_NE("", j["link"]["last_error"]);
  EXPECT_GE(j["link"]["t_state_since"].get<int64_t>(), lostAfter);
  EXPECT_EQ(0, server.Stop());
}

// The igate's pauses: a first pause of 1.6 s (announced as 2 s) grows to 3.2 s (4 s) after an
// unverified session; a verified one that lasted past the reset time (here 1 s) starts them
// again at the first; the next failure goes on from there. The page shows the wait, why and
// since when.
TEST(StatusWhy, IgatePausesStartAgainAfterAVerifiedSessionThatLasted) {
  FakeAprsIs net;
  net.Listen();
  ServerOptions options;
  options.statusPage = true;
  options.flags = {"--igate-call", "N0CALL-10",      "--igate-passcode",
                   "13023",        "--igate-server", net.address()};
  const long firstPauseMs = 1600, resetMs = 1000;
  options.env = {"VANTOREL_TEST_UPLINK_RETRY_MS=" + std::to_string(firstPauseMs),
                 "VANTOREL_TEST_UPLINK_STABLE_MS=" + std::to_string(resetMs)};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();

  // An unverified session, however long, lets the pauses grow.
  std::string login;
  ASSERT_TRUE(net.Accept(&login));
  net.Answer(false);
  ASSERT_TRUE(server.WaitErr("answers unverified", 10000)) << server.Err();
  json j;
  EXPECT_TRUE(WaitFor([&] { return StatusJson(server)["igate"]["state"] == "unverified"; }, 5000));
  net.Drop();
  int64_t droppedMs = NowMs();
  ASSERT_TRUE(net.Accept(&login));
  EXPECT_GE(NowMs() - droppedMs, firstPauseMs - kClockGrainMs);

  // A verified session held past the reset time, counted from its login line.
  int64_t loginMs = NowMs();
  net.Answer(true);
  ASSERT_TRUE(server.WaitOut("Igate: connected", 10000)) << server.Out();
  EXPECT_TRUE(WaitFor(
      [&] {
        j = StatusJson(server);
        return j["igate"]["state"] == "verified";
      },
      5000))
      << j.dump();
  EXPECT_EQ(-1, j["igate"]["next_try_in"]);
  int64_t left = loginMs + resetMs + 200 - NowMs();
  if (left > 0) usleep(static_cast<useconds_t>(left * 1000));  // the session has to last
  const int64_t lostAfter = time(nullptr);
  net.StopListening();  // the tries after it fail, each followed by a wait
  net.Drop();

  // Waiting: the page shows the next try, why and since when.
  EXPECT_TRUE(WaitFor(
      [&] {
        j = StatusJson(server);
        return j["igate"]["state"] == "connecting" && j["igate"]["next_try_in"].get<int>() >= 0;
      },
      10000))
      << j.dump();
  const json& g = j["igate"];
  EXPECT_GE(g["t_state_since"].get<int64_t>(), lostAfter);
  std::string error = g["last_error"];
  EXPECT_NE("", error);
  if (error.find("lost: the server closed the connection") != std::string::npos) {
    EXPECT_LE(g["next_try_in"].get<int>(), 2) << j.dump();  // the first pause again
  }

  // The pauses said: 2 s after the unverified session, 2 s again after the verified one (not
  // 4 s), then 4 s after the first refused connect.
  ASSERT_TRUE(server.WaitErr("cannot connect to 127.0.0.1 port", 20000)) << server.Err();
  ASSERT_TRUE(WaitFor([&] { return AnnouncedPauses(server.Err()).size() >= 3; }, 5000))
      << server.Err();
  std::vector<int> pauses = AnnouncedPauses(server.Err());
  EXPECT_EQ(2, pauses[0]) << server.Err();
  EXPECT_EQ(2, pauses[1]) << server.Err();
  EXPECT_EQ(4, pauses[2]) << server.Err();
  EXPECT_EQ(0, server.Stop());
}

// Lines from a plain client and a verified APRS-IS client, then the minutes of the chart (here
// half a second each): each client's lines in and out, the chart's minutes adding up to the
// totals, and a client limit lowered by the open-file limit shown as asked and as served.
TEST(StatusWhy, ChartAndClientsCountWhatCameAndWentAndTheLimitServed) {
  ServerOptions options;
  options.statusPage = true;
  options.aprsIsPort = true;
  options.env = {"VANTOREL_TEST_SUMMARY_PERIOD_MS=500"};
  options.launcher = {"/usr/bin/prlimit", "--nofile=100:100", "--"};
  options.flags = {"--max-clients", "300"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int plain = Join(server.port(), 1);
  ASSERT_GE(plain, 0);
  int aprsIs = ConnectClient(server.aprsIsPort());
  ASSERT_GE(aprsIs, 0);
  SendAll(aprsIs, "user N0CALL-7 pass 13023 vers TestApp 1.0\r\n");
  std::string got;
  ASSERT_TRUE(ReadUntil(aprsIs, "users online.\r\n", &got, 10000)) << Printable(got);

  const std::vector<std::string> fromPlain = {"N1ABC>APRS:>one", "N1ABC>APRS:>two",
                                              "N1ABC>APRS:>three"};
  std::string bytes;
  for (const std::string& l : fromPlain) bytes += l + "\r";
  SendAll(plain, bytes);
  ASSERT_TRUE(ReadUntil(aprsIs, fromPlain.back(), &got, 10000)) << Printable(got);
  SendAll(aprsIs, "N0CALL-7>APRS,TCPIP*:>from the port\r\n");
  ASSERT_TRUE(ReadUntil(plain, "from the port", &got, 10000)) << Printable(got);

  // Once the minutes have passed, the chart holds every packet in and out.
  json j;
  EXPECT_TRUE(WaitFor(
      [&] {
        j = StatusJson(server);
        return j.contains("chart") && Sum(j["chart"]["in"]) == 4 &&
               Sum(j["chart"]["out"]) == j["totals"]["pkts_tx"].get<uint64_t>();
      },
      10000))
      << j.dump();
  const json& chart = j["chart"];
  EXPECT_EQ(0.5, chart["minute_seconds"].get<double>());
  EXPECT_EQ(60u, chart["in"].size());
  EXPECT_EQ(60u, chart["out"].size());
  EXPECT_EQ(4u, j["totals"]["pkts_rx"]);
  EXPECT_GT(Sum(chart["out"]), 0u);

  EXPECT_EQ(28, j["totals"]["clients_max"]);  // 100 open files: 100 - 8 - 64
  EXPECT_EQ(300, j["totals"]["clients_max_asked"]);
  ASSERT_EQ(2u, j["clients"].size());
  for (const json& c : j["clients"]) {
    bool port = c["port"] == server.aprsIsPort();
    EXPECT_EQ(port ? 1u : fromPlain.size(), c["pkts_rx"].get<size_t>()) << c.dump();
    EXPECT_GE(c["pkts_tx"].get<size_t>(), 1u) << c.dump();
  }
  close(plain);
  close(aprsIs);
  EXPECT_EQ(0, server.Stop());
}

}  // namespace
