// Unit tests of the serial device layer on a pseudo-terminal: set-up, reads with their
// time limit, hang-up, writes with their time limit, and a close that is safe while another
// thread reads or writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/serial.h"

namespace {

// A pseudo-terminal: the test holds the master, the layer opens the slave by its path.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(0, grantpt(master_));
    EXPECT_EQ(0, unlockpt(master_));
    path_ = ptsname(master_);
  }
  ~Pty() { CloseMaster(); }
  int master() const { return master_; }
  const char* path() const { return path_.c_str(); }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  // Bytes the slave side wrote, waiting up to ms for the first of them.
  std::string Read(int ms) {
    std::string got;
    struct pollfd p = {master_, POLLIN, 0};
    while (poll(&p, 1, got.empty() ? ms : 50) > 0 && (p.revents & POLLIN)) {
      char buf[256];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, n);
    }
    return got;
  }

 private:
  int master_ = -1;
  std::string path_;
};

TEST(Serial, OpenFailsWithErrnoAndSetUpRefusesNonTerminals) {
  HFILE h = 77;
  EXPECT_EQ(static_cast<APIRET>(ENOENT), SerialOpen("/dev/no-such-tnc", &h));
  EXPECT_EQ(77, h);
  ASSERT_EQ(0u, SerialOpen("/dev/null", &h));
  EXPECT_EQ(static_cast<APIRET>(ENOTTY), SerialSetBitRate(h, 9600));
  EXPECT_EQ(static_cast<APIRET>(ENOTTY), SerialSetLineControl(h, 8, 0, 0, 0));
  EXPECT_EQ(0u, SerialClose(h));
}

