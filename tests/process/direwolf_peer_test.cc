// Self-check of the KISS test peer, without the server: raw KISS clients on Direwolf's TCP port
// and on its pseudo-terminal receive one frame for each packet fed, with the packet's
// addresses and information field, in order, and nothing else.
#include "direwolf_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace {

constexpr unsigned char kFend = 0xC0;
constexpr unsigned char kFesc = 0xDB;
constexpr unsigned char kTfend = 0xDC;
constexpr unsigned char kTfesc = 0xDD;
constexpr size_t kAddressBytes = 7;
constexpr int kFramesTimeoutMs = 30000;

// Varied APRS packets: positions, a message and its ack, an object, an item, weather,
// telemetry, Mic-E, UTF-8 text, a byte that KISS must escape, SSIDs up to 15, and paths
// without a used digipeater, with one, with two used (both marked here; Direwolf marks only
// the last) and with eight digipeaters.
const std::vector<std::string> kPackets = SamplePackets();

struct Frame {
  std::string bytes;  // the frame between its FENDs, unescaped: type byte, then AX.25
  int64_t atMs;       // when it had arrived
};

// Splits what a KISS client receives on fd into frames, across reads.
class KissReader {
 public:
  explicit KissReader(int fd) : fd_(fd) {}
  // Reads until frames() holds count frames, the far end closes (count 0: read until then) or
  // timeoutMs has passed. A pseudo-terminal whose far end has closed reports EIO: that ends
  // the read too.
  void Read(size_t count, int timeoutMs) {
    int64_t end = NowMs() + timeoutMs;
    while (count == 0 || frames_.size() < count) {
      int64_t left = end - NowMs();
      if (left <= 0) return;
      struct pollfd p = {fd_, POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return;
      unsigned char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) Take(buf[i]);
    }
  }
  const std::vector<Frame>& frames() const { return frames_; }

 private:
  void Take(unsigned char c) {
    if (c == kFend) {
      if (in_frame_ && !frame_.empty()) frames_.push_back({frame_, NowMs()});
      frame_.clear();
      in_frame_ = true;
      escaped_ = false;
    } else if (!in_frame_) {
      ADD_FAILURE() << "byte 0x" << std::hex << int{c} << " outside a KISS frame";
    } else if (escaped_) {
      frame_ += static_cast<char>(c == kTfend ? kFend : c == kTfesc ? kFesc : c);
      escaped_ = false;
    } else if (c == kFesc) {
      escaped_ = true;
    } else {
      frame_ += static_cast<char>(c);
    }
  }

  int fd_;
  std::vector<Frame> frames_;
  std::string frame_;
  bool in_frame_ = false;
  bool escaped_ = false;
};

// "CALL-SSID" of an AX.25 address field; *used is its H bit.
std::string AddressText(const std::string& a, bool* used) {
  std::string call;
  for (size_t i = 0; i < kAddressBytes - 1; ++i) {
    char c = static_cast<char>(static_cast<unsigned char>(a[i]) >> 1);
    if (c != ' ') call += c;
  }
  int ssid = (static_cast<unsigned char>(a[6]) >> 1) & 0x0F;
  if (ssid != 0) {
    call += '-';
    call += std::to_string(ssid);
  }
  *used = (static_cast<unsigned char>(a[6]) & 0x80) != 0;
  return call;
}

// The monitor text of a KISS data frame on port 0 carrying an AX.25 UI frame with no layer 3:
// "SRC>DST,DIGI,...:info" with '*' after the last used digipeater; or a text that says what
// is wrong with the frame.
std::string FrameText(const std::string& f) {
  if (f.empty() || f[0] != 0) return "not a data frame on port 0: " + Printable(f);
  std::vector<std::string> calls;
  int lastUsed = -1;
  size_t at = 1;
  for (;;) {
    if (at + kAddressBytes > f.size()) return "addresses without an end: " + Printable(f);
    bool used = false;
    calls.push_back(AddressText(f.substr(at, kAddressBytes), &used));
    if (calls.size() > 2 && used) lastUsed = static_cast<int>(calls.size()) - 1;
    bool last = (static_cast<unsigned char>(f[at + 6]) & 1) != 0;
    at += kAddressBytes;
    if (last) break;
  }
  if (calls.size() < 2 || at + 2 > f.size() || f[at] != 0x03 || f[at + 1] != '\xF0') {
    return "not a UI frame without layer 3: " + Printable(f);
  }
  std::string text = calls[1] + ">" + calls[0];
  for (size_t i = 2; i < calls.size(); ++i) {
    text += "," + calls[i] + (static_cast<int>(i) == lastUsed ? "*" : "");
  }
  return text + ":" + f.substr(at + 2);
}

