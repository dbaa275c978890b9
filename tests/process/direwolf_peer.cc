// The KISS test peer: writes Direwolf's configuration, makes the packets' audio with
// gen_packets, runs direwolf on it and feeds the audio at a chosen pace.
#include "direwolf_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"

namespace {

// The audio that gen_packets makes by default and that direwolf.conf asks for: 16-bit mono.
constexpr int kSampleRate = 44100;
constexpr int kBytesPerSample = 2;
constexpr int kBytesPerSecond = kSampleRate * kBytesPerSample;
// Silence after the last packet, so that direwolf has read all of the last frame while its
// input stays open.
constexpr int kTailMs = 500;
// The feeder writes the audio in pieces of this much audio time.
constexpr int kPieceMs = 20;
// Time limits of the fixture's own steps.
constexpr int kStepTimeoutMs = 20000;
constexpr int kKillTimeoutMs = 5000;
// What direwolf prints once it listens for KISS clients, and where it linked its terminal.
constexpr char kReadyText[] = "Ready to accept KISS TCP client application 0 on port ";
constexpr char kLinkText[] = "Created symlink /tmp/kisstnc -> ";
constexpr char kPortTakenText[] = "already using port";
// What it prints when a KISS client comes and goes, and for each frame it sends on channel 0.
constexpr char kAttachedText[] = "Attached to KISS TCP client application ";
constexpr char kGoneText[] = "has gone away.";
constexpr char kSentText[] = "[0L] ";
// What it prints (with -d o) when it releases the PTT of channel 0 after a transmission.
constexpr char kPttOffText[] = "PTT 0 = 0\n";
// The exit status of a program that SpawnGuarded could not start (not installed).
constexpr int kNotStarted = 127;
// The state of a listening socket in /proc/net/tcp.
constexpr char kListenState[] = "0A";
// Direwolf takes a KISS port from 1024 to 49151 only (another number silently becomes 8001).
// The peers take theirs from below the kernel's range for ephemeral ports, where FreePort()
// and outgoing connections take theirs, and spread the processes of a parallel run apart.
constexpr int kKissPortLow = 20000;
constexpr int kKissPortCount = 12000;
constexpr int kKissPortsPerProcess = 8;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts program (looked up in PATH) in dir with in as standard input and out as standard
// output and error stream; it ends with the test process. Its pid, or -1 with the cause in
// *failure.
pid_t Spawn(const std::vector<std::string>& args, const std::string& dir, int in, int out,
            std::string* failure) {
  SpawnSetup setup;
  setup.dir = dir;
  setup.in = in;
  setup.out = out;
  setup.err = out;
  return SpawnGuarded(args, setup, failure);
}

// Waits up to timeoutMs for child pid to end: its exit status (0..255, 128+n for signal n),
// -1 on time-out (the child is left running), or -2 when pid is no child to wait for.
int WaitChild(pid_t pid, int timeoutMs) {
  int64_t end = NowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t rc = waitpid(pid, &status, WNOHANG);
    if (rc == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (rc < 0 && errno != EINTR) return -2;
    if (NowMs() >= end) return -1;
    usleep(10000);
  }
}

// Waits for a helper program's step (gen_packets, atest) to end, and kills it when it takes
// longer than a step may: its exit status, or -1 when it was killed.
int WaitStep(pid_t pid) {
  int status = WaitChild(pid, kStepTimeoutMs);
  if (status == -1) {
    kill(pid, SIGKILL);
    WaitChild(pid, kKillTimeoutMs);
  }
  return status;
}

uint32_t Le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The samples of a WAV file of 16-bit mono PCM at kSampleRate; empty, with the reason in
// *failure, for anything else.
std::string WavSamples(const std::string& wav, std::string* failure) {
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) {
    *failure = "not a WAV file";
    return "";
  }
  bool formatOk = false;
  for (size_t at = 12; at + 8 <= wav.size();) {
    std::string id = wav.substr(at, 4);
    size_t size = Le(wav, at + 4, 4);
    size_t body = at + 8;
    if (body + size > wav.size()) break;
    if (id == "fmt " && size >= 16) {
      formatOk = Le(wav, body, 2) == 1 && Le(wav, body + 2, 2) == 1 &&
                 Le(wav, body + 4, 4) == kSampleRate && Le(wav, body + 14, 2) == 16;
    } else if (id == "data") {
      if (formatOk) return wav.substr(body, size);
      *failure = "not 16-bit mono PCM at 44100 samples/s";
      return "";
    }
    at = body + size + (size & 1);
  }
  *failure = "no data chunk";
  return "";
}

