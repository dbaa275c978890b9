// Unit tests of the AX.25 codec: frames and the TNC2 lines they give or the reason they are
// dropped, lines and the frames they give or the reason they are refused, and the way back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kiss/kiss.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Neither flag touches the rest of the SSID byte: A() puts 0x60 in it and SSIDs 0 to 15 shifted
// left once, which reach 0x1E at most.
constexpr int kH = 0x80;  // SSID byte: has-been-repeated (C bit on destination and source)
constexpr int kX = 0x01;  // SSID byte: last address

// Joins the parts in order, so a case reads left to right as the bytes on the wire. An empty part
// adds nothing, so Ui("") is just the control and PID bytes.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Goes by the string's length, so NULs survive, but only if the caller built the string with an
// explicit length; from a plain literal it would end at the first NUL.
Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Blanks between the numbers may be of any length, as strtol skips them, so the cases can set
// addresses apart with two spaces.
Bytes Hex(const char* text) {
  Bytes b;
  char* end = nullptr;
  for (const char* p = text; *p != '\0'; p = end) {
    long v = strtol(p, &end, 16);
    // Without a digit strtol leaves end at p; the loop would then stay on the same spot for good.
    if (end == p) break;
    b.push_back(static_cast<uint8_t>(v));
  }
  return b;
}

// The 7 bytes of an address: call (at most 6 characters) shifted and space padded, then the
// SSID byte with the reserved bits set and the given H and X bits.
Bytes A(const std::string& call, int ssid, int bits = 0) {
  Bytes b;
  // Runs over 6 places whatever the length of call: 'N' (0x4E) becomes 0x9C, a missing character
  // becomes 0x40 (a shifted space), and characters past the sixth are left out.
  for (size_t i = 0; i < 6; ++i) {
    b.push_back(static_cast<uint8_t>((i < call.size() ? call[i] : ' ') << 1));
  }
  // The shift binds tighter than |. SSID 7 with kH gives 0x60 | 0x0E | 0x80 = 0xEE, the source's
  // SSID byte in kExampleFrame.
  b.push_back(static_cast<uint8_t>(0x60 | ssid << 1 | bits));
  return b;
}

// Control UI, PID "no layer 3", then the information.
Bytes Ui(const std::string& info) { return Cat({Hex("03 F0"), S(info)}); }

// The example frame of a position report with two digipeaters, as a software TNC sends it.
const char kExampleLine[] = "N0CALL-7>APDW16,WIDE1-1,WIDE2-1:!4237.14N/07120.83W-";
// Spelled out in hex rather than built with A(), so it also holds when A() has an error. The
// destination comes first in the frame but second in the line, and only the last SSID byte, 0x63,
// has the X bit.
const Bytes kExampleFrame =
    Cat({Hex("82 A0 88 AE 62 6C E0  9C 60 86 82 98 98 EE  AE 92 88 8A 62 40 62 "
             "AE 92 88 8A 64 40 63  03 F0"),
         S("!4237.14N/07120.83W-")});

// The source has no X bit here, so digipeaters must follow; a Ui() directly behind it would be
// read as more addresses. The H bits set on both addresses must not give a "*" in the line.
const Bytes kDestSource = Cat({A("APRS", 0, kH), A("N0CALL", 0, kH)});
const Bytes kDestSourceLast = Cat({A("APRS", 0, kH), A("N0CALL", 0, kH | kX)});

// Digipeaters D1 to Dn, each with the SSID bits bits, the last also with lastBits.
Bytes Digis(int n, int bits, int lastBits) {
  // Digis(8, 0, kH | kX) marks only D8 as repeated, while Digis(8, kH, kX) marks all eight. With
  // no kX in lastBits the address field stays open, which the truncation and too-many cases need.
  Bytes b;
  for (int i = 1; i <= n; ++i) {
    std::string call = "D";
    call += std::to_string(i);
    b = Cat({b, A(call, 0, bits | (i == n ? lastBits : 0))});
  }
  return b;
}

