// Unit tests of the rule that decides whether a lost serial link is opened again by its path:
// never a /dev/pts path, a link to a pseudo-terminal only once it was made anew, a real serial
// device always; the rule as a table and on real links to a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tnc/tnc_internal.h"

namespace {

TEST(TncReopen, RuleByPathKindAndTarget) {
  struct Case {
    const char* path;
    bool isLink;
    const char* target;
    bool renewed;
    TerminalReopen want;
  } cases[] = {
      {"/dev/pts/3", false, "", false, TerminalReopen::kNever},
      {"/dev/pts/3", false, "", true, TerminalReopen::kNever},
      {"/tmp/kisstnc", true, "/dev/pts/3", false, TerminalReopen::kWait},
      {"/tmp/kisstnc", true, "/dev/pts/3", true, TerminalReopen::kOpen},
      {"/tmp/kisstnc", true, "", false, TerminalReopen::kOpen},  // names nothing: open fails
      {"/dev/ttyUSB0", false, "", false, TerminalReopen::kOpen},
      {"/dev/serial/by-id/usb-FTDI-if00-port0", true, "/dev/ttyUSB0", false, TerminalReopen::kOpen},
      {"/dev/ttyS1", false, "", false, TerminalReopen::kOpen},
      {"/dev/ptsx", false, "", false, TerminalReopen::kOpen},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, TerminalReopenRule(c.path, c.isLink, c.target, c.renewed))
        << c.path << " -> " << c.target << (c.renewed ? " (renewed)" : "");
  }
}

// A link in a fresh directory to a fresh pseudo-terminal, as socat and a software TNC make.
TEST(TncReopen, LinkToATerminalIsOpenedAgainOnlyOnceItWasMadeAnew) {
  char dir[] = "/tmp/vantorel-reopen-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  std::string pts = ptsname(master);
  std::string link = std::string(dir) + "/kisstnc";
  std::string fresh = link + ".new";
  ASSERT_EQ(0, symlink(pts.c_str(), link.c_str()));

  RememberOpenedPath(link.c_str());
  EXPECT_EQ(TerminalReopen::kWait, ReopenRuleNow(link.c_str()));
  // The same target, but a link made anew after the loss: its maker has the terminal again.
  ASSERT_EQ(0, symlink(pts.c_str(), fresh.c_str()));
  ASSERT_EQ(0, rename(fresh.c_str(), link.c_str()));
  EXPECT_EQ(TerminalReopen::kOpen, ReopenRuleNow(link.c_str()));
  RememberOpenedPath(link.c_str());
  EXPECT_EQ(TerminalReopen::kWait, ReopenRuleNow(link.c_str()));

  // The terminal's own path never; a link that is gone is tried (the open says why it fails).
  RememberOpenedPath(pts.c_str());
  EXPECT_EQ(TerminalReopen::kNever, ReopenRuleNow(pts.c_str()));
  unlink(link.c_str());
  EXPECT_EQ(TerminalReopen::kOpen, ReopenRuleNow(link.c_str()));
  // A path that is no link and not under /dev/pts (a serial device by its own name).
  RememberOpenedPath("/dev/null");
  EXPECT_EQ(TerminalReopen::kOpen, ReopenRuleNow("/dev/null"));

  close(master);
  rmdir(dir);
}

}  // namespace
