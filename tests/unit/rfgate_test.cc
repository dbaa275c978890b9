// Unit tests of the network-to-RF rules of a two-way igate: what was heard on RF and on the
// network, the lines offered from the network, and the verdict and exact packet for each; the
// transmit limit with the igate's own packets; the stations heard.
#include "rfgate/rfgate.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// This call is written out again in the expected packets, as the outer source and as the marked
// hop inside the third-party header, so changing it here means changing those strings too.
constexpr char kIgate[] = "MYGATE-10";
constexpr int64_t kT0 = 5'000'000;  // the clock when a case starts
constexpr int64_t kMin = 60'000;

// One thing that happens to the gate at kT0 + atMs.
struct Step {
  // The kind picks the gate call that RunCase makes: NoteHeardOnRf for kRf, Offer for kNet and
  // OwnPacket for kOwn.
  enum Kind { kRf, kNet, kOwn } kind;
  // Counted from kT0 and not from the step before. RunCase does not sort the steps, so a case
  // lists them in time order.
  int64_t atMs;
  std::string line;  // heard on RF, offered from the network, or the own packet's information
  RfVerdict verdict = RfVerdict::kSend;  // kNet: the verdict; kOwn: kSend or kRateLimit
  std::string packet = "";               // kNet and kOwn: what goes on the air ("" for nothing)
};

// The verdict and packet keep their defaults here, and RunCase moves on to the next step before it
// would compare them.
Step Rf(int64_t atMs, std::string line) { return {Step::kRf, atMs, std::move(line)}; }
// With the packet left out, the step also checks that a refused line leaves the output empty.
Step Net(int64_t atMs, std::string line, RfVerdict verdict, std::string packet = "") {
  return {Step::kNet, atMs, std::move(line), verdict, std::move(packet)};
}
Step Sent(int64_t atMs, std::string line, std::string packet) {
  return Net(atMs, std::move(line), RfVerdict::kSend, std::move(packet));
}
// OwnPacket answers with a bool, so an empty expected packet stands for a refusal by the limit.
// The verdict has to be worked out before the packet is moved from.
Step Own(int64_t atMs, std::string info, std::string packet) {
  RfVerdict verdict = packet.empty() ? RfVerdict::kRateLimit : RfVerdict::kSend;
  return {Step::kOwn, atMs, std::move(info), verdict, std::move(packet)};
}

// The cases are filled by position, so one that sets a late field must spell out those before it:
// a table of 2 stations is written "WIDE1-1", 6, 10, 2.
struct GateCase {
  const char* what;
  std::vector<Step> steps;
  std::string rfPath = "WIDE1-1";
  int perMinute = 6;
  int perFiveMinutes = 10;
  size_t maxStations = 4096;
};

// Each case gets a gate of its own, so the stations heard, the duplicates and the limit do not
// carry over from one case to the next.
void RunCase(const GateCase& c) {
  SCOPED_TRACE(c.what);
  RfGate gate(kIgate, c.rfPath, c.perMinute, c.perFiveMinutes, c.maxStations);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step.line);
    int64_t now = kT0 + step.atMs;
    // The filler text makes a refusal that leaves the output untouched fail the comparison with
    // "".
    std::string out = "left over";
    if (step.kind == Step::kOwn) {
      // An own packet takes its path as an argument, while packets from the network use the path
      // given to the gate's constructor. Passing c.rfPath keeps the two alike within a case.
      bool sent = gate.OwnPacket(step.line, c.rfPath, now, &out);
      EXPECT_EQ(sent, step.verdict == RfVerdict::kSend);
      EXPECT_EQ(out, step.packet);
      // The line of an own step is bare information without a header, so it must not go on to the
      // decoder.
      continue;
    }
    AprsPacket packet;
    // The decoder's result is not checked, because lines without a header must reach Offer as well
    // and get kNoPacket there. Passing the size lets a NUL inside the text through.
    DecodeAprs(step.line.data(), step.line.size(), &packet);
    if (step.kind == Step::kRf) {
      gate.NoteHeardOnRf(step.line.data(), packet, now);
      continue;
    }
    // Going through the names makes a failure print words instead of numbers. EXPECT_EQ compares
    // two char pointers by address, so this relies on a verdict giving the same pointer each time.
    EXPECT_EQ(RfVerdictName(gate.Offer(step.line.data(), packet, now, &out)),
              RfVerdictName(step.verdict));
    EXPECT_EQ(out, step.packet);
  }
}