// A TCP port for direwolf's KISS server that is free now, or 0 with a test failure.
int FreeKissPort() {
  static std::atomic<int> next{0};
  for (int attempt = 0; attempt < kKissPortCount; ++attempt) {
    int port = kKissPortLow + (getpid() * kKissPortsPerProcess + next++) % kKissPortCount;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (free) return port;
  }
  ADD_FAILURE() << "no TCP port from " << kKissPortLow << " is free for direwolf";
  return 0;
}

bool Listening(int port) {
  char hex[8];
  snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadWhole(table));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0 &&
          state == kListenState) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

DirewolfPeer::DirewolfPeer(std::vector<std::string> packets, DirewolfOptions options)
    : packets_(std::move(packets)), options_(std::move(options)) {
  signal(SIGPIPE, SIG_IGN);
  dir_ = MakeTempDir("vantorel-direwolf-");
  if (!dir_.empty()) port_ = FreeKissPort();
}

DirewolfPeer::~DirewolfPeer() {
  StopFeed();
  if (running()) {
    kill(pid_, SIGKILL);
    WaitExit(kKillTimeoutMs);
  }
  if (stdin_ >= 0) close(stdin_);
  if (output_reader_.joinable()) output_reader_.join();
  // Direwolf leaves its link behind when it ends; remove it if it is still ours.
  std::error_code ec;
  if (!pty_path_.empty() && std::filesystem::read_symlink(kKissTncLink, ec) == pty_path_) {
    unlink(kKissTncLink);
  }
  if (!dir_.empty() && getenv("VANTOREL_KEEP_TEST_DIRS") == nullptr) {
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<std::string> DirewolfPeer::ExpectedLines() const {
  std::vector<std::string> lines;
  for (const auto& p : packets_) lines.push_back(DirewolfLine(p));
  return lines;
}

int64_t DirewolfPeer::PacketEndMs(size_t i) const {
  return i < packet_end_ms_.size() ? packet_end_ms_[i] : -1;
}

bool DirewolfPeer::Start() {
  if (dir_.empty() || port_ <= 0) return false;
  std::ofstream conf(dir_ + "/direwolf.conf");
  conf << "# Audio from standard input, nothing sent to a sound card; KISS over TCP only.\n"
       << "ADEVICE stdin " << (options_.txAudio.empty() ? "null" : "file:FILE=" + options_.txAudio)
       << "\nARATE " << kSampleRate << "\nACHANNELS 1\n"
       << "CHANNEL 0\nMODEM 1200\nAGWPORT 0\nKISSPORT " << port_ << "\n";
  for (const auto& line : options_.config) conf << line << "\n";
  conf.close();
  if (!conf || !MakeAudio()) return false;

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return false;
  }
  std::vector<std::string> args = {"direwolf", "-t", "0", "-c", "direwolf.conf"};
  if (options_.pty) args.push_back("-p");
  if (!options_.txAudio.empty()) args.insert(args.end(), {"-d", "o"});
  std::string failure;
  pid_ = Spawn(args, dir_, in[0], out[1], &failure);
  close(in[0]);
  close(out[1]);
  stdin_ = in[1];
  if (pid_ < 0) {
    ADD_FAILURE() << failure;
    close(out[0]);
    return false;
  }
  // The feeder waits in poll when the pipe is full, so that it can always be stopped.
  fcntl(stdin_, F_SETFL, fcntl(stdin_, F_GETFL) | O_NONBLOCK);
  output_reader_ =
      std::thread([this, fd = out[0]] { CollectStream(fd, &mutex_, &changed_, &output_); });
  return WaitStarted();
}

bool DirewolfPeer::MakeAudio() {
  std::string log = dir_ + "/gen_packets.log";
  std::string silence(static_cast<size_t>(kBytesPerSecond / 1000 * options_.gapMs), '\0');
  for (size_t i = 0; i < packets_.size(); ++i) {
    std::string wav = dir_ + "/packet-" + std::to_string(i) + ".wav";
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in[2];
    if (logFd < 0 || pipe2(in, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "open " << log << " or pipe: " << strerror(errno);
      if (logFd >= 0) close(logFd);
      return false;
    }
    std::string failure;
    pid_t pid = Spawn({"gen_packets", "-r", std::to_string(kSampleRate), "-o", wav, "-"}, dir_,
                      in[0], logFd, &failure);
    close(in[0]);
    close(logFd);
    // The text alone: a line end would become part of the information field.
    if (pid > 0) SendAll(in[1], packets_[i]);
    close(in[1]);
    if (pid < 0) {
      ADD_FAILURE() << failure;
      return false;
    }
    int status = WaitStep(pid);
    std::string samples = WavSamples(ReadWhole(wav), &failure);
    if (status != 0 || samples.empty()) {
      ADD_FAILURE() << "gen_packets for \"" << packets_[i] << "\" ended with status " << status
                    << "; " << wav << ": " << failure << "; its output:\n"
                    << ReadWhole(log);
      return false;
    }
    audio_ += samples;
    packet_end_ms_.push_back(static_cast<int64_t>(audio_.size()) * 1000 / kBytesPerSecond);
    audio_ += silence;
  }
  audio_.append(static_cast<size_t>(kBytesPerSecond / 1000 * kTailMs), '\0');
  return true;
}

bool DirewolfPeer::WaitStarted() {
  std::string ready = kReadyText + std::to_string(port_) + " ";
  int64_t end = NowMs() + kStepTimeoutMs;
  for (;;) {
    bool said = WaitOutput(ready, 100);
    if (said && Listening(port_)) break;
    if (!running() || NowMs() >= end || Output().find(kPortTakenText) != std::string::npos) {
      ADD_FAILURE() << "direwolf " << (running() ? "does not listen" : "ended") << " on port "
                    << port_ << " (status " << status_ << "); its output:\n"
                    << Output()
                    << (status_ == kNotStarted ? "(scripts/test installs Debian's direwolf package)"
                                               : "");
      return false;
    }
    if (said) usleep(10000);  // the socket listens right after the line; look again soon
  }
  if (!options_.pty) return true;
  // The link's line names the pseudo-terminal: wait for the whole line.
  auto linkTarget = [](const std::string& out) {
    size_t at = out.find(kLinkText);
    if (at == std::string::npos) return std::string();
    at += strlen(kLinkText);
    size_t eol = out.find('\n', at);
    return eol == std::string::npos ? std::string() : out.substr(at, eol - at);
  };
  while (!WaitOutputWhere([&](const std::string& out) { return !linkTarget(out).empty(); }, 100)) {
    if (!running() || NowMs() >= end) {
      ADD_FAILURE() << "direwolf made no link " << kKissTncLink << "; its output:\n" << Output();
      return false;
    }
  }
  pty_path_ = linkTarget(Output());
  std::error_code ec;
  std::string linked = std::filesystem::read_symlink(kKissTncLink, ec);
  if (linked != pty_path_) {
    ADD_FAILURE() << kKissTncLink << " points at \"" << linked << "\", not at direwolf's "
                  << pty_path_;
    return false;
  }
  return true;
}

void DirewolfPeer::Feed() {
  if (stdin_ < 0 || feeder_.joinable()) {
    ADD_FAILURE() << "Feed() without a started direwolf, or twice";
    return;
  }
  feeder_ = std::thread([this] { RunFeed(); });
}

void DirewolfPeer::RunFeed() {
  using Clock = std::chrono::steady_clock;
  const size_t piece = static_cast<size_t>(kBytesPerSecond / 1000 * kPieceMs);
  const auto start = Clock::now();
  for (size_t at = 0, n = 0; at < audio_.size(); ++n) {
    auto due = start + std::chrono::microseconds(static_cast<int64_t>(n) * kPieceMs * 1000 * 100 /
                                                 options_.speedPercent);
    {
      std::unique_lock<std::mutex> hold(mutex_);
      if (changed_.wait_until(hold, due, [this] { return stop_feed_; })) return;
    }
    size_t end = std::min(audio_.size(), at + piece);
    while (at < end) {
      ssize_t w = write(stdin_, audio_.data() + at, end - at);
      if (w > 0) {
        at += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) return;  // direwolf has gone
      struct pollfd p = {stdin_, POLLOUT, 0};
      poll(&p, 1, 100);
      std::lock_guard<std::mutex> hold(mutex_);
      if (stop_feed_) return;
    }
  }
  std::lock_guard<std::mutex> hold(mutex_);
  fed_ = true;
  changed_.notify_all();
}

bool DirewolfPeer::WaitFed(int timeoutMs) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return fed_; });
}

