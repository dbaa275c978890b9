// The two-way igate from outside: lines that an APRS-IS server played by the test sends to the
// igate go on the air, or not, as KISS frames on the pseudo-terminal; the transmit limit, the
// beacon on RF, nothing on the air when transmitting is off or the TNC speaks TNC2, and Direwolf
// putting a message on the air that atest decodes again from its audio.
#include <errno.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "direwolf_peer.h"
#include "fake_aprs_is.h"
#include "fixture.h"
#include "kiss/kiss.h"
#include "net_client.h"

namespace {

using nlohmann::json;

const std::string kCall = "N0CALL-10";
const std::string kPasscode = "13023";

// The options of an igate of kCall at net; more flags after them.
ServerOptions IgateOptions(const FakeAprsIs& net, const std::vector<std::string>& more) {
  ServerOptions options;
  options.flags = {"--igate-call",   kCall,        "--igate-passcode", kPasscode,
                   "--igate-server", net.address()};
  options.flags.insert(options.flags.end(), more.begin(), more.end());
  options.statusPage = true;
  return options;
}

// Takes the igate's login at net and answers it verified; false, with a test failure, when the
// igate does not log in or does not say it is connected.
bool LogIn(FakeAprsIs& net, ServerProcess& server) {
  std::string login;
  if (!net.Accept(&login)) {
    ADD_FAILURE() << "the igate did not log in; its error stream:\n" << server.Err();
    return false;
  }
  net.Answer(true);
  if (!server.WaitOut("Igate: connected to " + net.address(), 10000)) {
    ADD_FAILURE() << "the igate did not say it is connected:\n" << server.Out() << server.Err();
    return false;
  }
  return true;
}

// The KISS data frame that carries the TNC2 line, as a TNC sends it.
std::string KissOf(const std::string& line) {
  uint8_t frame[kAx25MaxFrame];
  size_t n = 0;
  const char* reason = nullptr;
  if (!EncodeTnc2(line.data(), line.size(), frame, &n, &reason)) {
    ADD_FAILURE() << line << ": " << reason;
    return "";
  }
  std::string out(KissWrapBytes(n), '\0');
  out.resize(KissWrap(0, frame, n, reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

// The radio hears the lines (KISS frames on a KISS link, else TNC2 lines); returns once the
// client has the last, so that the server knows them before anything that comes later.
void Hear(ServerProcess& server, int client, const std::vector<std::string>& lines, bool kiss) {
  std::string bytes;
  for (const std::string& l : lines) bytes += kiss ? KissOf(l) : l + "\r";
  SendAll(server.tnc(), bytes);
  std::string got = Receive(client, Relayed(lines.back()));
  ASSERT_NE(std::string::npos, got.find(Relayed(lines.back()))) << Printable(got);
}

// What the TNC is sent, read from its end of the line: the TNC2 text of each KISS data frame,
// decoded by the link's own AX.25 decoder. Bytes outside frames and command frames are skipped.
class TncFrames {
 public:
  explicit TncFrames(int fd) : fd_(fd), line_(new Tnc2Line) {}

  // The next data frame within timeoutMs; "" when none came.
  std::string Next(int timeoutMs = 10000) {
    int64_t end = NowMs() + timeoutMs;
    while (frames_.empty() && NowMs() < end && Read(static_cast<int>(end - NowMs()))) {
    }
    if (frames_.empty()) return "";
    std::string f = frames_.front();
    frames_.pop_front();
    return f;
  }
  // Every frame still to come, once the server has ended: read until its end of the line is
  // closed.
  std::vector<std::string> Rest() {
    int64_t end = NowMs() + 10000;
    while (NowMs() < end && Read(static_cast<int>(end - NowMs()))) {
    }
    std::vector<std::string> rest(frames_.begin(), frames_.end());
    frames_.clear();
    return rest;
  }
  // Every byte read so far.
  const std::string& bytes() const { return bytes_; }

 private:
  // Reads what arrives within timeoutMs and decodes its frames; false when nothing came or the
  // other end is closed (EIO on a pseudo-terminal).
  bool Read(int timeoutMs) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    bytes_.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    KissFrame frame;
    for (size_t pos = 0; deframer_.Next(buf, static_cast<size_t>(n), &pos, &frame);) {
      Ax25Verdict v = DecodeAx25(frame.data, frame.length, line_.get());
      frames_.push_back(v == Ax25Verdict::kOk ? std::string(line_->text, line_->length)
                                              : std::string("(") + Ax25VerdictName(v) + ")");
    }
    return true;
  }

  int fd_;
  KissDeframer deframer_;
  std::unique_ptr<Tnc2Line> line_;
  std::deque<std::string> frames_;
  std::string bytes_;
};

// The "rf" part of status.json.
json Rf(ServerProcess& server) {
  httplib::Client client("127.0.0.1", server.statusPort());
  client.set_read_timeout(10, 0);
  httplib::Result r = client.Get("/status.json");
  if (!r || r->status != 200) {
    ADD_FAILURE() << "no status.json: "
                  << (r ? std::to_string(r->status) : httplib::to_string(r.error()));
    return json();
  }
  return json::parse(r->body)["rf"];
}

// Waits until the "rf" part of status.json holds the figures of want (the others not looked
// at); false, with a test failure that shows the last one read, after 10 s.
bool WaitRf(ServerProcess& server, const json& want) {
  json rf;
  bool held = WaitFor(
      [&] {
        rf = Rf(server);
        json merged = rf;
        merged.merge_patch(want);
        return rf.is_object() && merged == rf;
      },
      10000);
  if (!held) ADD_FAILURE() << "status.json's rf is " << rf.dump() << ", not " << want.dump();
  return held;
}

// A line from the network: from's packet with info, through the server T2TEST unless path says
// otherwise.
std::string FromNet(const std::string& from, const std::string& info,
                    const std::string& path = "TCPIP*,qAC,T2TEST") {
  return from + ">APRS," + path + ":" + info;
}

// The third-party packet that goes on the air for from's packet with info.
std::string OnAir(const std::string& from, const std::string& info,
                  const std::string& rfPath = "WIDE1-1") {
  return kCall + ">APRS" + (rfPath.empty() ? "" : "," + rfPath) + ":}" + from + ">APRS,TCPIP," +
         kCall + "*:" + info;
}

// The stations the radio hears before the lines from the network come: N0ABC-7 directly,
// N0JKL through a digipeater, N0DEF-9 (a sender too), N0GHI (heard on the network later).
const std::vector<std::string> kHeard = {
    "N0ABC-7>APRS,WIDE1-1:!4237.14N/07120.83W-handheld",
    "N0JKL>APRS,N0DIG*,WIDE2-1:>through a digipeater",
    "N0DEF-9>APRS:>a sender on RF",
    "N0GHI>APRS:>soon on the network",
};

// Each line from the network against what goes on the air for it; a line that must not go is
// shown by the next frame being the next line's that must. The status counts every verdict.
TEST(TwoWayIgate, LinesFromTheNetworkGoOnTheAirByTheRules) {
  FakeAprsIs net;
  net.Listen();
  ServerProcess server(IgateOptions(net, {"--kiss", "--igate-transmit"}));
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_TRUE(server.WaitOut("Igate: transmitting on RF as " + kCall +
                                 ", at most 6 packets a minute and 10 in 5 minutes\n",
                             5000))
      << server.Out();
  ASSERT_TRUE(LogIn(net, server));
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);
  Hear(server, client, kHeard, true);

  struct Case {
    const char* what;
    std::string fromNet;
    std::string onAir;  // empty: nothing
  } cases[] = {
      {"a message to a station heard directly", "N1XYZ>APRS,TCPIP*,qAC,T2TEST::N0ABC-7  :hello{1",
       "N0CALL-10>APRS,WIDE1-1:}N1XYZ>APRS,TCPIP,N0CALL-10*::N0ABC-7  :hello{1"},
      {"to one heard through a digipeater", FromNet("N1XYZ", ":N0JKL    :via the digi{2"),
       OnAir("N1XYZ", ":N0JKL    :via the digi{2")},
      {"an ack", FromNet("N1XYZ", ":N0ABC-7  :ack7"), OnAir("N1XYZ", ":N0ABC-7  :ack7")},
      {"to a station not heard", FromNet("N1XYZ", ":N0ZZZ    :nobody here{3"), ""},
      {"a station heard on RF, now on the network", FromNet("N0GHI", ">on the network now"), ""},
      {"to that station", FromNet("N1XYZ", ":N0GHI    :gone{4"), ""},
      {"from a sender heard on RF", FromNet("N0DEF-9", ":N0ABC-7  :I hear you myself{5"), ""},
      {"the first again within 30 s, through another server",
       FromNet("N1XYZ", ":N0ABC-7  :hello{1", "TCPIP*,qAS,T2OTHER"), ""},
      {"NOGATE", FromNet("N1XYZ", ":N0ABC-7  :a{6", "NOGATE,TCPIP*,qAC,T2TEST"), ""},
      {"RFONLY", FromNet("N1XYZ", ":N0ABC-7  :b{7", "RFONLY,TCPIP*,qAC,T2TEST"), ""},
      {"TCPXX", FromNet("N1XYZ", ":N0ABC-7  :c{8", "TCPXX*,qAX,T2TEST"), ""},
      {"the sender's position after its message", FromNet("N1XYZ", "!4237.50N/07121.00W-home"),
       OnAir("N1XYZ", "!4237.50N/07121.00W-home")},
      {"and its next position", FromNet("N1XYZ", "!4237.51N/07121.01W-moved"), ""},
  };
  std::string lines;
  std::vector<std::string> expected;
  std::vector<std::string> why;
  for (const Case& c : cases) {
    lines += c.fromNet + "\r\n";
    if (!c.onAir.empty()) {
      expected.push_back(c.onAir);
      why.push_back(c.what);
    }
  }
  // The marker: it goes, and nothing of what must not go came before it.
  lines += FromNet("N1MRK", ":N0ABC-7  :marker{9") + "\r\n";
  expected.push_back(OnAir("N1MRK", ":N0ABC-7  :marker{9"));
  why.push_back("the marker");
  net.Send(lines);
  TncFrames frames(server.tnc());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i], frames.Next()) << "frame " << i << ": " << why[i];
  }

  ASSERT_TRUE(WaitRf(server, {{"transmit", true},
                              {"heard_on_rf", 4},
                              {"pkts_tx", 5},
                              {"beacons", 0},
                              {"failed", 0},
                              {"dropped",
                               {{"no_packet", 0},
                                {"not_for_rf", 2},
                                {"blocked", 3},
                                {"not_heard", 1},
                                {"heard_on_the_network", 1},
                                {"sender_on_rf", 1},
                                {"duplicate", 1},
                                {"rate_limit", 0}}}}));
  server.Key('s');
  EXPECT_TRUE(server.WaitOut(
      "RF transmit      = 5 sent (0 beacons), 0 failed, 4 stations heard\n"
      "RF not sent      = no packet 0, not for RF 2, blocked 3, not heard 1, heard on the "
      "network 1, sender on RF 1, duplicate 1, rate limit 0\n",
      5000))
      << server.Out();
  close(client);
  EXPECT_EQ(0, server.Stop());
  EXPECT_EQ(std::vector<std::string>(), frames.Rest());
}