TEST(Serial, SetsRawNineSixHundredEightNOne) {
  Pty pty;
  HFILE h;
  ASSERT_EQ(0u, SerialOpen(pty.path(), &h));
  EXPECT_EQ(static_cast<APIRET>(EINVAL), SerialSetBitRate(h, 9601));
  EXPECT_EQ(static_cast<APIRET>(EINVAL), SerialSetLineControl(h, 9, 0, 0, 0));
  EXPECT_EQ(static_cast<APIRET>(EINVAL), SerialSetLineControl(h, 8, 5, 0, 0));
  EXPECT_EQ(static_cast<APIRET>(EINVAL), SerialSetLineControl(h, 8, 0, 1, 0));
  EXPECT_EQ(0u, SerialSetBitRate(h, 9600));
  EXPECT_EQ(0u, SerialSetLineControl(h, 8, 0, 0, 0));
  uint16_t comError = 99;
  SerialSetModemControl(h, 0x03, 0x00, &comError);  // a pseudo-terminal has no such lines
  EXPECT_EQ(0, comError);

  struct termios t;  // the master reports the slave's settings
  ASSERT_EQ(0, tcgetattr(pty.master(), &t));
  EXPECT_EQ(B9600, cfgetospeed(&t));
  EXPECT_EQ(B9600, cfgetispeed(&t));
  EXPECT_EQ(static_cast<tcflag_t>(CS8), t.c_cflag & CSIZE);
  EXPECT_EQ(0u, t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
  EXPECT_EQ(static_cast<tcflag_t>(CLOCAL | CREAD), t.c_cflag & (CLOCAL | CREAD));
  EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_EQ(0u, t.c_iflag & (ICRNL | INLCR | IXON | ISTRIP));
  EXPECT_EQ(0u, t.c_oflag & OPOST);

  // Raw both ways: CR and high bytes arrive untouched.
  const std::string in = "AB\r\n\x8d";
  ASSERT_EQ(static_cast<ssize_t>(in.size()), write(pty.master(), in.data(), in.size()));
  char buf[16];
  ULONG got = 0;
  ASSERT_EQ(0u, SerialRead(h, buf, sizeof buf, &got, 1000));
  EXPECT_EQ(in, std::string(buf, got));
  ULONG written = 0;
  EXPECT_EQ(0u, SerialWrite(h, "\x03MONITOR ON\r", 12, &written, 1000));
  EXPECT_EQ(12u, written);
  EXPECT_EQ("\x03MONITOR ON\r", pty.Read(1000));
  EXPECT_EQ(0u, SerialWrite(h, "", 0, &written, 1000));
  EXPECT_EQ(0u, SerialClose(h));
}

TEST(Serial, ReadWithoutDataReportsNoByteAfterItsTimeLimit) {
  Pty pty;
  HFILE h;
  ASSERT_EQ(0u, SerialOpen(pty.path(), &h));
  ASSERT_EQ(0u, SerialSetLineControl(h, 8, 0, 0, 0));
  char c;
  ULONG got = 1;
  int64_t start = MonotonicMs();
  EXPECT_EQ(0u, SerialRead(h, &c, 1, &got, 100));
  EXPECT_GE(MonotonicMs() - start, 90);
  EXPECT_EQ(0u, got);
  SerialClose(h);
}

TEST(Serial, HangUpIsAFailedReadEveryTime) {
  Pty pty;
  HFILE h;
  ASSERT_EQ(0u, SerialOpen(pty.path(), &h));
  ASSERT_EQ(0u, SerialSetLineControl(h, 8, 0, 0, 0));
  pty.CloseMaster();
  for (int n = 0; n < 3; ++n) {
    char c;
    ULONG got = 1;
    EXPECT_EQ(static_cast<APIRET>(EIO), SerialRead(h, &c, 1, &got, kWaitForever));
    EXPECT_EQ(0u, got);
  }
  EXPECT_EQ(static_cast<APIRET>(EIO), SerialWrite(h, "x", 1, nullptr, kWaitForever));
  EXPECT_EQ(0u, SerialClose(h));
}

TEST(Serial, CloseWakesAWaitingReaderAndTheHandleIsNeverReused) {
  Pty pty;
  HFILE h;
  ASSERT_EQ(0u, SerialOpen(pty.path(), &h));
  ASSERT_EQ(0u, SerialSetLineControl(h, 8, 0, 0, 0));
  std::atomic<bool> entered{false};
  std::atomic<APIRET> readResult{0};
  std::thread reader([&] {
    char c;
    ULONG got;
    entered = true;
    readResult = SerialRead(h, &c, 1, &got, kWaitForever);
  });
  while (!entered) std::this_thread::yield();
  // Wherever the reader is (before or inside its wait), the close makes it return EBADF.
  EXPECT_EQ(0u, SerialClose(h));
  reader.join();
  EXPECT_EQ(static_cast<APIRET>(EBADF), readResult.load());
  EXPECT_EQ(static_cast<APIRET>(EBADF), SerialClose(h));

  // The kernel hands the freed descriptor numbers out again; the old handle reaches none.
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC | O_NONBLOCK));
  EXPECT_EQ(static_cast<APIRET>(EBADF), SerialWrite(h, "stray", 5, nullptr, kWaitForever));
  char buf[8];
  EXPECT_EQ(-1, read(fds[0], buf, sizeof buf));
  close(fds[0]);
  close(fds[1]);
  HFILE again;
  ASSERT_EQ(0u, SerialOpen(pty.path(), &again));
  EXPECT_NE(h, again);
  EXPECT_EQ(static_cast<APIRET>(EBADF), SerialSetBitRate(h, 9600));
  EXPECT_EQ(0u, SerialSetBitRate(again, 9600));
  SerialClose(again);
}

TEST(Serial, AWriteToADeviceThatStopsReadingEndsAtItsTimeLimit) {
  Pty pty;
  HFILE h;
  ASSERT_EQ(0u, SerialOpen(pty.path(), &h));
  ASSERT_EQ(0u, SerialSetLineControl(h, 8, 0, 0, 0));
  // Far more than any pseudo-terminal buffers, and nobody reads the master.
  const std::string big(1 << 20, 'k');
  ULONG written = 0;
  int64_t start = MonotonicMs();
  EXPECT_EQ(static_cast<APIRET>(ETIMEDOUT),
            SerialWrite(h, big.data(), static_cast<ULONG>(big.size()), &written, 300));
  EXPECT_GE(MonotonicMs() - start, 290);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  // What was counted went out, and nothing more.
  std::string got;
  for (std::string piece; !(piece = pty.Read(200)).empty();) got += piece;
  EXPECT_EQ(written, got.size());

  // Without a time limit the write waits for room until the handle is closed.
  std::atomic<bool> entered{false};
  std::atomic<APIRET> writeResult{0};
  std::thread writer([&] {
    entered = true;
    writeResult = SerialWrite(h, big.data(), static_cast<ULONG>(big.size()), nullptr, kWaitForever);
  });
  while (!entered) std::this_thread::yield();
  EXPECT_EQ(0u, SerialClose(h));
  writer.join();
  EXPECT_EQ(static_cast<APIRET>(EBADF), writeResult.load());
}

}  // namespace