// Heard on RF: the addressee directly, through a digipeater, and the sender.
const std::string kHeard = "N0ABC-9>APRS:!4237.14N/07120.83W-";
const std::string kHeardDigi = "N0ABC-9>APRS,WIDE1-1*,WIDE2-1:>on the air";
const std::string kSenderHeard = "W2XYZ>APRS:>here too";
// From the network: a message to N0ABC-9 and what goes on the air for it.
const std::string kMsg = "W2XYZ>APRS,TCPIP*,qAC,T2TEST::N0ABC-9  :hello{12";
// The outer header is the igate's call and the RF path. After "}" come the sender and destination
// as received, then "TCPIP,MYGATE-10*" in place of the network path "TCPIP*,qAC,T2TEST", then the
// message unchanged.
const std::string kMsgOnAir =
    "MYGATE-10>APRS,WIDE1-1:}W2XYZ>APRS,TCPIP,MYGATE-10*::N0ABC-9  :hello{12";
// A position from the sender of kMsg. It goes out only as the courtesy position that a message
// sent to RF makes due; offered before that, it gets kNotForRf.
const std::string kPos = "W2XYZ>APRS,TCPIP*,qAC,T2TEST:!4000.00N/07500.00W>";
const std::string kPosOnAir =
    "MYGATE-10>APRS,WIDE1-1:}W2XYZ>APRS,TCPIP,MYGATE-10*:!4000.00N/07500.00W>";