// tx_limit_1min = 2 in the configuration file (which also turns transmitting on): of three
// messages the third is dropped, counted, and never sent later.
TEST(TwoWayIgate, TheTransmitLimitDropsWhatGoesOver) {
  FakeAprsIs net;
  net.Listen();
  ServerOptions options = IgateOptions(net, {"--kiss", "--config", "vantorel.toml"});
  options.files["vantorel.toml"] = "[igate]\ntransmit = true\ntx_limit_1min = 2\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_TRUE(server.WaitOut("Igate: transmitting on RF as " + kCall +
                                 ", at most 2 packets a minute and 10 in 5 minutes\n",
                             5000))
      << server.Out();
  ASSERT_TRUE(LogIn(net, server));
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);
  Hear(server, client, {kHeard[0]}, true);
  std::string lines;
  for (const char* id : {"1", "2", "3"}) {
    lines += FromNet("N1XYZ", std::string(":N0ABC-7  :number ") + id + "{" + id) + "\r\n";
  }
  net.Send(lines);
  TncFrames frames(server.tnc());
  EXPECT_EQ(OnAir("N1XYZ", ":N0ABC-7  :number 1{1"), frames.Next());
  EXPECT_EQ(OnAir("N1XYZ", ":N0ABC-7  :number 2{2"), frames.Next());
  ASSERT_TRUE(WaitRf(server, {{"pkts_tx", 2}, {"failed", 0}, {"dropped", {{"rate_limit", 1}}}}));
  close(client);
  EXPECT_EQ(0, server.Stop());
  EXPECT_EQ(std::vector<std::string>(), frames.Rest());
}

