// Unit tests of the igate's gating rules: radio packets and the line that goes up for each, or
// the reason it stays on the radio; the source call check; the verdicts' counter names.
#include "uplink/gate_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "core/checks.h"

namespace {

using namespace std::string_literals;

constexpr char kIgate[] = "MYGATE-10";

// Both texts are std::string because one case carries a NUL byte: the packet is handed over with
// its size, and a NUL must not shorten either side of the comparison.
struct GateCase {
  const char* what;
  std::string raw;      // the packet as the link delivered it
  GateVerdict verdict;  // what the rules decide
  std::string line;     // the line to the network ("" unless gated)
};

// The line is compared byte for byte, so it has to be written out whole, with the CR LF the gate
// adds even where the raw packet had none.
GateCase Gated(const char* what, std::string raw, std::string line) {
  return {what, std::move(raw), GateVerdict::kGated, std::move(line)};
}

// The empty line is an expectation too: after any verdict but kGated the caller's string must come
// back empty.
GateCase Stopped(const char* what, std::string raw, GateVerdict verdict) {
  return {what, std::move(raw), verdict, ""};
}

// The table also fixes the order of the rules. "NOCALL>APRS,TCPIP:>x" breaks two of them and must
// answer kPathBlocked, so the path is judged before the source. TCPIP gives kPathBlocked in a
// plain packet but kThirdPartyFromNet inside a third-party one, while NOGATE gives kPathBlocked in
// both.
TEST(GateRules, PacketsAndTheirLines) {
  const GateVerdict kPath = GateVerdict::kPathBlocked, kSource = GateVerdict::kBadSource,
                    kQuery = GateVerdict::kQuery, kNet = GateVerdict::kThirdPartyFromNet,
                    kNone = GateVerdict::kNoPacket;
  // For a third-party packet everything up to and including '}' is dropped, and the new path
  // elements go in before the inner packet's first ':'. So "A1>APRS:}B2>APRS,WIDE1-1:}C3>APRS:>x"
  // loses two headers and becomes "C3>APRS,qAO,MYGATE-10:>x".
  const GateCase cases[] = {
      Gated("plain position", "N0ABC-9>APRS:!4237.14N/07120.83W-",
            "N0ABC-9>APRS,qAO,MYGATE-10:!4237.14N/07120.83W-\r\n"),
      Gated("digipeated path", "W1AW>APDW16,WIDE1-1,WIDE2-1*:>status",
            "W1AW>APDW16,WIDE1-1,WIDE2-1*,qAO,MYGATE-10:>status\r\n"),
      Gated("':' and a q construct in the info", "W1AW>APRS::W2XYZ    :hi,qAO,X:{1",
            "W1AW>APRS,qAO,MYGATE-10::W2XYZ    :hi,qAO,X:{1\r\n"),
      Gated("words inside elements are not the elements",
            "W1AW>APRS,TCPIPX,XTCPIP,NOGATE1,RFONLY-1:>x",
            "W1AW>APRS,TCPIPX,XTCPIP,NOGATE1,RFONLY-1,qAO,MYGATE-10:>x\r\n"),
      Gated("the destination is not the path", "W1AW>TCPIP:>x", "W1AW>TCPIP,qAO,MYGATE-10:>x\r\n"),
      Gated("8-bit and NUL bytes go up unchanged", "W1AW>APRS:>caf\xE9\0x\xFF\x80"s,
            "W1AW>APRS,qAO,MYGATE-10:>caf\xE9\0x\xFF\x80\r\n"s),
      Gated("cut at the first CR", "W1AW>APRS:>x\r\nW2XYZ>APRS:>y",
            "W1AW>APRS,qAO,MYGATE-10:>x\r\n"),
      Gated("cut at the first LF", "W1AW>APRS:>x\nmore", "W1AW>APRS,qAO,MYGATE-10:>x\r\n"),
      Gated("directed query is a message", "W1AW>APRS::W2XYZ    :?APRS?",
            "W1AW>APRS,qAO,MYGATE-10::W2XYZ    :?APRS?\r\n"),
      Gated("SSID 15", "W1AW-15>APRS:>x", "W1AW-15>APRS,qAO,MYGATE-10:>x\r\n"),
      Gated("third-party with a radio path: the inner packet goes up",
            "IGATE>APRS,WIDE2-1:}W1AW-7>APDW16,WIDE1-1*:!4237.14N",
            "W1AW-7>APDW16,WIDE1-1*,qAO,MYGATE-10:!4237.14N\r\n"),
      Gated("third-party twice: the innermost goes up", "A1>APRS:}B2>APRS,WIDE1-1:}C3>APRS:>x",
            "C3>APRS,qAO,MYGATE-10:>x\r\n"),

      Stopped("TCPIP* in the path", "W1AW>APRS,TCPIP*:>x", kPath),
      Stopped("TCPXX in the path", "W1AW>APRS,WIDE1-1,TCPXX:>x", kPath),
      Stopped("NOGATE in the path", "W1AW>APRS,NOGATE:>x", kPath),
      Stopped("RFONLY* in the path", "W1AW>APRS,WIDE1-1*,RFONLY*:>x", kPath),
      Stopped("generic query", "W1AW>APRS:?APRS?", kQuery),
      Stopped("third-party with TCPIP inside", "IGATE>APRS,WIDE2-1:}W1AW>APRS,TCPIP,IGATE*:>x",
              kNet),
      Stopped("third-party with TCPXX* inside", "IGATE>APRS:}W1AW>APRS,TCPXX*:>x", kNet),
      Stopped("third-party with NOGATE inside", "IGATE>APRS:}W1AW>APRS,NOGATE:>x", kPath),
      Stopped("third-party with a query inside", "IGATE>APRS:}W1AW>APRS:?APRS?", kQuery),
      Stopped("third-party with a bad source inside", "IGATE>APRS:}w1aw>APRS:>x", kSource),
      Stopped("third-party with no packet inside", "IGATE>APRS:}W1AW>APRS", kNone),
      Stopped("third-party with nothing inside", "IGATE>APRS:}", kNone),
      Stopped("third-party from the network two levels in", "A1>APRS:}B2>APRS:}C3>APRS,TCPIP*:>x",
              kNet),
      Stopped("third-party sent by NOCALL", "NOCALL>APRS:}W1AW>APRS:>x", kSource),
      Stopped("NOCALL-1", "NOCALL-1>APRS:>x", kSource),
      Stopped("N0CALL", "N0CALL>APRS:>x", kSource),
      Stopped("N0CALL-15", "N0CALL-15>APRS:>x", kSource),
      Stopped("lower-case source", "w1aw>APRS:>x", kSource),
      Stopped("7-character source", "W1AWXYZ>APRS:>x", kSource),
      Stopped("SSID written -0", "W1AW-0>APRS:>x", kSource),
      Stopped("SSID 16", "W1AW-16>APRS:>x", kSource),
      Stopped("empty source", ">APRS:>x", kSource),
      Stopped("path rule before source rule", "NOCALL>APRS,TCPIP:>x", kPath),
      Stopped("no ':'", "W1AW>APRS,WIDE1-1", kNone),
      Stopped("no '>' before the ':'", "W1AW:>APRS", kNone),
      Stopped("nothing after the ':'", "W1AW>APRS:", kNone),
      Stopped("no information before the CR", "W1AW>APRS:\r>x", kNone),
      Stopped("empty", "", kNone),
  };
  std::string line;
  for (const GateCase& c : cases) {
    // Old content makes two mistakes visible: a gate that appended to the string, or one that left
    // it alone on a refusal, would fail the comparison below.
    line = "stale";
    EXPECT_EQ(GatePacket(c.raw.data(), c.raw.size(), kIgate, &line), c.verdict) << c.what;
    EXPECT_EQ(line, c.line) << c.what;
  }
}

// The cases draw the form: one to six capitals or digits, then optionally '-' and 1 to 15 without
// a leading zero, so "W1AW-15" passes while "W1AW-05" and "W1AW-16" do not. N0CALL is valid here
// although GatePacket answers kBadSource for it: this check looks at the form alone.
TEST(GateRules, SourceCalls) {
  // The s suffix keeps the NUL in "W1AW\0", which makes it five bytes long. The literal with \xC1
  // is split in two because a hex escape takes in every hex digit that follows, and the 'A' of
  // "AW" is one.
  const struct {
    std::string call;
    bool valid;
  } cases[] = {
      {"A", true},
      {"W1AW", true},
      {"ABCDEF", true},
      {"N0CALL", true},
      {"W1AW-1", true},
      {"W1AW-9", true},
      {"W1AW-10", true},
      {"W1AW-15", true},
      {"", false},
      {"-1", false},
      {"ABCDEFG", false},
      {"w1aw", false},
      {"W1AW-", false},
      {"W1AW-0", false},
      {"W1AW-05", false},
      {"W1AW-16", false},
      {"W1AW-99", false},
      {"W1AW-100", false},
      {"W1AW-1A", false},
      {"W1AW-1-2", false},
      {"W1 AW", false},
      {"W1AW*", false},
      {"W1AW\0"s, false},
      {"W\xC1"
       "AW",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidAprsCall(c.call.data(), c.call.size()), c.valid) << c.call;
  }
}

TEST(GateRules, EveryVerdictHasItsOwnName) {
  std::set<std::string> names;
  // Walking from 0 to kGateVerdicts - 1 needs the enum's values to be consecutive from zero and
  // the count to be kept in step with them.
  for (int k = 0; k < kGateVerdicts; ++k) {
    std::string name = GateVerdictName(static_cast<GateVerdict>(k));
    EXPECT_FALSE(name.empty());
    names.insert(name);
  }
  // A set drops duplicates, so two verdicts sharing a name would leave it smaller than
  // kGateVerdicts.
  EXPECT_EQ(names.size(), static_cast<size_t>(kGateVerdicts));
  EXPECT_STREQ(GateVerdictName(GateVerdict::kGated), "gated");
  EXPECT_STREQ(GateVerdictName(GateVerdict::kPathBlocked), "path");
  EXPECT_STREQ(GateVerdictName(GateVerdict::kThirdPartyFromNet), "third-party");
}

}  // namespace

