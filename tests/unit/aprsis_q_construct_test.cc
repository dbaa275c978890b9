// The q construct of lines from APRS-IS client sessions and from datagrams.
#include <gtest/gtest.h>

#include <string>

#include "aprsis/aprsis.h"

using namespace std::string_literals;

namespace {

// Lines go through the q construct rules for client sessions and for datagrams, and each result is
// checked as a verdict together with the rewritten line. Both tests share this row type; the
// client test wraps it to add the session's login and whether it is verified. The rules change
// only the header, up to the first colon, while the information after it must come out byte for
// byte, so lines are kept as std::string, which can hold zero bytes.
struct Case {
  std::string line;
  QVerdict verdict;
  std::string relayed;  // the line to relay; "" unless passed
};

}  // namespace

TEST(QConstruct, ClientLines) {
  const QVerdict passed = QVerdict::kPassed;
  // A line is the client's own when its source equals the login, SSID included and case ignored;
  // its path then becomes "TCPIP*,qAC,T2TEST", unless it already has a complete qAC. For another
  // source, qAR and qAr become qAo, qAC and qAS become qAO, and a path ending in "CALL,I" becomes
  // "qAo,CALL". With neither, "qAO" and the login are added. So "N0CALL-1" sent by login N0CALL
  // gets "qAO,N0CALL".
  struct ClientCase {
    const char* login;
    // The order of the checks shows in the FALSE rows: a line that is no packet gives kNoPacket
    // even when unverified, and an unverified packet gives kUnverified even when its q construct
    // is bad.
    BOOL verified;
    Case c;
  } cases[] = {
      // The client's own lines.
      {"N0CALL",
       TRUE,
       {"N0CALL>APRS,WIDE1-1:!data", passed, "N0CALL>APRS,TCPIP*,qAC,T2TEST:!data"}},
      {"N0CALL", TRUE, {"N0CALL>APRS:>status", passed, "N0CALL>APRS,TCPIP*,qAC,T2TEST:>status"}},
      {"N0CALL", TRUE, {"n0call>APRS,WIDE1-1:x", passed, "n0call>APRS,TCPIP*,qAC,T2TEST:x"}},
      {"N0CALL",
       TRUE,
       {"N0CALL>APRS,WIDE1-1:a\0\xff:b,c>\x80"s, passed,
        "N0CALL>APRS,TCPIP*,qAC,T2TEST:a\0\xff:b,c>\x80"s}},
      {"N0CALL",
       TRUE,
       {"N0CALL>APRS,TCPIP*,qAC,T2TEST2:x", passed, "N0CALL>APRS,TCPIP*,qAC,T2TEST2:x"}},
      {"N0CALL", TRUE, {"N0CALL-1>APRS:x", passed, "N0CALL-1>APRS,qAO,N0CALL:x"}},
      // Lines gated for others.
      {"N0CALL-10",
       TRUE,
       {"K1ABC>APRS,WIDE2-1*,qAR,N0CALL-10:x", passed, "K1ABC>APRS,WIDE2-1*,qAo,N0CALL-10:x"}},
      {"N0CALL-10",
       TRUE,
       {"K1ABC>APRS,TCPIP*,qAC,OTHER:x", passed, "K1ABC>APRS,TCPIP*,qAO,OTHER:x"}},
      {"N0CALL-10",
       TRUE,
       {"K1ABC>APRS,TCPIP*,qAS,OTHER:x", passed, "K1ABC>APRS,TCPIP*,qAO,OTHER:x"}},
      {"N0CALL-10", TRUE, {"K1ABC>APRS,qAr,OTHER,X:x", passed, "K1ABC>APRS,qAo,OTHER,X:x"}},
      {"N0CALL-10", TRUE, {"K1ABC>APRS,qAU,OTHER:x", passed, "K1ABC>APRS,qAU,OTHER:x"}},
      {"N0CALL-10", TRUE, {"K1ABC>APRS,qAX,OTHER:x", passed, "K1ABC>APRS,qAX,OTHER:x"}},
      {"N0CALL-10", TRUE, {"K1ABC>APRS,qAO,OTHER:x", passed, "K1ABC>APRS,qAO,OTHER:x"}},
      {"N0CALL-10", TRUE, {"K1ABC>APRS,qAo,OTHER:x", passed, "K1ABC>APRS,qAo,OTHER:x"}},
      {"N0CALL-10",
       TRUE,
       {"K1ABC>APRS,qARX,qAR,N0CALL-10:x", passed, "K1ABC>APRS,qARX,qAo,N0CALL-10:x"}},
      {"N0CALL-10",
       TRUE,
       {"K1ABC>APRS,WIDE1-1,N0CALL-10,I:x", passed, "K1ABC>APRS,WIDE1-1,qAo,N0CALL-10:x"}},
      {"N0CALL-10", TRUE, {"K1ABC>APRS,OTHER,I:x", passed, "K1ABC>APRS,qAo,OTHER:x"}},
      {"N0CALL-10", TRUE, {"K1ABC>APRS,I:x", passed, "K1ABC>APRS,I,qAO,N0CALL-10:x"}},
      {"N0CALL-10", TRUE, {"K1ABC>APRS,WIDE1-1*:x", passed, "K1ABC>APRS,WIDE1-1*,qAO,N0CALL-10:x"}},
      {"N0CALL-10", TRUE, {"K1ABC>APRS:x", passed, "K1ABC>APRS,qAO,N0CALL-10:x"}},
      {"N0CALL-10",
       TRUE,
       {"K1ABC>APRS,X:qAR,T2TEST", passed, "K1ABC>APRS,X,qAO,N0CALL-10:qAR,T2TEST"}},
      {"N0CALL-10",
       TRUE,
       {"K1ABC>APRS,qAR,N0CALL-10:\0\xfe\r"s, passed, "K1ABC>APRS,qAo,N0CALL-10:\0\xfe\r"s}},
      // Bad q constructs and loops; the server's name before the q construct or with a "*" is
      // no loop.
      {"N0CALL-10", TRUE, {"K1ABC>APRS,qAR:x", QVerdict::kBadQ, ""}},
      {"N0CALL", TRUE, {"N0CALL>APRS,qAC:x", QVerdict::kBadQ, ""}},
      {"N0CALL-10", TRUE, {"K1ABC>APRS,qAR,t2test:x", QVerdict::kLoop, ""}},
      {"N0CALL-10", TRUE, {"K1ABC>APRS,qAR,X,T2TEST:x", QVerdict::kLoop, ""}},
      {"N0CALL", TRUE, {"N0CALL>APRS,qAC,T2TEST:x", QVerdict::kLoop, ""}},
      {"N0CALL-10", TRUE, {"K1ABC>APRS,qAR,T2TEST*:x", passed, "K1ABC>APRS,qAo,T2TEST*:x"}},
      {"N0CALL-10", TRUE, {"K1ABC>APRS,T2TEST,qAR,X:x", passed, "K1ABC>APRS,T2TEST,qAo,X:x"}},
      // Not packets, and unverified sessions.
      {"N0CALL", TRUE, {"no colon here", QVerdict::kNoPacket, ""}},
      {"N0CALL", TRUE, {"N0CALL:x>APRS", QVerdict::kNoPacket, ""}},
      {"N0CALL", TRUE, {">APRS:x", QVerdict::kNoPacket, ""}},
      {"N0CALL", TRUE, {"", QVerdict::kNoPacket, ""}},
      {"N0CALL", FALSE, {"no colon here", QVerdict::kNoPacket, ""}},
      {"N0CALL", FALSE, {"N0CALL>APRS:x", QVerdict::kUnverified, ""}},
      {"N0CALL", FALSE, {"K1ABC>APRS,qAR:x", QVerdict::kUnverified, ""}},
  };
  std::string out = "left over";  // one buffer for every call, as a session keeps it
  for (const ClientCase& cc : cases) {
    const Case& c = cc.c;
    // The length goes along because some lines hold zero bytes, where strlen would stop.
    QVerdict v =
        QConstructClientLine(c.line.data(), c.line.size(), cc.login, cc.verified, "T2TEST", &out);
    // Comparing the names rather than the enum values makes a failure readable.
    EXPECT_STREQ(QVerdictName(c.verdict), QVerdictName(v)) << c.line;
    // For a refused line the expected text is "", so the call must also clear what the previous
    // row left in the buffer.
    EXPECT_EQ(c.relayed, out) << c.line;
  }
}