// Time rules are tried on both sides of their edge: a station heard at 0 still counts at kHeardMs
// - 1 and no longer at kHeardMs.
TEST(RfGate, LinesFromTheNetworkAndWhatGoesOnTheAir) {
  const RfVerdict kNotHeard = RfVerdict::kNotHeard, kNotForRf = RfVerdict::kNotForRf,
                  kBlocked = RfVerdict::kBlocked, kDup = RfVerdict::kDuplicate;
  // Some cases pin the order of the rules: a NOGATE line to OTHER, which was not heard, gives
  // kBlocked and not kNotHeard. Duplicates are matched without the path, so kMsg sent at 1000 also
  // stops the same text arriving by "qAR,OTHER". In the table of two, AAA is heard again at 2000,
  // so CCC pushes out BBB and not AAA.
  const GateCase cases[] = {
      {"message to a station heard directly", {Rf(0, kHeard), Sent(1000, kMsg, kMsgOnAir)}},
      {"no RF path",
       {Rf(0, kHeard),
        Sent(1000, kMsg, "MYGATE-10>APRS:}W2XYZ>APRS,TCPIP,MYGATE-10*::N0ABC-9  :hello{12")},
       ""},
      {"heard through a digipeater; the addressee in another case",
       {Rf(0, kHeardDigi),
        Sent(1000, "W2XYZ>APRS,TCPIP*::n0abc-9  :hi",
             "MYGATE-10>APRS,WIDE1-1:}W2XYZ>APRS,TCPIP,MYGATE-10*::n0abc-9  :hi")}},
      {"the heard call was written in lower case",
       {Rf(0, "n0abc-9>APRS:>x"), Sent(1000, kMsg, kMsgOnAir)}},
      {"not heard, or heard with another SSID",
       {Net(0, kMsg, kNotHeard), Rf(1000, "N0ABC>APRS:>x"), Net(2000, kMsg, kNotHeard)}},
      {"heard 30 minutes ago is heard no more",
       {Rf(0, kHeard), Sent(RfGate::kHeardMs - 1, kMsg, kMsgOnAir),
        Net(RfGate::kHeardMs, "W2XYZ>APRS,TCPIP*::N0ABC-9  :later{13", kNotHeard)}},
      {"heard on the network since, until heard on RF again",
       {Rf(0, kHeard), Net(1000, "N0ABC-9>APRS,WIDE1-1,qAR,OTHER:>via another igate", kNotForRf),
        Net(2000, "N0ABC-9>APRS,TCPIPX,XTCPIP:>not the network word", kNotForRf),
        Sent(3000, kMsg, kMsgOnAir),
        Net(4000, "N0ABC-9>APRS,TCPIP*,qAC,T2TEST:>on line", kNotForRf),
        Net(5000, "W2XYZ>APRS,TCPIP*::N0ABC-9  :more{14", RfVerdict::kHeardOnNetwork),
        Rf(6000, kHeard),
        Sent(7000, "W2XYZ>APRS,TCPIP*::N0ABC-9  :more{14",
             "MYGATE-10>APRS,WIDE1-1:}W2XYZ>APRS,TCPIP,MYGATE-10*::N0ABC-9  :more{14")}},
      {"TCPIP without the used mark counts too",
       {Rf(0, kHeard), Net(1000, "N0ABC-9>APRS,TCPIP:>on line", kNotForRf),
        Net(2000, kMsg, RfVerdict::kHeardOnNetwork)}},
      {"the sender was heard on RF",
       {Rf(0, kSenderHeard), Rf(1000, kHeard), Net(1000, kMsg, RfVerdict::kSenderOnRf),
        Sent(RfGate::kHeardMs, kMsg, kMsgOnAir)}},  // the sender is heard no more
      {"NOGATE, RFONLY and TCPXX in the path",
       {Rf(0, kHeard), Net(1000, "W2XYZ>APRS,TCPIP*,NOGATE::N0ABC-9  :a{1", kBlocked),
        Net(1000, "W2XYZ>APRS,RFONLY*::N0ABC-9  :b{2", kBlocked),
        Net(1000, "W2XYZ>APRS,TCPXX*,qAX,T2TEST::N0ABC-9  :c{3", kBlocked),
        Net(1000, "W2XYZ>APRS,NOGATE,TCPIP*::OTHER    :d{4", kBlocked),  // before "not heard"
        Sent(1000, "W2XYZ>NOGATE,NOGATE1,XRFONLY::N0ABC-9  :e{5",
             "MYGATE-10>APRS,WIDE1-1:}W2XYZ>NOGATE,TCPIP,MYGATE-10*::N0ABC-9  :e{5")}},
      {"queries",
       {Rf(0, kHeard), Net(1000, "W2XYZ>APRS,TCPIP*::N0ABC-9  :?APRSP", kBlocked),
        Net(1000, "W2XYZ>APRS,TCPIP*:?APRS?", kNotForRf)}},
      {"a duplicate within 30 s, and again after",
       {Rf(0, kHeard), Sent(1000, kMsg, kMsgOnAir),
        Net(1000 + RfGate::kDuplicateMs - 1, "W2XYZ>APRS,qAR,OTHER::N0ABC-9  :hello{12", kDup),
        Sent(1000 + RfGate::kDuplicateMs, kMsg, kMsgOnAir),
        Sent(1000 + RfGate::kDuplicateMs, "W2XYZ>APRS,TCPIP*::N0ABC-9  :hello{13",
             "MYGATE-10>APRS,WIDE1-1:}W2XYZ>APRS,TCPIP,MYGATE-10*::N0ABC-9  :hello{13")}},
      {"ack and rej; neither makes a courtesy position due",
       {Rf(0, kHeard),
        Sent(1000, "W2XYZ>APRS,TCPIP*::N0ABC-9  :ack12",
             "MYGATE-10>APRS,WIDE1-1:}W2XYZ>APRS,TCPIP,MYGATE-10*::N0ABC-9  :ack12"),
        Sent(2000, "W2XYZ>APRS,TCPIP*::N0ABC-9  :rej13",
             "MYGATE-10>APRS,WIDE1-1:}W2XYZ>APRS,TCPIP,MYGATE-10*::N0ABC-9  :rej13"),
        Net(3000, "W2XYZ>APRS,TCPIP*::OTHER    :ack1", kNotHeard), Net(4000, kPos, kNotForRf)}},
      {"a bulletin is not sent",
       {Rf(0, "BLN1>APRS:>x"), Net(1000, "W2XYZ>APRS,TCPIP*::BLN1     :news", kNotForRf)}},
      {"the courtesy position, once",
       {Rf(0, kHeard), Net(500, kPos, kNotForRf), Sent(1000, kMsg, kMsgOnAir),
        Net(2000, "W2XYZ>APRS,TCPIP*:;OBJECT   *111111z4000.00N/07500.00W>", kNotForRf),
        Net(2000, "OTHER>APRS,TCPIP*:!4000.00N/07500.00W>", kNotForRf),
        Net(2000, "W2XYZ>APRS,TCPIP*,NOGATE:!4000.00N/07500.00W>", kBlocked),
        Sent(3000, kPos, kPosOnAir),
        Net(4000, "W2XYZ>APRS,TCPIP*,qAC,T2TEST:!4000.01N/07500.00W>", kNotForRf)}},
      {"the courtesy position due for 30 minutes",
       {Rf(0, kHeard), Sent(0, kMsg, kMsgOnAir), Sent(RfGate::kCourtesyMs - 1, kPos, kPosOnAir)}},
      {"no courtesy position while the sender is heard on RF",
       {Rf(0, kHeard), Sent(0, kMsg, kMsgOnAir), Rf(1000, kSenderHeard),
        Net(2000, kPos, RfVerdict::kSenderOnRf)}},
      {"no courtesy position after 30 minutes",
       {Rf(0, kHeard), Sent(0, kMsg, kMsgOnAir), Net(RfGate::kCourtesyMs, kPos, kNotForRf)}},
      {"the courtesy position is a duplicate like any packet",
       {Rf(0, kHeard),
        Sent(0, "W2XYZ>APRS,TCPIP*::N0ABC-9  :a{1",
             "MYGATE-10>APRS,WIDE1-1:}W2XYZ>APRS,TCPIP,MYGATE-10*::N0ABC-9  :a{1"),
        Sent(1000, kPos, kPosOnAir), Sent(2000, kMsg, kMsgOnAir), Net(3000, kPos, kDup),
        Sent(RfGate::kDuplicateMs + 1000, kPos, kPosOnAir)}},
      {"a third-party packet heard on RF counts its outer source only",
       {Rf(0, "OTHER>APRS,WIDE2-1*:}N0ABC-9>APRS,TCPIP,OTHER*:>status"), Net(1000, kMsg, kNotHeard),
        Sent(1000, "W2XYZ>APRS,TCPIP*::OTHER    :hi",
             "MYGATE-10>APRS,WIDE1-1:}W2XYZ>APRS,TCPIP,MYGATE-10*::OTHER    :hi")}},
      {"a third-party line from the network is not a message",
       {Rf(0, kHeard),
        Net(1000, "OTHER>APRS,TCPIP*:}W2XYZ>APRS,TCPIP,OTHER*::N0ABC-9  :hi", kNotForRf)}},
      {"8-bit and NUL bytes in the text are kept",
       {Rf(0, kHeard),
        Sent(
            1000, "W2XYZ>APRS,TCPIP*::N0ABC-9  :caf\xE9 \xFF\x80\0z{7"s,
            "MYGATE-10>APRS,WIDE1-1:}W2XYZ>APRS,TCPIP,MYGATE-10*::N0ABC-9  :caf\xE9 \xFF\x80\0z{7"s)}},
      {"no header",
       {Net(0, "no packet here", RfVerdict::kNoPacket), Net(0, "", RfVerdict::kNoPacket)}},
      {"the table keeps the stations heard last",
       {Rf(0, "AAA>APRS:>x"), Rf(1000, "BBB>APRS:>x"), Rf(2000, "AAA>APRS:>x"),
        Rf(3000, "CCC>APRS:>x"), Net(4000, "W2XYZ>APRS::BBB      :hi", kNotHeard),
        Sent(4000, "W2XYZ>APRS::AAA      :hi",
             "MYGATE-10>APRS,WIDE1-1:}W2XYZ>APRS,TCPIP,MYGATE-10*::AAA      :hi"),
        Sent(4000, "W2XYZ>APRS::CCC      :hi",
             "MYGATE-10>APRS,WIDE1-1:}W2XYZ>APRS,TCPIP,MYGATE-10*::CCC      :hi")},
       "WIDE1-1",
       6,
       10,
       2},
  };
  for (const GateCase& c : cases) RunCase(c);
}