void DirewolfPeer::StopFeed() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_feed_ = true;
    changed_.notify_all();
  }
  if (feeder_.joinable()) feeder_.join();
}

int DirewolfPeer::Finish(int timeoutMs) {
  StopFeed();
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  int status = WaitExit(timeoutMs);
  if (status == -1 && running()) {
    kill(pid_, SIGKILL);
    WaitExit(kKillTimeoutMs);
    return -1;
  }
  if (output_reader_.joinable()) output_reader_.join();
  return status;
}

bool DirewolfPeer::running() {
  if (pid_ <= 0) return false;
  int status = WaitChild(pid_, 0);
  if (status == -1) return true;
  status_ = status;
  pid_ = -1;
  return false;
}

int DirewolfPeer::WaitExit(int timeoutMs) {
  if (!WaitFor([this] { return !running(); }, timeoutMs)) return -1;
  return status_;
}

std::string DirewolfPeer::Output() {
  std::lock_guard<std::mutex> hold(mutex_);
  return output_;
}

bool DirewolfPeer::WaitOutput(const std::string& text, int timeoutMs) {
  return WaitOutputWhere(
      [&](const std::string& out) { return out.find(text) != std::string::npos; }, timeoutMs);
}

bool DirewolfPeer::WaitOutputWhere(const std::function<bool(const std::string&)>& cond,
                                   int timeoutMs) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return cond(output_); });
}