TEST(QConstruct, Datagrams) {
  const QVerdict passed = QVerdict::kPassed;
  // The path is cut at the q construct, a "TCPIP*" then at its end is dropped, and "TCPIP*,qAU"
  // and the server are added. "TCPIP*,qAC,X" therefore ends with a single "TCPIP*", while in
  // "TCPIP*,X" the first one is not at the end and stays. A bare "qAR" is no fault here, since it
  // is cut away anyway.
  const Case cases[] = {
      {"K1ABC>APRS,WIDE1-1:x", passed, "K1ABC>APRS,WIDE1-1,TCPIP*,qAU,T2TEST:x"},
      {"K1ABC>APRS,TCPIP*,qAC,X:x", passed, "K1ABC>APRS,TCPIP*,qAU,T2TEST:x"},
      {"K1ABC>APRS:x", passed, "K1ABC>APRS,TCPIP*,qAU,T2TEST:x"},
      {"K1ABC>APRS,WIDE1-1,qAR,X,Y:x", passed, "K1ABC>APRS,WIDE1-1,TCPIP*,qAU,T2TEST:x"},
      {"K1ABC>APRS,qAR:x", passed, "K1ABC>APRS,TCPIP*,qAU,T2TEST:x"},
      {"K1ABC>APRS,TCPIP*,X:x", passed, "K1ABC>APRS,TCPIP*,X,TCPIP*,qAU,T2TEST:x"},
      {"K1ABC>APRS,X:a\0\xff:qAR,b"s, passed, "K1ABC>APRS,X,TCPIP*,qAU,T2TEST:a\0\xff:qAR,b"s},
      {"K1ABC>APRS,TCPIP*:", passed, "K1ABC>APRS,TCPIP*,qAU,T2TEST:"},
      {"nothing", QVerdict::kNoPacket, ""},
      {">APRS:x", QVerdict::kNoPacket, ""},
      {"K1ABC:>", QVerdict::kNoPacket, ""},
  };
  std::string out = "left over";
  for (const Case& c : cases) {
    // No login or verified flag is passed: a datagram belongs to no session, so these rows expect
    // just kPassed or kNoPacket.
    QVerdict v = QConstructDatagram(c.line.data(), c.line.size(), "T2TEST", &out);
    EXPECT_STREQ(QVerdictName(c.verdict), QVerdictName(v)) << c.line;
    // The buffer starts out filled, so the first row already shows that the old text is replaced
    // and not added to.
    EXPECT_EQ(c.relayed, out) << c.line;
  }
}