// The beacon on RF goes from the igate's call with rf_path soon after the start (here 200 ms),
// counted against the limit; the messages keep tx_path.
TEST(TwoWayIgate, TheBeaconGoesOnTheAirWithItsOwnPath) {
  const std::string beacon = "!4237.14N/07120.83W&igate";
  struct Case {
    std::string toml;    // after transmit = true in [igate]
    std::string onAir;   // the beacon's packet
    std::string txPath;  // the messages' path
  } cases[] = {
      {"[beacon]\nrf_text = \"" + beacon + "\"\n", kCall + ">APZVTR,WIDE1-1:" + beacon, "WIDE1-1"},
      {"tx_path = \"WIDE2-2\"\n[beacon]\nrf_text = \"" + beacon + "\"\nrf_path = \"\"\n",
       kCall + ">APZVTR:" + beacon, "WIDE2-2"},
      {"tx_path = \"\"\n[beacon]\nrf_text = \"" + beacon + "\"\nrf_path = \"WIDE2-1\"\n",
       kCall + ">APZVTR,WIDE2-1:" + beacon, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    FakeAprsIs net;
    net.Listen();
    ServerOptions options = IgateOptions(net, {"--kiss", "--config", "vantorel.toml"});
    options.files["vantorel.toml"] = "[igate]\ntransmit = true\n" + c.toml;
    options.env = {"VANTOREL_TEST_RF_BEACON_FIRST_MS=200"};
    ServerProcess server(options);
    ASSERT_TRUE(server.Start()) << server.Err();
    TncFrames frames(server.tnc());
    EXPECT_EQ(c.onAir, frames.Next());
    ASSERT_TRUE(LogIn(net, server));
    int client = Join(server.port(), 1);
    ASSERT_GE(client, 0);
    Hear(server, client, {kHeard[0]}, true);
    net.Send(FromNet("N1XYZ", ":N0ABC-7  :hello{1") + "\r\n");
    EXPECT_EQ(OnAir("N1XYZ", ":N0ABC-7  :hello{1", c.txPath), frames.Next());
    EXPECT_TRUE(WaitRf(server, {{"pkts_tx", 2}, {"beacons", 1}, {"failed", 0}}));
    close(client);
    EXPECT_EQ(0, server.Stop());
    EXPECT_EQ(std::vector<std::string>(), frames.Rest());
  }
}

// A reload gives the igate a new call and a beacon on RF where it had none: the beacon goes on
// the air soon after (here 200 ms) from the new call, and the next message from the network
// goes out as a third-party packet of the new call; what was heard before still counts.
TEST(TwoWayIgate, AReloadsCallAndBeaconTakeTheNextPacketOn) {
  const std::string kNewCall = "N0NEW-5";
  const std::string beacon = "!4237.14N/07120.83W&new";
  FakeAprsIs net;
  net.Listen();
  ServerOptions options;
  const std::string file =
      "[tnc]\ndevice = \"@TNC@\"\nkiss = true\n[clients]\nport = @PORT@\n"
      "[igate]\ncall = \"" +
      kCall + "\"\npasscode = " + kPasscode + "\nserver = \"" + net.address() +
      "\"\ntransmit = true\n";
  options.files["vantorel.toml"] = file;
  options.args = {"--config", "vantorel.toml"};
  options.env = {"VANTOREL_TEST_RF_BEACON_FIRST_MS=200"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  TncFrames frames(server.tnc());
  ASSERT_TRUE(LogIn(net, server));
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);
  Hear(server, client, {kHeard[0]}, true);
  net.Send(FromNet("N1XYZ", ":N0ABC-7  :before{1") + "\r\n");
  EXPECT_EQ(OnAir("N1XYZ", ":N0ABC-7  :before{1"), frames.Next());

  std::string changed = server.ReadFile("vantorel.toml");
  changed.replace(changed.find(kCall), kCall.size(), kNewCall);
  server.WriteFile("vantorel.toml", changed + "[beacon]\nrf_text = \"" + beacon + "\"\n");
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitOut("read; 2 settings changed (igate.call and beacon.rf_text)\n", 10000))
      << server.Out() << server.Err();
  EXPECT_EQ(kNewCall + ">APZVTR,WIDE1-1:" + beacon, frames.Next());
  net.Drop();
  std::string login;
  ASSERT_TRUE(net.Accept(&login)) << server.Err();
  EXPECT_EQ(0u, login.find("user " + kNewCall + " ")) << login;
  net.Answer(true, kNewCall);
  ASSERT_TRUE(server.WaitOut("gating as " + kNewCall + "\n", 10000)) << server.Out();
  net.Send(FromNet("N1XYZ", ":N0ABC-7  :after{2") + "\r\n");
  EXPECT_EQ(kNewCall + ">APRS,WIDE1-1:}N1XYZ>APRS,TCPIP," + kNewCall + "*::N0ABC-7  :after{2",
            frames.Next());
  close(client);
  EXPECT_EQ(0, server.Stop());
  EXPECT_EQ(std::vector<std::string>(), frames.Rest());
}

