// The demo TNC: opens a pseudo-terminal, prints the device path to give the server, and
// plays recorded APRS packets on it in TNC monitor format, paced as a 9600 bit/s TNC
// delivers them, with random pauses, over and over. What the server writes to it (command
// files, remote-control lines) is printed readably. One thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kBytesPerMs = 9600.0 / 10 / 1000;  // 8N1: ten bits on the line per byte
constexpr long kPaceMs = 10;                        // output is handed over this often

volatile sig_atomic_t stop_requested = 0;
void OnSignal(int) { stop_requested = 1; }

long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void Usage(FILE* out) {
  fprintf(out,
          "usage: demo_tnc [--link PATH] [--packets FILE] [--pause MIN-MAX] [--seed N]\n"
          "  --link PATH     also make PATH a symbolic link to the device (removed at exit)\n"
          "  --packets FILE  packets to play, one a line (default: the bundled file)\n"
          "  --pause MIN-MAX random pause between packets in milliseconds (300-2500)\n"
          "  --seed N        seed of the random pauses (default: the clock)\n");
}

std::vector<std::string> LoadPackets(const char* path) {
  std::vector<std::string> packets;
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    fprintf(stderr, "demo_tnc: fopen %s: %s\n", path, strerror(errno));
    return packets;
  }
  char line[2048];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.empty() || s[0] == '#') continue;
    packets.push_back(s);
  }
  fclose(f);
  return packets;
}

// Prints the bytes the server writes, one printed line per CR-ended command.
class CommandPrinter {
 public:
  void Take(const char* p, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      unsigned char c = static_cast<unsigned char>(p[k]);
      if (c == '\r' || c == '\n') {
        if (c == '\n' && last_ == '\r') {
          last_ = c;
          continue;  // CR LF is one line end
        }
        Print(line_.empty() ? "(empty line)" : line_);
        line_.clear();
      } else if (c == 0x03) {
        if (!line_.empty()) Print(line_);
        line_.clear();
        Print("^C (command mode)");
      } else if (c < 0x20) {
        line_ += '^';
        line_ += static_cast<char>(c + '@');
      } else if (c >= 0x7F) {
        char hex[8];
        snprintf(hex, sizeof hex, "<%02X>", c);
        line_ += hex;
      } else {
        line_ += static_cast<char>(c);
      }
      last_ = c;
    }
  }

 private:
  void Print(const std::string& text) {
    printf("TNC <- %s\n", text.c_str());
    fflush(stdout);
  }
  std::string line_;
  unsigned char last_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const char* link = nullptr;
  const char* packetsPath = DEMO_TNC_PACKETS;
  long minPause = 300, maxPause = 2500;
  unsigned long seed =
      static_cast<unsigned long>(time(nullptr)) ^ static_cast<unsigned long>(getpid());
  for (int a = 1; a < argc; ++a) {
    std::string arg = argv[a];
    bool hasValue = a + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--link" && hasValue) {
      link = argv[++a];
    } else if (arg == "--packets" && hasValue) {
      packetsPath = argv[++a];
    } else if (arg == "--pause" && hasValue) {
      if (sscanf(argv[++a], "%ld-%ld", &minPause, &maxPause) != 2 || minPause < 0 ||
          maxPause < minPause) {
        Usage(stderr);
        return 2;
      }
    } else if (arg == "--seed" && hasValue) {
      seed = strtoul(argv[++a], nullptr, 10);
    } else {
      Usage(stderr);
      return 2;
    }
  }

  std::vector<std::string> packets = LoadPackets(packetsPath);
  if (packets.empty()) {
    fprintf(stderr, "demo_tnc: no packets to play in %s\n", packetsPath);
    return 1;
  }

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    fprintf(stderr, "demo_tnc: posix_openpt: %s\n", strerror(errno));
    return 1;
  }
  std::string device = ptsname(master);
  // Raw from the start, so nothing is echoed or translated before the server sets the port
  // up; opening and closing the slave once also puts the master in its hung-up state, from
  // which it leaves when the server opens the device.
  int slave = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave >= 0) {
    struct termios t;
    if (tcgetattr(slave, &t) == 0) {
      cfmakeraw(&t);
      cfsetispeed(&t, B9600);
      cfsetospeed(&t, B9600);
      tcsetattr(slave, TCSANOW, &t);
    }
    close(slave);
  }
  if (link != nullptr) {
    struct stat st;
    if (lstat(link, &st) == 0 && S_ISLNK(st.st_mode)) unlink(link);
    if (symlink(device.c_str(), link) != 0) {
      fprintf(stderr, "demo_tnc: symlink %s: %s\n", link, strerror(errno));
      return 1;
    }
  }

  // A signal that was ignored when we started stays ignored: started in the background by
  // the demo script, Ctrl-C stops the server, which still sends its restore.tnc here, and the
  // script ends us afterwards.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old = {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigaction(sig, &sa, nullptr);
  }

  printf("Demo TNC on %s%s%s: %zu packets to play\n", device.c_str(),
         link != nullptr ? " (also " : "", link != nullptr ? (std::string(link) + ")").c_str() : "",
         packets.size());
  printf("Waiting for the server to open the port\n");
  fflush(stdout);

  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
  std::uniform_int_distribution<long> pause(minPause, maxPause);
  CommandPrinter printer;
  bool open = false;
  size_t next = 0;        // packet to play next
  std::string sending;    // the packet being sent, with its CR
  size_t sent = 0;        // bytes of it handed over
  long sendStart = 0;     // when its first byte went out
  long nextPacketAt = 0;  // when the next packet starts

  while (!stop_requested) {
    struct pollfd p = {master, POLLIN, 0};
    long now = NowMs();
    long wait = 100;
    if (open) wait = !sending.empty() ? kPaceMs : std::max(0L, std::min(wait, nextPacketAt - now));
    int rc = poll(&p, 1, static_cast<int>(wait));
    if (rc < 0 && errno != EINTR) break;
    now = NowMs();

    if (p.revents & POLLHUP) {
      // Nobody has the device open: wait for the server (poll reports the hang-up at once,
      // so sleep between looks).
      if (open) {
        printf("Server closed the port\n");
        fflush(stdout);
        open = false;
        sending.clear();
      }
      struct timespec nap = {0, 100 * 1000000L};
      nanosleep(&nap, nullptr);
      continue;
    }
    if (!open) {
      printf("Server opened the port\n");
      fflush(stdout);
      open = true;
      nextPacketAt = now + 1000;
    }
    if (p.revents & POLLIN) {
      char buf[512];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) printer.Take(buf, static_cast<size_t>(n));
    }

    if (sending.empty() && now >= nextPacketAt) {
      sending = packets[next] + "\r";
      next = (next + 1) % packets.size();
      sent = 0;
      sendStart = now;
    }
    if (!sending.empty()) {
      size_t due = static_cast<size_t>((now - sendStart) * kBytesPerMs) + 1;
      if (due > sending.size()) due = sending.size();
      if (due > sent) {
        ssize_t n = write(master, sending.data() + sent, due - sent);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      if (sent == sending.size()) {
        sending.clear();
        nextPacketAt = now + pause(random);
      }
    }
  }

  if (link != nullptr) unlink(link);
  printf("Demo TNC stopped\n");
  fflush(stdout);
  return 0;
}