bool DirewolfPeer::WaitKissClients(int n, int timeoutMs) {
  auto count = [](const std::string& out, const char* text) {
    int found = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
      ++found;
    }
    return found;
  };
  return WaitOutputWhere(
      [&](const std::string& out) {
        return count(out, kAttachedText) - count(out, kGoneText) == n;
      },
      timeoutMs);
}

bool DirewolfPeer::WaitTransmitted(const std::string& line, int timeoutMs) {
  return WaitOutput(kSentText + line + "\n", timeoutMs);
}

bool DirewolfPeer::WaitTransmissionsEnded(int n, int timeoutMs) {
  return WaitOutputWhere(
      [&](const std::string& out) { return Count(out, kPttOffText) >= static_cast<size_t>(n); },
      timeoutMs);
}

bool DirewolfPeer::DecodeTransmittedAudio(int frames, std::string* decoded) {
  decoded->clear();
  if (options_.txAudio.empty() || running()) {
    ADD_FAILURE() << "DecodeTransmittedAudio() without txAudio, or while direwolf runs";
    return false;
  }
  std::string samples = ReadWhole(dir_ + "/" + options_.txAudio);
  if (samples.empty()) {
    ADD_FAILURE() << "direwolf wrote no audio to " << options_.txAudio << "; its output:\n"
                  << Output();
    return false;
  }
  // A WAV header for 16-bit mono PCM at kSampleRate, then the samples.
  auto le = [](uint32_t v, int bytes) {
    std::string b;
    for (int i = 0; i < bytes; ++i) b += static_cast<char>(v >> (8 * i) & 0xFF);
    return b;
  };
  const uint32_t n = static_cast<uint32_t>(samples.size());
  std::string wav = "RIFF" + le(36 + n, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                    le(kSampleRate, 4) + le(kBytesPerSecond, 4) + le(kBytesPerSample, 2) +
                    le(16, 2) + "data" + le(n, 4) + samples;
  std::string wavName = options_.txAudio + ".wav";
  std::string log = dir_ + "/atest.log";
  std::ofstream(dir_ + "/" + wavName, std::ios::binary) << wav;
  int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::string failure;
  pid_t pid = -1;
  if (logFd >= 0 && in >= 0) {
    std::string count = std::to_string(frames);
    pid = Spawn({"atest", "-L", count, "-G", count, wavName}, dir_, in, logFd, &failure);
  } else {
    failure = "open " + log + " or /dev/null: " + strerror(errno);
  }
  if (logFd >= 0) close(logFd);
  if (in >= 0) close(in);
  if (pid < 0) {
    ADD_FAILURE() << failure;
    return false;
  }
  int status = WaitStep(pid);
  *decoded = ReadWhole(log);
  if (status != 0) {
    ADD_FAILURE() << "atest on " << wavName << " (" << n << " bytes of audio) ended with status "
                  << status << ", not with exactly " << frames << " frames decoded; its output:\n"
                  << *decoded;
    return false;
  }
  return true;
}

std::string DirewolfLine(const std::string& packet) {
  size_t colon = packet.find(':');
  if (colon == std::string::npos) return packet;
  std::string header = packet.substr(0, colon);
  size_t last = header.rfind('*');
  std::string line;
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] != '*' || i == last) line += header[i];
  }
  return line + packet.substr(colon);
}