// Transmitting is off unless turned on, and a TNC2 link cannot transmit: the same message to a
// station heard on RF reaches the clients and nothing reaches the TNC.
TEST(TwoWayIgate, NothingGoesOnTheAirWhenOffOrOnATnc2Link) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    bool kiss;
    std::string err;  // what the start says on the error stream, if anything
  } cases[] = {
      {"KISS without --igate-transmit", {"--kiss"}, true, ""},
      {"TNC2 with --igate-transmit",
       {"--igate-transmit"},
       false,
       "Igate: transmitting needs a KISS TNC (--kiss or tcp:HOST:PORT); a TNC2 link in text mode "
       "cannot send packets: nothing goes on the air\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAprsIs net;
    net.Listen();
    ServerProcess server(IgateOptions(net, c.flags));
    ASSERT_TRUE(server.Start()) << server.Err();
    if (!c.err.empty()) {
      EXPECT_TRUE(server.WaitErr(c.err, 5000)) << server.Err();
    }
    ASSERT_TRUE(LogIn(net, server));
    int client = Join(server.port(), 1);
    ASSERT_GE(client, 0);
    Hear(server, client, {kHeard[0]}, c.kiss);
    const std::string message = FromNet("N1XYZ", ":N0ABC-7  :hello{1");
    net.Send(message + "\r\n");
    std::string got = Receive(client, Relayed(message));
    EXPECT_NE(std::string::npos, got.find(Relayed(message))) << Printable(got);
    json rf = Rf(server);
    EXPECT_EQ(false, rf["transmit"]) << rf.dump();
    EXPECT_EQ(0, rf["pkts_tx"]) << rf.dump();
    for (const auto& [reason, count] : rf["dropped"].items()) {
      EXPECT_EQ(0, count) << reason;
    }
    TncFrames frames(server.tnc());
    close(client);
    EXPECT_EQ(0, server.Stop());
    EXPECT_EQ(std::vector<std::string>(), frames.Rest());
    EXPECT_EQ("", frames.bytes()) << Printable(frames.bytes());
    EXPECT_EQ(std::string::npos, server.Out().find("transmitting on RF")) << server.Out();
    EXPECT_EQ(c.err.empty(), server.Err().find("transmitting") == std::string::npos);
  }
}