// The members after verdict are read only for kOk, so the rows of dropped frames leave them at
// their defaults.
struct DecodeCase {
  const char* name;
  Bytes frame;
  Ax25Verdict verdict;
  std::string line = "";  // kOk: the line expected
  // True where a CR or LF ends the information before the end of the frame.
  bool cut = false;
  long nulInInfo = -1;  // where the first NUL of the information is, -1 for none
};

// GoogleTest finds this by argument type and shows the case name in its messages instead of a dump
// of the object's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Names become test names, so they must be unique and hold only letters, digits and underscores.
// Strings with NULs carry their length: in InfoKeepsNulUtf8AndEveryByte, 11 bytes of information
// after the 12 of "N0CALL>APRS:" make 23. In ReservedBitsClearAreAccepted the source's 0x0F is
// SSID 7 shifted left, plus the X bit. The last row is one byte longer than kAx25MaxFrame.
const DecodeCase kDecodeCases[] = {
    {"ExampleFrame", kExampleFrame, Ax25Verdict::kOk, kExampleLine, false, -1},
    {"Ssid0And15NoDigis", Cat({A("APRS", 0), A("N0CALL", 15, kX), Ui(">hi")}), Ax25Verdict::kOk,
     "N0CALL-15>APRS:>hi", false, -1},
    {"ReservedBitsClearAreAccepted",
     Cat({Hex("82 A0 A4 A6 40 40 00  9C 60 86 82 98 98 0F"), Ui("x")}), Ax25Verdict::kOk,
     "N0CALL-7>APRS:x", false, -1},
    {"HBitOnOneDigi", Cat({kDestSource, A("WIDE1", 1, kH), A("WIDE2", 2, kX), Ui("x")}),
     Ax25Verdict::kOk, "N0CALL>APRS,WIDE1-1*,WIDE2-2:x", false, -1},
    {"HBitOnTwoDigisStarOnlyOnTheLast",
     Cat({kDestSource, A("WIDE1", 0, kH), A("WIDE2", 2, kH | kX), Ui("x")}), Ax25Verdict::kOk,
     "N0CALL>APRS,WIDE1,WIDE2-2*:x", false, -1},
    {"HBitOnTheSecondOnly",
     Cat({kDestSource, A("WIDE1", 1), A("RELAY", 0, kH), A("WIDE2", 2, kX), Ui("x")}),
     Ax25Verdict::kOk, "N0CALL>APRS,WIDE1-1,RELAY*,WIDE2-2:x", false, -1},
    {"EightDigis", Cat({kDestSource, Digis(8, 0, kH | kX), Ui("x")}), Ax25Verdict::kOk,
     "N0CALL>APRS,D1,D2,D3,D4,D5,D6,D7,D8*:x", false, -1},
    {"InfoCutAtCr", Cat({kDestSourceLast, Ui("abc\rdef")}), Ax25Verdict::kOk, "N0CALL>APRS:abc",
     true, -1},
    {"InfoCutAtLf", Cat({kDestSourceLast, Ui("abc\ndef\r")}), Ax25Verdict::kOk, "N0CALL>APRS:abc",
     true, -1},
    {"InfoKeepsNulUtf8AndEveryByte",
     Cat({kDestSourceLast, Ui(std::string("a\0b\0\xC3\xA9\xFF\xC0:>*", 11))}), Ax25Verdict::kOk,
     std::string("N0CALL>APRS:a\0b\0\xC3\xA9\xFF\xC0:>*", 23), false, 1},
    {"NulAfterTheCutIsNotReported", Cat({kDestSourceLast, Ui(std::string("ab\r\0", 4))}),
     Ax25Verdict::kOk, "N0CALL>APRS:ab", true, -1},
    {"NineDigis", Cat({kDestSource, Digis(9, 0, kX), Ui("x")}), Ax25Verdict::kTooManyDigis},
    {"NoXBitWithinTenAddresses", Cat({kDestSource, Digis(8, 0, 0), Ui("xxxxxxxxxxx")}),
     Ax25Verdict::kTooManyDigis},
    {"AddressFieldWithoutXBitEnds", Cat({kDestSource, Digis(3, 0, 0)}), Ax25Verdict::kTruncated},
    {"CutInsideAnAddress", Cat({kDestSource, Hex("AE 92 88")}), Ax25Verdict::kTruncated},
    {"XBitOnTheDestination", Cat({A("APRS", 0, kX), A("N0CALL", 0, kX), Ui("x")}),
     Ax25Verdict::kTruncated},
    {"NoControl", kDestSourceLast, Ax25Verdict::kTruncated},
    {"NoPid", Cat({kDestSourceLast, Hex("03")}), Ax25Verdict::kTruncated},
    {"NoInfo", Cat({kDestSourceLast, Ui("")}), Ax25Verdict::kNoInfo},
    {"InfoStartsWithLineEnd", Cat({kDestSourceLast, Ui("\r\nabc")}), Ax25Verdict::kNoInfo},
    {"UiWithPollBitIsNotUi", Cat({kDestSourceLast, Hex("13 F0"), S("x")}), Ax25Verdict::kNotUi},
    {"SupervisoryFrameWithoutPid", Cat({kDestSourceLast, Hex("01")}), Ax25Verdict::kNotUi},
    {"OtherPid", Cat({kDestSourceLast, Hex("03 CF"), S("x")}), Ax25Verdict::kNotAprs},
    {"LowerCaseCall", Cat({A("APRS", 0), A("n0call", 0, kX), Ui("x")}), Ax25Verdict::kBadAddress},
    {"PunctuationInCall", Cat({A("AP.RS", 0), A("N0CALL", 0, kX), Ui("x")}),
     Ax25Verdict::kBadAddress},
    {"DashInCall", Cat({A("APRS", 0), A("N0-CAL", 0, kX), Ui("x")}), Ax25Verdict::kBadAddress},
    {"LetterAfterPadding", Cat({A("APRS", 0), A("N0 CAL", 0, kX), Ui("x")}),
     Ax25Verdict::kBadAddress},
    {"EmptyCall", Cat({A("APRS", 0), A("", 0, kX), Ui("x")}), Ax25Verdict::kBadAddress},
    {"LowBitInCallByte", Cat({Hex("82 A0 A4 A7 40 40 60"), A("N0CALL", 0, kX), Ui("x")}),
     Ax25Verdict::kBadAddress},
    {"BadDigiCall", Cat({kDestSource, A("WIDE1", 1), A("wide2", 1, kX), Ui("x")}),
     Ax25Verdict::kBadAddress},
    {"LongerThanTheLongestFrame", Cat({kDestSourceLast, Ui(std::string(kAx25MaxInfo + 1, 'x'))}),
     Ax25Verdict::kTooLong},
};

