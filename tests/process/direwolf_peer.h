// The KISS test peer: Direwolf, the software TNC, run in a fresh temporary directory and fed on
// its standard input the audio of APRS packets that gen_packets makes. It hands each decoded
// frame to its KISS clients: over TCP on a free port and, on request, on a pseudo-terminal.
// Used from the test's thread; one feeder thread paces the audio, one collects the output.
//
// What Direwolf 1.6 does as a KISS peer, seen through this fixture:
// - It sends nothing when a client connects. Each decoded frame goes to every attached client
//   as FEND, type byte 0x00 (port 0, data), the AX.25 frame with FEND and FESC escaped, FEND;
//   a write may hold several frames. The top bit of the destination's and the source's SSID
//   byte is set (both C bits); a digipeater's is its H bit, which gen_packets sets on every
//   digipeater up to the last one marked used.
// - It serves three TCP clients; a fourth connection is accepted by the kernel but never
//   served, and is reset when direwolf ends. A client that goes away frees its slot.
// - A data frame from a client is sent to the audio output (silent here, or a file: txAudio)
//   and printed as "[0L] SRC>DST,PATH:info"; no client gets it back. Frames split across
//   writes are joined; a frame for port 1, or shorter than 15 bytes, is refused with a message
//   and nothing else. With -d o it prints "PTT 0 = 1" before a transmission and "PTT 0 = 0"
//   once its audio has been written.
// - Frames decoded while nobody has the pseudo-terminal open wait in it (about 4 KB, the rest
//   is lost, possibly mid-frame) and arrive when it is opened, unless the opener flushes its
//   input; TCP clients are served all the same.
// - At the end of its input it ends at once: TCP clients see end of file, the pseudo-
//   terminal's reader EIO. /tmp/kisstnc is left behind (the fixture removes it) and replaced
//   by the next direwolf -p.
// - KISSPORT takes 1024 to 49151; any other number quietly becomes 8001.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Direwolf links its KISS pseudo-terminal here, always: tests that use it must never overlap.
inline constexpr char kKissTncLink[] = "/tmp/kisstnc";

struct DirewolfOptions {
  bool pty = false;        // also KISS on a pseudo-terminal (direwolf -p), linked as
                           // kKissTncLink; the test's name must then hold "KissPty" so that
                           // CTest runs such tests one at a time
  int speedPercent = 200;  // pace of the audio: 100 is real time, 200 twice as fast
  int gapMs = 200;         // silence after each packet, in audio time
  std::vector<std::string> config;  // extra lines for direwolf.conf
  std::string txAudio;  // a file name in dir(), at most 19 characters (direwolf cuts its audio
                        // device's name at 29): the audio direwolf transmits is written there
                        // through ALSA's file plugin, 16-bit mono PCM at 44100 samples/s with
                        // no header, and direwolf reports its PTT, so that the end of each
                        // transmission shows; empty: the transmitted audio goes nowhere
};

// Threading: every member is called from the test's thread. Feed() starts the feeder thread,
// which only writes the audio; the output reader runs from Start() until direwolf ends.
class DirewolfPeer {
 public:
  // packets: each in the monitor form that gen_packets takes, "SRC>DST,PATH:information",
  // without a line end (see DirewolfLine for the text Direwolf gives back).
  explicit DirewolfPeer(std::vector<std::string> packets, DirewolfOptions options = {});
  // Stops the feed, kills direwolf if it still runs, removes the directory and its link.
  ~DirewolfPeer();
  DirewolfPeer(const DirewolfPeer&) = delete;
  DirewolfPeer& operator=(const DirewolfPeer&) = delete;