// A two-way igate says so in its q construct: ",qAR," where a receive-only one puts ",qAO,";
// nothing else of the line changes, a third-party packet's inner one included.
TEST(GateRules, TwoWayIgateGatesWithQAR) {
  // The expected line holds only the start of the result, up to the q construct; the check below
  // adds the igate's call and the ':'.
  struct Case {
    std::string raw;
    std::string line;
  } cases[] = {
      {"W1AW>APRS,WIDE1-1*:!4237.14N/07120.83W-", "W1AW>APRS,WIDE1-1*,qAR,"},
      {"K1ABC>APRS:}W1AW>APRS,K1ABC*:>inner", "W1AW>APRS,K1ABC*,qAR,"},
  };
  for (const Case& c : cases) {
    std::string line;
    ASSERT_EQ(GateVerdict::kGated, GatePacket(c.raw.data(), c.raw.size(), kIgate, &line, true));
    // The position must be 0, not just any match: an outer "K1ABC>APRS:}" left in front of the
    // inner packet would fail here.
    EXPECT_EQ(0u, line.find(c.line + kIgate + ":")) << line;
    std::string receiveOnly;
    GatePacket(c.raw.data(), c.raw.size(), kIgate, &receiveOnly);
    EXPECT_NE(std::string::npos, receiveOnly.find(",qAO,")) << receiveOnly;
  }
}