// Direwolf as the TNC: it hears a station, the server learns of it over KISS, and a message to
// that station from the network goes out through Direwolf as the exact third-party packet; its
// audio, decoded again by atest, carries the same packet.
TEST(TwoWayIgate, DirewolfPutsTheMessageOnTheAir) {
  DirewolfOptions dw;
  dw.txAudio = "tx.raw";
  DirewolfPeer peer({kHeard[0]}, dw);
  ASSERT_TRUE(peer.Start()) << peer.Output();
  FakeAprsIs net;
  net.Listen();
  ServerOptions options = IgateOptions(net, {"--igate-transmit"});
  options.device = "tcp:127.0.0.1:" + std::to_string(peer.kissPort());
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  ASSERT_TRUE(peer.WaitKissClients(1, 10000)) << peer.Output();
  ASSERT_TRUE(LogIn(net, server));
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);
  peer.Feed();
  const std::string heard = Relayed(DirewolfLine(kHeard[0]));
  std::string got = Receive(client, heard, 60000);
  ASSERT_NE(std::string::npos, got.find(heard)) << Printable(got) << peer.Output();
  ASSERT_TRUE(WaitRf(server, {{"heard_on_rf", 1}}));

  net.Send(FromNet("N1XYZ", ":N0ABC-7  :hello{1") + "\r\n");
  const std::string onAir =
      "N0CALL-10>APRS,WIDE1-1:}N1XYZ>APRS,TCPIP,N0CALL-10*::N0ABC-7  :hello{1";
  EXPECT_TRUE(peer.WaitTransmitted(onAir, 20000)) << peer.Output();
  EXPECT_TRUE(peer.WaitTransmissionsEnded(1, 20000)) << peer.Output();
  ASSERT_TRUE(WaitRf(server, {{"pkts_tx", 1}, {"failed", 0}}));
  close(client);
  EXPECT_EQ(0, server.Stop());
  EXPECT_EQ(0, peer.Finish());
  EXPECT_EQ(1u, Count(peer.Output(), "[0L] ")) << peer.Output();
  std::string decoded;
  ASSERT_TRUE(peer.DecodeTransmittedAudio(1, &decoded));
  EXPECT_NE(std::string::npos, decoded.find("[0] " + onAir + "\n")) << decoded;
}

}  // namespace