// Empty, as it only ties the parameter type to the suite name that TEST_P and
// INSTANTIATE_TEST_SUITE_P must share.
class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, LineOrReason) {
  const DecodeCase& c = GetParam();
  Tnc2Line line;
  // The message decodes the frame a second time to name the verdict received; its operands are
  // evaluated only when the comparison fails.
  ASSERT_EQ(c.verdict, DecodeAx25(c.frame.data(), c.frame.size(), &line))
      << Ax25VerdictName(DecodeAx25(c.frame.data(), c.frame.size(), &line));
  if (c.verdict != Ax25Verdict::kOk) return;
  // Built from pointer and length, since the information may hold NULs that would end a C string
  // early.
  EXPECT_EQ(c.line, std::string(line.text, line.length));
  // The terminator lies behind the text and is not part of length.
  EXPECT_EQ('\0', line.text[line.length]);
  // The first ':' ends the header, even when the information holds another one. For
  // "N0CALL>APRS:>hi" it is at 11, so infoAt is 12.
  EXPECT_EQ(c.line.find(':') + 1, line.infoAt);
  EXPECT_EQ(c.cut, line.cut);
  // nulInInfo counts from the start of the information, nulAt from the start of the line: 12 + 1 =
  // 13 for "a\0b...". Without a NUL, nulAt is the line's length.
  EXPECT_EQ(c.nulInInfo < 0 ? line.length : line.infoAt + c.nulInInfo, line.nulAt);
}