std::vector<std::string> SamplePackets() {
  return {
      "N0CALL>APRS,WIDE1-1,WIDE2-1:!4903.50N/07201.75W-Test position",
      "DL1ABC-9>APDR15,DB0XYZ*,WIDE2-1:=4811.23N/01134.56E>Mobile 145.500",
      "OE1XYZ-7>APRS,WIDE2-2::DL1ABC-9 :Hello there{12",
      "DL1ABC-9>APRS::OE1XYZ-7 :ack12",
      "G4XYZ-2>APRS,M0ABC-1*,G0DEF*,WIDE2:;LEADER   *092345z4903.50N/07201.75W>088/036",
      "KB2ABC>APRS:)AID #2!4903.50N/07201.75WA",
      "W1AW-13>APRS:_10090556c220s004g005t077r000p000P000h50b09900wRSW",
      "N0CALL-4>APRS:T#005,199,000,255,073,123,01101001",
      "N0CALL-3>T2SP0W,WIDE1-1:`c5Ml!{>/]\"4W}=",
      "F4ABC-5>APRS,WIDE1-1:>Caf\xc3\xa9 \xc3\xa0 l'h\xc3\xb4tel, 73 \xe2\x82\xac",
      "JA1XYZ-15>APRS:>KISS escapes \xdb\x8d in Arabic text",
      "VK2ABC>APRS,R1,R2,R3,R4,R5,R6,R7*,R8:>eight hops",
  };
}