// A message from W2XYZ to N0ABC-9 with id n, and its packet on the air.
std::string Message(int n) { return "W2XYZ>APRS,TCPIP*::N0ABC-9  :m{" + std::to_string(n); }
// Pairs with Message(n) for the default path. A different id for each message keeps the duplicate
// rule from refusing what is meant to test the limit.
std::string OnAir(int n) {
  return "MYGATE-10>APRS,WIDE1-1:}W2XYZ>APRS,TCPIP,MYGATE-10*::N0ABC-9  :m{" + std::to_string(n);
}

TEST(RfGate, TransmitLimit) {
  const RfVerdict kLimit = RfVerdict::kRateLimit;
  // The addressee has to be heard first, or the messages would be refused as kNotHeard before the
  // limit mattered.
  std::vector<Step> steps = {Rf(0, kHeard)};
  // Six in the first minute, then the seventh is dropped.
  for (int i = 0; i < 6; ++i) steps.push_back(Sent(i * 1000, Message(i), OnAir(i)));
  // At 59 s the six sent from 0 to 5 s are all less than a minute old.
  steps.push_back(Net(59'000, Message(6), kLimit));
  // The first leaves the minute: one more goes (the dropped one was never counted).
  steps.push_back(Sent(kMin, Message(7), OnAir(7)));
  // The five sent from 1 to 5 s and the one just sent make six again.
  steps.push_back(Net(kMin, Message(8), kLimit));
  // A minute on: three more reach ten in five minutes.
  for (int i = 9; i < 12; ++i) steps.push_back(Sent(2 * kMin, Message(i), OnAir(i)));
  // The last three were sent exactly a minute ago and have left that window, so this refusal comes
  // from the longer one: 6 + 1 + 3 = 10.
  steps.push_back(Net(3 * kMin, Message(12), kLimit));
  steps.push_back(Own(3 * kMin, ">beacon", ""));
  // The first leaves the five minutes.
  steps.push_back(Sent(5 * kMin, Message(13), OnAir(13)));
  // Nine remained when the first one left, and the packet just sent makes ten. The next place
  // opens a second later, when the packet sent at 1 s leaves.
  steps.push_back(Net(5 * kMin, Message(14), kLimit));
  RunCase({"six a minute, ten in five minutes", steps});

  // With two a minute, the two own packets at 0 use up the limit for the message and for the third
  // own packet. At one minute both have left, and a message and an own packet fill it again.
  RunCase(
      {"the own packets count against the limit",
       {Own(0, "!4237.14N/07120.83W#igate", "MYGATE-10>APZVTR,WIDE1-1:!4237.14N/07120.83W#igate"),
        Own(0, ">b", "MYGATE-10>APZVTR,WIDE1-1:>b"), Rf(0, kHeard), Net(1000, Message(1), kLimit),
        Own(1000, ">c", ""), Sent(kMin, Message(2), OnAir(2)),
        Own(kMin, ">d", "MYGATE-10>APZVTR,WIDE1-1:>d"), Own(kMin, ">e", "")},
       "WIDE1-1",
       2,
       10});
  RunCase({"own packet with no RF path", {Own(0, ">b", "MYGATE-10>APZVTR:>b")}, ""});
  // The addressee has been heard, so the limit is the only rule that can refuse the message.
  RunCase({"a limit of 0 sends nothing",
           {Rf(0, kHeard), Net(0, Message(1), kLimit), Own(0, ">b", "")},
           "WIDE1-1",
           0,
           10});
}

// A reload's new call: the packets built from then on carry it; the stations heard and the
// packets sent under the old one still count.
TEST(RfGate, ANewCallTakesTheNextPacketAndKeepsWhatWasHeardAndSent) {
  // The limit of two a minute lets the third packet show whether those sent before and after the
  // change of call are counted together.
  RfGate gate(kIgate, "WIDE1-1", 2, 10);
  AprsPacket packet;
  DecodeAprs(kHeard.data(), kHeard.size(), &packet);
  gate.NoteHeardOnRf(kHeard.data(), packet, kT0);
  std::string out;
  std::string line = Message(1);
  DecodeAprs(line.data(), line.size(), &packet);
  EXPECT_EQ(RfVerdict::kSend, gate.Offer(line.data(), packet, kT0, &out));
  EXPECT_EQ(OnAir(1), out);
  gate.SetIgateCall("N0NEW-3");
  line = Message(2);
  DecodeAprs(line.data(), line.size(), &packet);
  // N0ABC-9 was heard before the new call was set and is not heard again, so this send depends on
  // the table outliving the change.
  EXPECT_EQ(RfVerdict::kSend, gate.Offer(line.data(), packet, kT0 + 1000, &out));
  // The new call must appear in both places, as the outer source and as the marked hop.
  EXPECT_EQ("N0NEW-3>APRS,WIDE1-1:}W2XYZ>APRS,TCPIP,N0NEW-3*::N0ABC-9  :m{2", out);
  EXPECT_FALSE(gate.OwnPacket(">b", "", kT0 + 2000, &out));  // two in the minute already
  // The packet sent at kT0 has just left the minute and the one from kT0 + 1000 is still in it,
  // which leaves one place. The empty path given here wins over the constructor's WIDE1-1.
  EXPECT_TRUE(gate.OwnPacket(">b", "", kT0 + kMin, &out));
  EXPECT_EQ("N0NEW-3>APZVTR:>b", out);
}

TEST(RfGate, HeardCount) {
  // Room for two stations, so that the fourth line below has to push one out.
  RfGate gate(kIgate, "", 6, 10, 2);
  EXPECT_EQ(gate.HeardCount(kT0), 0u);
  const std::string lines[] = {kHeard, "n0abc-9>APRS:>x", kSenderHeard, "CCC>APRS:>x"};
  for (size_t i = 0; i < 4; ++i) {
    AprsPacket packet;
    DecodeAprs(lines[i].data(), lines[i].size(), &packet);
    gate.NoteHeardOnRf(lines[i].data(), packet, kT0 + static_cast<int64_t>(i) * 1000);
    // The second line is the first station in lower case, so the count stays 1. W2XYZ makes it 2,
    // and CCC takes the place of N0ABC-9, so it remains 2.
    EXPECT_EQ(gate.HeardCount(kT0 + static_cast<int64_t>(i) * 1000), i < 2 ? 1u : 2u);
  }
  // Left in the table are W2XYZ, heard at 2000, and CCC, heard at 3000. Each drops out exactly
  // kHeardMs after it was heard, giving 2, 1 and 0.
  EXPECT_EQ(gate.HeardCount(kT0 + 2000 + RfGate::kHeardMs - 1), 2u);
  EXPECT_EQ(gate.HeardCount(kT0 + 2000 + RfGate::kHeardMs), 1u);
  EXPECT_EQ(gate.HeardCount(kT0 + 3000 + RfGate::kHeardMs), 0u);
}

TEST(RfGate, VerdictNames) {
  std::set<std::string> names;
  // The cast from int needs the verdicts to run from 0 without gaps and kRfVerdicts to be their
  // number, so a new verdict must raise it.
  for (int i = 0; i < kRfVerdicts; ++i) {
    const char* name = RfVerdictName(static_cast<RfVerdict>(i));
    // This has to stop the test, since the next line reads through the pointer.
    ASSERT_NE(name, nullptr);
    EXPECT_NE(*name, '\0');
    names.insert(name);
  }
  // A word used for two verdicts would be stored once and make the set smaller than the number of
  // verdicts.
  EXPECT_EQ(names.size(), static_cast<size_t>(kRfVerdicts));
  EXPECT_STREQ(RfVerdictName(RfVerdict::kSend), "sent");
  EXPECT_STREQ(RfVerdictName(RfVerdict::kRateLimit), "rate limit");
}

}  // namespace