  // Writes direwolf.conf, makes the audio of the packets with gen_packets, starts direwolf with
  // its standard input open but silent, and waits until its KISS port listens (and, with pty,
  // until kKissTncLink points at its pseudo-terminal). true then; false, with a test failure
  // that says why (and direwolf's output), when a step failed or took more than 20 s.
  bool Start();
  // The KISS TCP port on 127.0.0.1 (known from construction on; from 1024 to 49151).
  int kissPort() const { return port_; }
  // The pseudo-terminal direwolf made (/dev/pts/N, what kKissTncLink points at); empty
  // without the pty option or before Start().
  const std::string& ptyPath() const { return pty_path_; }
  const std::string& dir() const { return dir_; }
  const DirewolfOptions& options() const { return options_; }
  const std::vector<std::string>& packets() const { return packets_; }
  // DirewolfLine of every packet, in order.
  std::vector<std::string> ExpectedLines() const;
  // Audio time in ms from the start of the audio to the end of packet i (0-based), gap not
  // counted; the frame cannot reach a client before (this * 100 / speedPercent) ms have passed
  // since Feed().
  int64_t PacketEndMs(size_t i) const;

  // Starts feeding the audio at the chosen pace, in a thread of its own; returns at once.
  // Call it once, when the clients are attached: direwolf drops frames that nobody takes.
  void Feed();
  // Waits until all the audio is written. false on time-out (ms).
  bool WaitFed(int timeoutMs);
  // Ends the feed, closes direwolf's standard input and waits for it to end (it ends at the
  // end of its input). Its exit status (0..255, 128+n for signal n), or -1 when it had to be
  // killed after timeoutMs.
  int Finish(int timeoutMs = 20000);

  // Waits until exactly n KISS TCP clients are attached (direwolf serves three at the most; a
  // fourth connection is accepted by the kernel but never served). false on time-out (ms).
  bool WaitKissClients(int n, int timeoutMs);
  // Waits until direwolf has sent (to its silent audio output) a frame that a KISS client gave
  // it, whose monitor text is line ("SRC>DST,PATH:info"). false on time-out (ms).
  bool WaitTransmitted(const std::string& line, int timeoutMs);
  // Waits until direwolf has ended n transmissions (its PTT released n times; txAudio only):
  // their audio is in the file then. false on time-out (ms).
  bool WaitTransmissionsEnded(int n, int timeoutMs);
  // Runs atest on the transmitted audio (txAudio, once direwolf has ended), written as a WAV
  // file beside it. true with atest's output in *decoded when atest decoded exactly frames
  // frames from it; false, with a test failure that says why (and the output), when not.
  bool DecodeTransmittedAudio(int frames, std::string* decoded);

  bool running();
  // Everything direwolf wrote to its standard output and error stream so far.
  std::string Output();
  // Waits until text appears in the output. false on time-out (ms).
  bool WaitOutput(const std::string& text, int timeoutMs);

 private:
  bool MakeAudio();
  bool WaitStarted();
  // Waits until cond holds for the output so far (called under mutex_). false on time-out.
  bool WaitOutputWhere(const std::function<bool(const std::string&)>& cond, int timeoutMs);
  void RunFeed();
  void StopFeed();
  int WaitExit(int timeoutMs);

  std::vector<std::string> packets_;
  DirewolfOptions options_;
  std::string dir_;
  int port_ = 0;
  std::string pty_path_;
  std::string audio_;  // 16-bit mono PCM at the rate of direwolf.conf
  std::vector<int64_t> packet_end_ms_;
  pid_t pid_ = -1;
  int status_ = -1;
  int stdin_ = -1;
  std::thread output_reader_;
  std::thread feeder_;
  std::mutex mutex_;  // guards output_, fed_ and stop_feed_
  std::condition_variable changed_;
  std::string output_;
  bool fed_ = false;
  bool stop_feed_ = false;
};

// The text Direwolf decodes for a packet given to gen_packets: the same, except that a path
// marks only its last used digipeater with '*' (gen_packets marks every one up to a '*' used).
// Calls must be upper case and an SSID of 0 left out, as Direwolf prints them.
std::string DirewolfLine(const std::string& packet);

// A dozen APRS packets of every kind, for the tests that feed Direwolf: positions, a message
// and its ack, an object, an item, weather, telemetry, Mic-E, UTF-8 text, a byte that KISS
// escapes, SSIDs up to 15, paths with no used digipeater, one, two and eight digipeaters.
std::vector<std::string> SamplePackets();