INSTANTIATE_TEST_SUITE_P(Ax25, Decode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The longest header (8 digipeaters, every call 6 characters and SSID 15, a "*") and the longest
// information (no digipeater) each fill a frame of the longest length, and the line fits.
TEST(Ax25, LongestLinesFit) {
  Bytes header;
  // Ten addresses make 70 bytes. All have the H bit, yet the text gets a single "*", after the
  // last digipeater.
  for (int i = 0; i < 10; ++i) header = Cat({header, A("CALLSG", 15, i == 9 ? kH | kX : kH)});
  std::string headerText = "CALLSG-15>CALLSG-15";
  for (int i = 0; i < 8; ++i) headerText += ",CALLSG-15";
  headerText += "*:";
  // 19 characters for source and destination, 8 times 10 for the digipeaters and 2 for "*:" make
  // 101.
  ASSERT_EQ(kTnc2MaxHeader, headerText.size());
  // The 2 taken off in the first case is the control and PID bytes. That case gives the longer
  // line: its header text is 31 characters longer than its 70 address bytes, while "N0CALL>APRS:"
  // is shorter than its 14.
  struct {
    Bytes frame;
    std::string line;
  } cases[] = {
      {Cat({header, Ui(std::string(kAx25MaxFrame - header.size() - 2, 'x'))}),
       headerText + std::string(kAx25MaxFrame - header.size() - 2, 'x')},
      {Cat({kDestSourceLast, Ui(std::string(kAx25MaxInfo, 'x'))}),
       "N0CALL>APRS:" + std::string(kAx25MaxInfo, 'x')},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(kAx25MaxFrame, c.frame.size());
    Tnc2Line line;
    ASSERT_EQ(Ax25Verdict::kOk, DecodeAx25(c.frame.data(), c.frame.size(), &line));
    EXPECT_EQ(c.line, std::string(line.text, line.length));
    // Strictly less, to leave room for the terminating NUL.
    EXPECT_LT(line.length, sizeof line.text);
  }
}

// Each name is compared with all before it, so a new verdict needs a name of its own that is not
// "?".
TEST(Ax25, VerdictNamesAreDistinct) {
  std::vector<std::string> names;
  for (int v = 0; v < kAx25Verdicts; ++v) {
    std::string name = Ax25VerdictName(static_cast<Ax25Verdict>(v));
    EXPECT_NE("?", name);
    for (const std::string& n : names) EXPECT_NE(n, name);
    names.push_back(name);
  }
}

// Encodes text into *frame (resized to the frame); false with *reason on a refusal.
bool EncodeLine(const std::string& text, Bytes* frame, const char** reason) {
  // EncodeTnc2 gets no capacity, only a pointer, so the buffer must have room for the longest
  // frame before the call.
  frame->assign(kAx25MaxFrame, 0);
  size_t n = 0;
  *reason = nullptr;
  bool ok = EncodeTnc2(text.data(), text.size(), frame->data(), &n, reason);
  // Cuts off the unused zeros, or everything on a refusal, so that the vector compares equal to an
  // expected frame.
  frame->resize(ok ? n : 0);
  return ok;
}

struct EncodeCase {
  const char* name;
  std::string line;
  Bytes frame;
  std::string back;  // the line the frame decodes to; empty: line itself
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

// A "*" marks its digipeater and all before it as repeated: "A*,B,C*,D" sets the H bit on A, B and
// C, and decodes to "A,B,C*,D". Rows fill back where the text is not kept as written: a surplus
// star, a line end, "-0" (dropped) and "-05" (becomes "-5").
const EncodeCase kEncodeCases[] = {
    {"ExampleFrame", kExampleLine, kExampleFrame, ""},
    {"NoDigis", "N0CALL>APRS:>hi", Cat({kDestSourceLast, Ui(">hi")}), ""},
    {"StarOnTheLastDigi", "N0CALL-7>APRS,WIDE1-1,WIDE2-1*:>hello",
     Cat({A("APRS", 0, kH), A("N0CALL", 7, kH), A("WIDE1", 1, kH), A("WIDE2", 1, kH | kX),
          Ui(">hello")}),
     ""},
    {"StarOnTheFirstDigi", "N0CALL-7>APRS,WIDE1-1*,WIDE2-1:>hello",
     Cat({A("APRS", 0, kH), A("N0CALL", 7, kH), A("WIDE1", 1, kH), A("WIDE2", 1, kX),
          Ui(">hello")}),
     ""},
    {"TwoStarsTheLastCounts", "N0CALL>APRS,A*,B,C*,D:x",
     Cat({kDestSource, A("A", 0, kH), A("B", 0, kH), A("C", 0, kH), A("D", 0, kX), Ui("x")}),
     "N0CALL>APRS,A,B,C*,D:x"},
    {"Ssid15AndEightDigis", "AB1CDE-15>APRS-15,D1,D2,D3,D4,D5,D6,D7,D8*:x",
     Cat({A("APRS", 15, kH), A("AB1CDE", 15, kH), Digis(8, kH, kX), Ui("x")}), ""},
    {"InfoAsGiven", std::string("N0CALL>APRS:a\0\xC3\xA9\xFF\xC0:>*,", 22),
     Cat({kDestSourceLast, Ui(std::string("a\0\xC3\xA9\xFF\xC0:>*,", 10))}), ""},
    {"LineEndLeftOut", "N0CALL>APRS:x\r\n", Cat({kDestSourceLast, Ui("x")}), "N0CALL>APRS:x"},
    {"SsidWithZeros", "N0CALL-0>APRS-05:x",
     Cat({A("APRS", 5, kH), A("N0CALL", 0, kH | kX), Ui("x")}), "N0CALL>APRS-5:x"},
    {"QLikeCallsThatAreNotQConstructs", "N0CALL>APRS,QAR,TCPIPX,TCPX:x",
     Cat({kDestSource, A("QAR", 0), A("TCPIPX", 0), A("TCPX", 0, kX), Ui("x")}), ""},
    {"LongestInformation", "N0CALL>APRS:" + std::string(kAx25MaxInfo, 'x'),
     Cat({kDestSourceLast, Ui(std::string(kAx25MaxInfo, 'x'))}), ""},
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

// Comparing the bytes first shows which direction is wrong; decoding alone could hide an error
// that both directions share.
TEST_P(Encode, FrameAndTheWayBack) {
  const EncodeCase& c = GetParam();
  Bytes frame;
  const char* reason;
  ASSERT_TRUE(EncodeLine(c.line, &frame, &reason)) << reason;
  EXPECT_EQ(c.frame, frame);
  Tnc2Line line;
  ASSERT_EQ(Ax25Verdict::kOk, DecodeAx25(frame.data(), frame.size(), &line));
  EXPECT_EQ(c.back.empty() ? c.line : c.back, std::string(line.text, line.length));
}

INSTANTIATE_TEST_SUITE_P(Ax25, Encode, ::testing::ValuesIn(kEncodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefuseCase {
  std::string line;
  const char* reason;
};

// Cut to 60 characters because the "packet too long" rows hold lines of more than kAx25MaxInfo.
void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.line.substr(0, 60); }

// A '>' counts only before the first ':', hence the reason for "N0CALL:x>APRS". A line end inside
// the information is refused here, whereas the decoder cuts there. In the last row WIDE1-1 takes 7
// bytes of the frame, so kAx25MaxInfo - 6 is one byte too many.
const RefuseCase kRefuseCases[] = {
    {"N0CALL APRS:x", "not a packet: no '>'"},
    {"N0CALL:x>APRS", "not a packet: no '>'"},
    {"N0CALL>APRS", "not a packet: no ':'"},
    {"", "not a packet: no '>'"},
    {">APRS:x", "bad source call"},
    {"n0call>APRS:x", "bad source call"},
    {"N0CALLX>APRS:x", "bad source call"},
    {"N0CALL->APRS:x", "bad source call"},
    {"N0CALL-A>APRS:x", "bad source call"},
    {"N0CALL*>APRS:x", "bad source call"},
    {"N0CALL-16>APRS:x", "SSID out of range (0-15)"},
    {"N0CALL-100>APRS:x", "SSID out of range (0-15)"},
    {"N0CALL>:x", "bad destination call"},
    {"N0CALL>AP.RS:x", "bad destination call"},
    {"N0CALL>APRS*:x", "bad destination call"},
    {"N0CALL>APRS-99:x", "SSID out of range (0-15)"},
    {"N0CALL>APRS,:x", "bad digipeater call"},
    {"N0CALL>APRS,WIDE1-1,,WIDE2-1:x", "bad digipeater call"},
    {"N0CALL>APRS,WIDE1*-1:x", "bad digipeater call"},
    {"N0CALL>APRS,WIDE 1:x", "bad digipeater call"},
    {"N0CALL>APRS,WIDE1-16:x", "SSID out of range (0-15)"},
    {"N0CALL>APRS,D1,D2,D3,D4,D5,D6,D7,D8,D9:x", "more than 8 digipeaters"},
    {"N0CALL>APRS,WIDE1-1,qAR,N1CALL:x", "q construct in the path"},
    {"N0CALL>APRS,qAO:x", "q construct in the path"},
    {"N0CALL>APRS,TCPIP*:x", "TCPIP or TCPXX in the path"},
    {"N0CALL>APRS,TCPIP:x", "TCPIP or TCPXX in the path"},
    {"N0CALL>APRS,WIDE1-1,TCPXX*:x", "TCPIP or TCPXX in the path"},
    {"N0CALL>APRS,TCPXX-1:x", "TCPIP or TCPXX in the path"},
    {"N0CALL>APRS:", "no information"},
    {"N0CALL>APRS:\r\n", "no information"},
    {"N0CALL>APRS:a\rb", "line end inside the information"},
    {"N0CALL>APRS:a\nb", "line end inside the information"},
    {"N0CALL>APRS:" + std::string(kAx25MaxInfo + 1, 'x'), "packet too long"},
    {"N0CALL>APRS,WIDE1-1:" + std::string(kAx25MaxInfo - 6, 'x'), "packet too long"},
};

class Refuse : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(Refuse, WithItsReason) {
  const RefuseCase& c = GetParam();
  Bytes frame;
  const char* reason;
  EXPECT_FALSE(EncodeLine(c.line, &frame, &reason));
  // EncodeLine clears reason before the call, so a non-null value was set by this refusal.
  ASSERT_NE(nullptr, reason);
  EXPECT_STREQ(c.reason, reason);
}

// No name generator, since the lines hold characters that test names can't have; the cases are
// numbered, and a row put in the middle shifts the numbers after it.
INSTANTIATE_TEST_SUITE_P(Ax25, Refuse, ::testing::ValuesIn(kRefuseCases));

// The information ends in 0xC0 and 0xDB, the two bytes KISS has to escape, so the line survives
// only if wrap and deframer agree on the escapes.
TEST(Ax25, LineThroughKissAndBack) {
  const std::string text = "N0CALL-7>APRS,WIDE1-1,WIDE2-1*:>hello \xC0\xDB";
  Bytes frame;
  const char* reason;
  ASSERT_TRUE(EncodeLine(text, &frame, &reason)) << reason;
  Bytes kiss(KissWrapBytes(frame.size()));
  // KissWrap fills the buffer before resize runs, as the argument is evaluated first; resize then
  // trims it to the bytes written.
  kiss.resize(KissWrap(0, frame.data(), frame.size(), kiss.data()));
  KissDeframer d;
  KissFrame f;
  size_t pos = 0;
  ASSERT_TRUE(d.Next(kiss.data(), kiss.size(), &pos, &f));
  EXPECT_EQ(0, f.port);
  Tnc2Line line;
  ASSERT_EQ(Ax25Verdict::kOk, DecodeAx25(f.data, f.length, &line));
  EXPECT_EQ(text, std::string(line.text, line.length));
}

}  // namespace