// Feeds the peer's packets to fd's client and checks that it receives one frame for each, in
// order, paced like the audio, and no other frame up to the end of direwolf.
void ExpectEveryPacket(DirewolfPeer& peer, int fd) {
  const std::vector<std::string> expected = peer.ExpectedLines();
  KissReader reader(fd);
  int64_t fedAt = NowMs();
  peer.Feed();
  reader.Read(expected.size(), kFramesTimeoutMs);
  ASSERT_EQ(reader.frames().size(), expected.size()) << "direwolf's output:\n" << peer.Output();
  EXPECT_EQ(peer.Finish(), 0) << peer.Output();
  reader.Read(0, kFramesTimeoutMs);
  const std::vector<Frame>& frames = reader.frames();
  ASSERT_EQ(frames.size(), expected.size()) << "frames after the packets";
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(FrameText(frames[i].bytes), expected[i]) << "frame " << i;
    EXPECT_NE(peer.Output().find(expected[i] + "\n"), std::string::npos) << expected[i];
  }
  // The last frame cannot come before its audio was fed, paced: the frames did not come at once.
  const size_t last = expected.size() - 1;
  EXPECT_GE(frames[last].atMs - fedAt,
            peer.PacketEndMs(last) * 100 / peer.options().speedPercent / 2);
}

TEST(DirewolfPeer, KissTcpClientGetsEveryPacketInOrder) {
  DirewolfPeer peer(kPackets);
  ASSERT_TRUE(peer.Start());
  int fd = ConnectClient(peer.kissPort());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(peer.WaitKissClients(1, 10000)) << peer.Output();
  ExpectEveryPacket(peer, fd);
  close(fd);
}

TEST(DirewolfPeer, KissPtyGetsEveryPacketInOrder) {
  DirewolfOptions options;
  options.pty = true;
  DirewolfPeer peer(kPackets, options);
  ASSERT_TRUE(peer.Start());
  EXPECT_EQ(peer.ptyPath().rfind("/dev/pts/", 0), 0u) << peer.ptyPath();
  int fd = open(kKissTncLink, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << kKissTncLink << ": " << strerror(errno);
  struct termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  ExpectEveryPacket(peer, fd);
  close(fd);
}

// Direwolf gives each decoded frame to every KISS client, transmits what a client sends (it
// prints it as sent on channel 0) and gives that back to no client.
TEST(DirewolfPeer, EveryClientGetsEachFrameAndNoneIsEchoed) {
  DirewolfPeer peer({kPackets[0], kPackets[1]});
  ASSERT_TRUE(peer.Start());
  int a = ConnectClient(peer.kissPort());
  int b = ConnectClient(peer.kissPort());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(peer.WaitKissClients(2, 10000)) << peer.Output();
  auto address = [](const std::string& call, int ssid, bool last) {
    std::string field;
    for (size_t i = 0; i < kAddressBytes - 1; ++i) {
      field += static_cast<char>((i < call.size() ? call[i] : ' ') << 1);
    }
    return field + static_cast<char>(0x60 | ssid << 1 | (last ? 1 : 0));
  };
  std::string frame = std::string(1, '\0') + address("APRS", 0, false) +
                      address("N0CALL", 5, true) + "\x03\xF0" + ">from a client";
  SendAll(a, std::string(1, static_cast<char>(kFend)) + frame +
                 std::string(1, static_cast<char>(kFend)));
  ASSERT_TRUE(peer.WaitTransmitted("N0CALL-5>APRS:>from a client", 10000)) << peer.Output();

  peer.Feed();
  KissReader atA(a), atB(b);
  atA.Read(2, kFramesTimeoutMs);
  atB.Read(2, kFramesTimeoutMs);
  EXPECT_EQ(peer.Finish(), 0) << peer.Output();
  for (KissReader* reader : {&atA, &atB}) {
    reader->Read(0, kFramesTimeoutMs);
    const std::vector<Frame>& got = reader->frames();
    ASSERT_EQ(got.size(), 2u) << peer.Output();
    EXPECT_EQ(FrameText(got[0].bytes), DirewolfLine(kPackets[0]));
    EXPECT_EQ(FrameText(got[1].bytes), DirewolfLine(kPackets[1]));
  }
  close(a);
  close(b);
}

}  // namespace
