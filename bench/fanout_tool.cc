// The fan-out benchmark: starts the built server in a fresh directory with a pseudo-terminal
// as its TNC (or attaches to a running one on 127.0.0.1), connects N clients (to the client
// port, or logged in verified on the APRS-IS port, each with a filter of its own if asked),
// injects M distinct lines through the TNC (TNC2 text or KISS frames, one in K a digipeated
// duplicate if asked; with the filters, positions, messages and statuses), UDP datagrams or a
// TCP client, reads every client and reports lines lost, latency from injection to arrival, lines
// per second delivered to all clients, the server's CPU time and its memory; or runs a TNC2
// and a KISS server side by side and compares their latency. Threads: main (set-up, injection, the
// report), one injector more for the side-by-side run, per server one or more readers (epoll
// over the clients) and two that drain the server's standard output and error stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aprsis/aprsis.h"
#include "bench_support.h"
#include "kiss/kiss.h"

extern char** environ;

namespace {

using bench::FreePort;
using bench::NowNs;
using bench::ProcessCpuSeconds;

// ---- Options ----------------------------------------------------------------------------

// kKiss: the TNC link in KISS mode, each line sent as a KISS frame. kTncVsKiss: a TNC2 and a
// KISS server at once, fed the same lines; kTncVsTnc: the same with two TNC2 servers, which
// shows how far the comparison moves by chance on this machine.
enum class Inject { kTnc, kUdp, kTcp, kNone, kPty, kKiss, kTncVsKiss, kTncVsTnc };

struct Options {
  std::string server;      // path of the server binary to start
  std::string attachHost;  // attach to a running server instead (127.0.0.1 only)
  int attachPort = 0;
  int pid = 0;  // the attached server's process, for CPU and memory (optional)
  int clients = 30;
  Inject inject = Inject::kTnc;
  double rate = 20;      // lines per second; 0 = as fast as the injector can send
  long lines = -1;       // lines to inject; -1 = rate * duration (or 100000 unpaced)
  double duration = 60;  // injection time limit, seconds
  int length = 47;       // characters per line, line end not counted
  int history = 0;       // records written to history.txt before the server starts
  double idle = 0;       // > 0: no injection, measure this many seconds with idle clients
  int drainMs = 3000;    // after injection: give up when nothing arrives for this long
  double deadline = 30;  // after injection: give up after this many seconds at most
  int readers = 3;       // reader threads
  std::string row;       // print one table row with this label instead of the report
  double goalMs = 0.5;   // tnc-vs-*: the most the second p99 may exceed the first (TNC2), ms
  std::string report;    // the server's --report mode; empty: none given (each)
  bool keep = false;     // keep the server's directory
  bool aprsis = false;   // the clients log in on the APRS-IS port (--aprsis-port) instead
  std::string serverId = "T2BENCH";    // the server's --server-id, which its logresp names
  int dupes = 0;                       // > 1: every dupes-th line injected is a duplicate
  int table = 0;                       // > 0: the server's --max-clients
  std::vector<std::string> serverEnv;  // NAME=VALUE set in the server's environment
  bool filters = false;    // --filters range-type: each APRS-IS client logs in with a filter of
                           // its own, and the lines are positions, messages and statuses
  bool perClient = false;  // --per-client: a line under the row with the memory per client
};

// The shortest --length of the filters' lines: a position's head, the tail, two of filler.
constexpr int kShortestFilterLine = 56;

void Usage() {
  fprintf(stderr,
          "Usage: fanout_tool (--server PATH | --attach 127.0.0.1:PORT [--pid PID]) [options]\n"
          "       fanout_tool --header\n"
          "  --clients N       clients to connect (30)\n"
          "  --inject KIND     tnc, kiss, udp or tcp (tnc; attach: udp or tcp); pty measures\n"
          "                    a pseudo-terminal alone, with no server, as the TNC's baseline;\n"
          "                    tnc-vs-kiss runs a TNC2 and a KISS server side by side on the\n"
          "                    same lines and compares their latency (two rows and a verdict);\n"
          "                    tnc-vs-tnc does the same with two TNC2 servers: the verdict's\n"
          "                    noise on this machine\n"
          "  --rate R          lines per second, 0 = as fast as possible (20)\n"
          "  --lines M         lines to inject (rate * duration; 100000 when unpaced)\n"
          "  --duration S      injection time limit in seconds (60)\n"
          "  --length L        characters per line, 40..250 (47)\n"
          "  --history K       write K records into history.txt before the start (0)\n"
          "  --idle S          inject nothing; measure S seconds with the clients idle\n"
          "  --drain-ms MS     stop waiting when nothing arrives for MS after injection (3000)\n"
          "  --deadline S      stop waiting S seconds after injection at the latest (30)\n"
          "  --readers K       reader threads (3)\n"
          "  --goal-ms MS      tnc-vs-*: PASS when the second p99 exceeds the first p99 by\n"
          "                    at most MS and no line is lost (0.5)\n"
          "  --row LABEL       print one table row instead of the full report\n"
          "  --report MODE     start the server with --report MODE (each, summary, none)\n"
          "  --aprsis          the clients connect to the server's APRS-IS port instead, each\n"
          "                    logged in verified under a call of its own, and read CR LF\n"
          "                    lines without the zero (tnc and kiss injection, or --idle)\n"
          "  --server-id NAME  the server's --server-id, as its logresp gives it (T2BENCH)\n"
          "  --dupes K         every K-th line injected (K >= 2) repeats the line before it as a\n"
          "                    digipeater does (the same source, destination and information,\n"
          "                    the path WIDE1-1*); the APRS-IS port's duplicate check keeps it\n"
          "                    back, so --aprsis expects it nowhere, unless the server's\n"
          "                    environment sets VANTOREL_TEST_DUPE_WINDOW_MS to 0 or less\n"
          "  --server-env NAME=VALUE  set NAME in the server's environment (repeatable)\n"
          "  --per-client      under the row, the server's memory before the first client and\n"
          "                    what its VmHWM and VmRSS come to per client above that\n"
          "  --filters range-type  with --aprsis: client i logs in with a filter of its own,\n"
          "                    \"r/LAT/LON/KM t/m t/s\" (a centre spread over western Europe,\n"
          "                    40 to 120 km), and the lines injected are positions spread\n"
          "                    over that region, one in a hundred a message and one a status;\n"
          "                    each client expects the lines its filter passes (--length 56\n"
          "                    or more)\n"
          "  --table N         start the server with --max-clients N (the number of clients\n"
          "                    when they are more than 30, else the server's default)\n"
          "  --keep            keep the server's temporary directory\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "--keep") {
      o->keep = true;
      continue;
    }
    if (a == "--aprsis") {
      o->aprsis = true;
      continue;
    }
    if (a == "--per-client") {
      o->perClient = true;
      continue;
    }
    if (!value(&v)) {
      fprintf(stderr, "fanout_tool: %s needs a value\n", a.c_str());
      return false;
    }
    if (a == "--server") {
      // The server starts in its own directory: the path must not depend on ours.
      char* full = realpath(v, nullptr);
      o->server = full != nullptr ? full : v;
      free(full);
    } else if (a == "--attach") {
      std::string s = v;
      size_t colon = s.rfind(':');
      if (colon == std::string::npos) return false;
      o->attachHost = s.substr(0, colon);
      o->attachPort = atoi(s.c_str() + colon + 1);
    } else if (a == "--pid") {
      o->pid = atoi(v);
    } else if (a == "--clients") {
      o->clients = atoi(v);
    } else if (a == "--inject") {
      std::string k = v;
      if (k == "tnc") {
        o->inject = Inject::kTnc;
      } else if (k == "udp") {
        o->inject = Inject::kUdp;
      } else if (k == "tcp") {
        o->inject = Inject::kTcp;
      } else if (k == "pty") {
        o->inject = Inject::kPty;
      } else if (k == "kiss") {
        o->inject = Inject::kKiss;
      } else if (k == "tnc-vs-kiss") {
        o->inject = Inject::kTncVsKiss;
      } else if (k == "tnc-vs-tnc") {
        o->inject = Inject::kTncVsTnc;
      } else {
        fprintf(stderr, "fanout_tool: unknown injection %s\n", v);
        return false;
      }
    } else if (a == "--rate") {
      o->rate = atof(v);
    } else if (a == "--lines") {
      o->lines = atol(v);
    } else if (a == "--duration") {
      o->duration = atof(v);
    } else if (a == "--length") {
      o->length = atoi(v);
    } else if (a == "--history") {
      o->history = atoi(v);
    } else if (a == "--idle") {
      o->idle = atof(v);
    } else if (a == "--drain-ms") {
      o->drainMs = atoi(v);
    } else if (a == "--deadline") {
      o->deadline = atof(v);
    } else if (a == "--readers") {
      o->readers = atoi(v);
    } else if (a == "--goal-ms") {
      o->goalMs = atof(v);
    } else if (a == "--row") {
      o->row = v;
    } else if (a == "--report") {
      o->report = v;
    } else if (a == "--server-id") {
      o->serverId = v;
    } else if (a == "--dupes") {
      o->dupes = atoi(v);
    } else if (a == "--filters") {
      if (strcmp(v, "range-type") != 0) {
        fprintf(stderr, "fanout_tool: unknown filters %s (range-type)\n", v);
        return false;
      }
      o->filters = true;
    } else if (a == "--table") {
      o->table = atoi(v);
    } else if (a == "--server-env") {
      if (strchr(v, '=') == nullptr || v[0] == '=') {
        fprintf(stderr, "fanout_tool: --server-env takes NAME=VALUE\n");
        return false;
      }
      o->serverEnv.push_back(v);
    } else {
      fprintf(stderr, "fanout_tool: unknown option %s\n", a.c_str());
      return false;
    }
  }
  if (o->inject == Inject::kPty) {
    if (o->lines < 0) o->lines = o->rate > 0 ? static_cast<long>(o->rate * o->duration) : 10000;
    o->lines = std::min(o->lines, 1000000L);
    return o->length >= 40 && o->length <= 250 && o->rate >= 0 && o->duration > 0;
  }
  if (o->server.empty() == o->attachHost.empty()) {
    fprintf(stderr, "fanout_tool: give either --server or --attach\n");
    return false;
  }
  if (!o->attachHost.empty()) {
    // The benchmark sends as fast as it can: it may only ever aim at this machine.
    if (o->attachHost != "127.0.0.1" && o->attachHost != "localhost") {
      fprintf(stderr, "fanout_tool: only 127.0.0.1 may be attached to\n");
      return false;
    }
    if (o->attachPort <= 0 || o->attachPort > 65535) return false;
    bool tnc = o->inject == Inject::kTnc || o->inject == Inject::kKiss ||
               o->inject == Inject::kTncVsKiss || o->inject == Inject::kTncVsTnc;
    if (tnc && o->idle <= 0) {
      fprintf(stderr, "fanout_tool: an attached server takes udp or tcp injection only\n");
      return false;
    }
  }
  if (o->clients < 1 || o->clients > 1000 || o->length < 40 || o->length > 250 || o->rate < 0 ||
      o->duration <= 0 || o->readers < 1 || o->history < 0 || o->goalMs < 0 || o->dupes < 0 ||
      o->dupes == 1) {
    fprintf(stderr, "fanout_tool: option out of range\n");
    return false;
  }
  // A duplicate is a TNC's line; the APRS-IS port's clients see the TNC's lines as they came
  // (datagrams and client lines get a q construct there).
  bool fromTnc = o->inject == Inject::kTnc || o->inject == Inject::kKiss;
  if ((o->dupes > 0 && !fromTnc) || (o->aprsis && !fromTnc && o->idle <= 0)) {
    fprintf(stderr, "fanout_tool: --aprsis and --dupes take tnc or kiss injection\n");
    return false;
  }
  if (o->filters &&
      (!o->aprsis || o->dupes > 0 || o->idle > 0 || o->length < kShortestFilterLine)) {
    fprintf(stderr, "fanout_tool: --filters takes --aprsis, --length %d or more, no --dupes\n",
            kShortestFilterLine);
    return false;
  }
  if (o->aprsis && !o->attachHost.empty()) {
    fprintf(stderr, "fanout_tool: --aprsis needs a server started here (--server)\n");
    return false;
  }
  if (o->idle > 0) {
    o->inject = Inject::kNone;
    o->lines = 0;
  } else if (o->lines < 0) {
    o->lines = o->rate > 0 ? static_cast<long>(o->rate * o->duration) : 100000;
  }
  if (o->lines > 10000000) o->lines = 10000000;
  o->readers = std::min(o->readers, o->clients);
  return true;
}

// ---- Time -------------------------------------------------------------------------------

void SleepUntilNs(int64_t t) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(t / 1000000000);
  ts.tv_nsec = static_cast<long>(t % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// ---- The lines ---------------------------------------------------------------------------

// A bench line: "BNsss>APRS,WIDE1-1:>foRRRR NNNNNNNN " and filler up to the length, where sss
// spreads the lines over 200 stations (so the history keeps a realistic share of them), RRRR
// is this run's tag (hexadecimal) and NNNNNNNN the line's number.
constexpr size_t kTagAt = 18;  // ":>fo", then the run tag
constexpr size_t kSeqAt = 27;
constexpr size_t kHeadLength = 36;

void MakeLine(char* out, uint32_t seq, unsigned run, int length) {
  snprintf(out, kHeadLength + 1, "BN%03u>APRS,WIDE1-1:>fo%04x %08u ", seq % 200, run & 0xFFFF, seq);
  for (int i = static_cast<int>(kHeadLength); i < length; ++i) {
    out[i] = static_cast<char>('a' + (seq + static_cast<uint32_t>(i)) % 26);
  }
  out[length] = 0;
}

// TRUE when injection slot `slot` carries the duplicate of the line before it: slots dupes-1,
// 2 * dupes - 1 and so on; none when dupes is 0.
bool IsDupeSlot(long slot, int dupes) { return dupes > 0 && slot % dupes == dupes - 1; }

// The line of injection slot `slot` into out (length + 2 bytes at least), zero-terminated;
// returns its length. The bench line of that number, or in a duplicate slot the line before
// it as a digipeater repeats it: the same source, destination and information, the path
// "WIDE1-1*", one character longer. Its information still holds the number of the line it
// repeats.
int MakeSlotLine(char* out, long slot, unsigned run, int length, int dupes) {
  if (!IsDupeSlot(slot, dupes)) {
    MakeLine(out, static_cast<uint32_t>(slot), run, length);
    return length;
  }
  char original[300];
  MakeLine(original, static_cast<uint32_t>(slot - 1), run, length);
  memcpy(out, original, kTagAt);
  out[kTagAt] = '*';
  memcpy(out + kTagAt + 1, original + kTagAt, static_cast<size_t>(length) - kTagAt + 1);
  return length + 1;
}

// The run tag of a line that has the bench line's shape, or -1.
long RunTag(const char* line, size_t len) {
  if (len < kHeadLength || memcmp(line + kTagAt, ":>fo", 4) != 0) return -1;
  long tag = 0;
  for (size_t i = kTagAt + 4; i < kTagAt + 8; ++i) {
    char c = line[i];
    int d = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
    if (d < 0) return -1;
    tag = tag * 16 + d;
  }
  return tag;
}

// ---- The lines of --filters -------------------------------------------------------------

// A filter line: "BNsss>APRS,WIDE1-1:" and an information field of its kind, filler up to
// the length less the tail, and the tail " tRRRR NNNNNNNN" (the run tag, hexadecimal, and the
// line's number). Its kind:
//   a position  "!DDMM.mmN/DDDMM.mmW-" (uncompressed, no time stamp, the symbol of a house)
//   a message   ":N0CALL-5 :" and the filler as its text (no id)
//   a status    ">" and the filler
// One line in kKindCycle is a message and one a status; the others are positions, spread
// evenly over a region of western Europe that takes in the prime meridian (so that east and
// west longitudes both occur): 46 to 54 degrees north, 6 west to 8 east. Positions are in
// hundredths of a minute of arc, the resolution of the uncompressed format.
constexpr long kKindCycle = 100;
constexpr long kMessageAt = 37;
constexpr long kStatusAt = 71;
constexpr int32_t kUnitsPerDegree = 6000;
constexpr int32_t kRegionSouth = 46 * kUnitsPerDegree;
constexpr int32_t kRegionNorth = 54 * kUnitsPerDegree;
constexpr int32_t kRegionWest = -6 * kUnitsPerDegree;
constexpr int32_t kRegionEast = 8 * kUnitsPerDegree;
constexpr size_t kFilterTail = 15;
static_assert(kShortestFilterLine == 19 + 20 + static_cast<int>(kFilterTail) + 2);

enum class LineKind { kPosition, kMessage, kStatus };

LineKind KindOfSlot(long slot) {
  long k = slot % kKindCycle;
  return k == kMessageAt ? LineKind::kMessage
                         : (k == kStatusAt ? LineKind::kStatus : LineKind::kPosition);
}

// A well-mixed 64-bit function of x (the finaliser of splitmix64).
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// A number in [low, high) drawn from the bits of h.
int32_t Between(uint64_t h, int32_t low, int32_t high) {
  return low + static_cast<int32_t>(h % static_cast<uint64_t>(high - low));
}

// The position of a position line, try `attempt` (a later try when an earlier one fell too
// near the edge of a filter's range): latitude and longitude in hundredths of a minute.
void SlotPosition(long slot, int attempt, int32_t* latitude, int32_t* longitude) {
  uint64_t h = Mix(static_cast<uint64_t>(slot) * 64 + static_cast<uint64_t>(attempt));
  *latitude = Between(h & 0xFFFFFFFF, kRegionSouth, kRegionNorth);
  *longitude = Between(h >> 32, kRegionWest, kRegionEast);
}

// The great-circle distance in km between two points in degrees, on a sphere of radius
// 6371.0 km (the haversine formula): the distance the r/ term measures.
double GreatCircleKm(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRadians = 3.14159265358979323846 / 180.0;
  double p1 = lat1 * kRadians, p2 = lat2 * kRadians;
  double dp = p2 - p1, dl = (lon2 - lon1) * kRadians;
  double a = std::sin(dp / 2) * std::sin(dp / 2) +
             std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  return 2.0 * 6371.0 * std::asin(std::sqrt(std::min(a, 1.0)));
}

// The filter line of slot into out (length + 3 bytes at least), zero-terminated; its
// position (used by position lines only) in hundredths of a minute. Returns its length.
int MakeFilterLine(char* out, long slot, unsigned run, int length, int32_t latitude,
                   int32_t longitude) {
  int n = snprintf(out, 32, "BN%03u>APRS,WIDE1-1:", static_cast<unsigned>(slot % 200));
  switch (KindOfSlot(slot)) {
    case LineKind::kPosition: {
      int32_t lon = longitude < 0 ? -longitude : longitude;
      n += snprintf(out + n, 32, "!%02d%02d.%02dN/%03d%02d.%02d%c-", latitude / kUnitsPerDegree,
                    latitude % kUnitsPerDegree / 100, latitude % 100, lon / kUnitsPerDegree,
                    lon % kUnitsPerDegree / 100, lon % 100, longitude < 0 ? 'W' : 'E');
      break;
    }
    case LineKind::kMessage:
      n += snprintf(out + n, 32, ":N0CALL-5 :");
      break;
    case LineKind::kStatus:
      n += snprintf(out + n, 32, ">");
      break;
  }
  for (int i = n; i < length - static_cast<int>(kFilterTail); ++i) {
    out[i] = static_cast<char>('a' + (static_cast<uint64_t>(slot) + static_cast<uint64_t>(i)) % 26);
  }
  snprintf(out + length - kFilterTail, kFilterTail + 1, " t%04x %08u", run & 0xFFFF,
           static_cast<unsigned>(slot % 100000000));
  return length;
}

// The run tag of a line that ends in a filter line's tail, or -1; *slot is then its number.
long FilterTag(const char* line, size_t len, long* slot) {
  const char* t = line + len - kFilterTail;
  if (len < kFilterTail || t[0] != ' ' || t[1] != 't' || t[6] != ' ') return -1;
  long tag = 0;
  for (int i = 2; i < 6; ++i) {
    char c = t[i];
    int d = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
    if (d < 0) return -1;
    tag = tag * 16 + d;
  }
  long number = 0;
  for (size_t i = 7; i < kFilterTail; ++i) {
    if (t[i] < '0' || t[i] > '9') return -1;
    number = number * 10 + (t[i] - '0');
  }
  *slot = number;
  return tag;
}

// The filter of client index: "r/LAT/LON/KM t/m t/s", its centre spread over the middle of
// the region (47 to 53 north, 4.5 west to 6.5 east) and its range 40 to 120 km, so that it
// passes some 0.5 to 5 % of the positions, and every message and status (2 % of the lines).
// The centre and the range as the text gives them into *latitude, *longitude and *km.
std::string ClientFilter(int index, double* latitude, double* longitude, double* km) {
  uint64_t h = Mix(0xF117E5ULL * 1000003 + static_cast<uint64_t>(index));
  double lat = 47.0 + static_cast<double>(h % 6000) / 1000.0;
  double lon = -4.5 + static_cast<double>((h >> 16) % 11000) / 1000.0;
  int range = 40 + static_cast<int>((h >> 32) % 81);
  char latText[16], lonText[16], text[96];
  snprintf(latText, sizeof latText, "%.3f", lat);
  snprintf(lonText, sizeof lonText, "%.3f", lon);
  snprintf(text, sizeof text, "r/%s/%s/%d t/m t/s", latText, lonText, range);
  *latitude = strtod(latText, nullptr);
  *longitude = strtod(lonText, nullptr);
  *km = range;
  return text;
}

// ---- Small helpers ----------------------------------------------------------------------

// Writes all n bytes to fd (blocking or not), waiting for room as needed. FALSE on an error.
bool WriteAll(int fd, const char* p, size_t n, bool socket) {
  while (n > 0) {
    ssize_t w = socket ? send(fd, p, n, MSG_NOSIGNAL) : write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      poll(&pfd, 1, 100);
      continue;
    }
    return false;
  }
  return true;
}

// ---- What the kernel dropped --------------------------------------------------------------

// Datagrams the kernel dropped at the UDP sockets bound to port, IPv4 and IPv6 (the drops
// column of /proc/net/udp and /proc/net/udp6: a full receive buffer), or -1 when no socket
// of that port is listed.
long long UdpSocketDrops(int port) {
  long long drops = -1;
  for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
    FILE* f = fopen(file, "r");
    if (f == nullptr) continue;
    char line[512];
    if (fgets(line, sizeof line, f) == nullptr) {  // the column names
      fclose(f);
      continue;
    }
    while (fgets(line, sizeof line, f) != nullptr) {
      char local[64];
      if (sscanf(line, "%*s %63s", local) != 1) continue;
      const char* colon = strrchr(local, ':');
      if (colon == nullptr || strtol(colon + 1, nullptr, 16) != port) continue;
      // drops is the last column; the line ends in blanks.
      size_t end = strlen(line);
      while (end > 0 && isspace(static_cast<unsigned char>(line[end - 1]))) line[--end] = 0;
      const char* last = strrchr(line, ' ');
      if (last == nullptr) continue;
      drops = std::max(drops, 0LL) + atoll(last + 1);
    }
    fclose(f);
  }
  return drops;
}

// The system's count of UDP datagrams dropped for a full receive buffer (RcvbufErrors of
// /proc/net/snmp), or -1. Every socket of the machine counts in it.
long long UdpReceiveBufferErrors() {
  FILE* f = fopen("/proc/net/snmp", "r");
  if (f == nullptr) return -1;
  char names[1024], values[1024];
  long long result = -1;
  while (fgets(names, sizeof names, f) != nullptr && fgets(values, sizeof values, f) != nullptr) {
    if (strncmp(names, "Udp: ", 5) != 0) continue;
    // The column of RcvbufErrors in the names line gives the value's column.
    int column = 0;
    char* save = nullptr;
    int wanted = -1;
    for (char* w = strtok_r(names, " \n", &save); w != nullptr;
         w = strtok_r(nullptr, " \n", &save)) {
      if (strcmp(w, "RcvbufErrors") == 0) wanted = column;
      ++column;
    }
    column = 0;
    for (char* w = strtok_r(values, " \n", &save); w != nullptr;
         w = strtok_r(nullptr, " \n", &save)) {
      if (column++ == wanted) result = atoll(w);
    }
    break;
  }
  fclose(f);
  return result;
}

// ---- The server process ------------------------------------------------------------------

// The clients that the server's table holds unless --max-clients says otherwise.
constexpr int kDefaultTable = 30;

class Server {
 public:
  ~Server() {
    Stop();
    if (master_ >= 0) close(master_);
    if (!keep_) bench::RemoveTree(dir_);
  }

  // Makes the directory (with the history file), the pseudo-terminal and a port, starts
  // the server and waits for "Server start". FALSE with a message on failure.
  bool Start(const Options& o) {
    keep_ = o.keep;
    char tmpl[] = "/tmp/vantorel-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return Fail("mkdtemp");
    dir_ = tmpl;
    if (o.history > 0 && !WriteHistory(o.history)) return Fail("history.txt");

    std::string slave;
    master_ = bench::OpenRawPty(&slave);
    if (master_ < 0) return Fail("pty");

    port_ = FreePort();
    if (port_ < 0) return Fail("no free port");
    std::string portText = std::to_string(port_);
    // An installed configuration file must not change the server measured.
    std::vector<std::string> args = {o.server, "--no-config", slave, portText};
    if (o.inject == Inject::kKiss) args.insert(args.begin() + 1, "--kiss");
    // More clients than the default table holds: a table of their number.
    if (o.table > 0) {
      args.insert(args.begin() + 1, {"--max-clients", std::to_string(o.table)});
    } else if (o.clients > kDefaultTable) {
      args.insert(args.begin() + 1, {"--max-clients", std::to_string(o.clients)});
    }
    if (!o.report.empty()) args.insert(args.begin() + 1, {"--report", o.report});
    if (o.aprsis) {
      // A second free port; FreePort may give the first again while nothing holds it.
      for (int tries = 0; tries < 20 && (aprsisPort_ < 0 || aprsisPort_ == port_); ++tries) {
        aprsisPort_ = FreePort();
      }
      if (aprsisPort_ < 0 || aprsisPort_ == port_) return Fail("no second free port");
      args.insert(args.begin() + 1,
                  {"--aprsis-port", std::to_string(aprsisPort_), "--server-id", o.serverId});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Our environment, with the --server-env settings in place of the same names.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const char* eq = strchr(*e, '=');
      size_t name = eq != nullptr ? static_cast<size_t>(eq - *e) : strlen(*e);
      bool replaced = false;
      for (const std::string& set : o.serverEnv) {
        replaced = replaced ||
                   (set.size() > name && set[name] == '=' && memcmp(set.data(), *e, name) == 0);
      }
      if (!replaced) env.push_back(*e);
    }
    env.insert(env.end(), o.serverEnv.begin(), o.serverEnv.end());
    for (const std::string& e : env) {
      static const char kWindow[] = "VANTOREL_TEST_DUPE_WINDOW_MS=";
      if (e.compare(0, sizeof kWindow - 1, kWindow) == 0) {
        dupeCheckOff_ = atol(e.c_str() + sizeof kWindow - 1) <= 0;
      }
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      return Fail("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    if (rc != 0) {
      close(out[0]);
      close(err[0]);
      errno = rc;
      return Fail(o.server.c_str());
    }
    pid_ = pid;
    outReader_ = std::thread([this, fd = out[0]] { DrainOut(fd); });
    errReader_ = std::thread([this, fd = err[0]] { DrainErr(fd); });

    std::unique_lock<std::mutex> hold(mutex_);
    bool up = started_cv_.wait_for(hold, std::chrono::seconds(20),
                                   [this] { return started_ || outClosed_; });
    if (!up || !started_) {
      hold.unlock();
      fprintf(stderr, "fanout_tool: the server did not start; its error stream:\n%s\n",
              Err().c_str());
      return false;
    }
    return true;
  }

  // Stops the server: the key q, then SIGKILL when it has not ended within 15 s.
  void Stop() {
    if (pid_ <= 0) return;
    if (stdin_ >= 0) {
      (void)!write(stdin_, "q", 1);
      close(stdin_);
      stdin_ = -1;
    }
    int64_t end = NowNs() + 15 * 1000000000LL;
    int status = 0;
    bool reaped = false;
    while (NowNs() < end) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped = true;
        break;
      }
      usleep(20000);
    }
    if (!reaped) {
      fprintf(stderr, "fanout_tool: the server did not stop after q; killing it\n");
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

  int port() const { return port_; }
  // The APRS-IS port, -1 when the server has none.
  int aprsisPort() const { return aprsisPort_; }
  // TRUE when the server's environment turns the APRS-IS port's duplicate check off
  // (VANTOREL_TEST_DUPE_WINDOW_MS 0 or less).
  bool dupeCheckOff() const { return dupeCheckOff_; }
  int pid() const { return pid_; }
  int tnc() const { return master_; }
  // Report lines ("Sent ...") and datagrams shown ("127.0.0.1: ...") on standard output.
  uint64_t Reports() const { return reports_.load(); }
  uint64_t Datagrams() const { return datagrams_.load(); }
  bool Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Err() {
    std::lock_guard<std::mutex> hold(mutex_);
    return err_;
  }

 private:
  bool Fail(const char* what) {
    fprintf(stderr, "fanout_tool: %s: %s\n", what, strerror(errno));
    return false;
  }

  bool WriteHistory(int records) {
    std::string path = dir_ + "/history.txt";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    // Distinct stations (distinct first five characters), so every record is kept.
    for (int i = 0; i < records; ++i) {
      fprintf(f, "30 7 Q%04d-%d>APRS,WIDE2-1:!4903.50N/07201.75W-PHG2360 history record %05d\r\n",
              i % 10000, i / 10000, i);
    }
    return fclose(f) == 0;
  }

  // Counts the report lines ("Sent ...") and watches for "Server start" on standard output.
  void DrainOut(int fd) {
    char buf[65536];
    std::string partial;  // the start of a line not ended yet (kept short)
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      size_t start = 0;
      uint64_t sent = 0;
      uint64_t shown = 0;
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (buf[i] != '\n') continue;
        const char* line = buf + start;
        size_t len = i - start;
        std::string joined;
        if (!partial.empty()) {
          joined = partial + std::string(line, len);
          partial.clear();
          line = joined.data();
          len = joined.size();
        }
        if (len >= 5 && memcmp(line, "Sent ", 5) == 0) ++sent;
        if (len >= 11 && memcmp(line, "127.0.0.1: ", 11) == 0) ++shown;
        if (!started_ && len == 12 && memcmp(line, "Server start", 12) == 0) {
          std::lock_guard<std::mutex> hold(mutex_);
          started_ = true;
          started_cv_.notify_all();
        }
        start = i + 1;
      }
      if (start < static_cast<size_t>(n) && partial.size() < 64) {
        partial.append(buf + start, std::min<size_t>(static_cast<size_t>(n) - start, 64));
      }
      reports_ += sent;
      datagrams_ += shown;
    }
    close(fd);
    std::lock_guard<std::mutex> hold(mutex_);
    outClosed_ = true;
    started_cv_.notify_all();
  }

  void DrainErr(int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> hold(mutex_);
      if (err_.size() < 65536) err_.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }

  std::string dir_;
  bool keep_ = false;
  int master_ = -1;
  int port_ = -1;
  int aprsisPort_ = -1;
  bool dupeCheckOff_ = false;
  int stdin_ = -1;
  pid_t pid_ = -1;
  std::thread outReader_, errReader_;
  std::atomic<uint64_t> reports_{0};
  std::atomic<uint64_t> datagrams_{0};
  std::mutex mutex_;
  std::condition_variable started_cv_;
  bool started_ = false;
  bool outClosed_ = false;
  std::string err_;
};

// ---- Clients and readers ------------------------------------------------------------------

// What the readers of one server share: when each line was injected, and which lines the
// clients are to get.
struct Shared {
  Options o;
  unsigned run = 0;
  std::unique_ptr<std::atomic<int64_t>[]> sentNs;  // injection time per line, 0 = not yet
  bool dupesArrive = true;  // the duplicates reach the clients: the client port gets every
                            // copy, the APRS-IS port only with its duplicate check off
  std::atomic<bool> stop{false};
  // --filters: the position of each slot's line, hundredths of a minute (positions only).
  std::vector<int32_t> latitudes, longitudes;

  // TRUE when the line of injection slot `slot` is to reach every client (without filters).
  bool Expected(long slot) const { return dupesArrive || !IsDupeSlot(slot, o.dupes); }

  // The line of slot into out (length + 3 bytes at least), zero-terminated; its length.
  int SlotLine(char* out, long slot) const {
    if (o.filters) {
      size_t i = static_cast<size_t>(slot);
      return MakeFilterLine(out, slot, run, o.length, latitudes[i], longitudes[i]);
    }
    return MakeSlotLine(out, slot, run, o.length, o.dupes);
  }
};

struct Client {
  int fd = -1;
  std::vector<char> buf;  // bytes not parsed yet: buf[0, used)
  size_t used = 0;
  std::vector<uint8_t> seen;  // per line: how often it arrived
  uint64_t received = 0;      // bench lines that arrived whole, repeated ones included
  uint64_t bad = 0;           // lines of this run that arrived cut, mixed, out of order, with
                              // a zero the APRS-IS port does not send, or not expected at all
  int64_t lastSeq = -1;
  bool closed = false;
  // --filters: the filter it logs in with, its range term's centre (degrees) and km, and per
  // line whether the filter passes it.
  std::string filter;
  double latitude = 0, longitude = 0, km = 0;
  std::vector<uint8_t> want;
};

// TRUE when the line of slot is to reach client c: the line its filter passes, or without
// filters every line the server sends on.
bool Wants(const Shared& sh, const Client& c, long slot) {
  return c.want.empty() ? sh.Expected(slot) : c.want[static_cast<size_t>(slot)] != 0;
}

class Reader {
 public:
  Reader(Shared* shared, std::vector<Client*> clients, int extraFd)
      : shared_(shared), clients_(std::move(clients)), extraFd_(extraFd) {}

  void Run() {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < clients_.size(); ++i) {
      struct epoll_event ev;
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, clients_[i]->fd, &ev);
      Parse(clients_[i], NowNs());  // bytes that came with the connect
    }
    if (extraFd_ >= 0) {
      struct epoll_event ev;
      ev.events = EPOLLIN;
      ev.data.u64 = UINT64_MAX;
      epoll_ctl(ep, EPOLL_CTL_ADD, extraFd_, &ev);
    }
    struct epoll_event events[64];
    while (!shared_->stop.load(std::memory_order_relaxed)) {
      int n = epoll_wait(ep, events, 64, 50);
      for (int k = 0; k < n; ++k) {
        if (events[k].data.u64 == UINT64_MAX) {
          char sink[4096];
          if (read(extraFd_, sink, sizeof sink) <= 0) {
            epoll_ctl(ep, EPOLL_CTL_DEL, extraFd_, nullptr);
          }
          continue;
        }
        Client* c = clients_[events[k].data.u64];
        if (!ReadClient(c)) epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
      }
    }
    close(ep);
  }

  std::atomic<uint64_t> lines{0};   // bench lines received, for the progress watch
  std::atomic<int64_t> lastNs{0};   // time of the latest bench line
  std::vector<uint32_t> latencyUs;  // one sample per line per client

 private:
  // Reads what is waiting. FALSE once the connection has ended.
  bool ReadClient(Client* c) {
    for (int rounds = 0; rounds < 16; ++rounds) {
      if (c->buf.size() - c->used < 65536) c->buf.resize(c->used + 65536);
      ssize_t n = recv(c->fd, c->buf.data() + c->used, c->buf.size() - c->used, 0);
      if (n > 0) {
        c->used += static_cast<size_t>(n);
        Parse(c, NowNs());
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      c->closed = true;
      return false;
    }
    return true;
  }

  // Takes every complete line out of the client's buffer. Lines that are not this run's
  // (history, welcome file, notices, keepalives) are passed over.
  void Parse(Client* c, int64_t now) {
    const Options& o = shared_->o;
    // The client port ends a line of the TNC or of a client with CR LF and a zero; the
    // APRS-IS port with CR LF alone.
    bool zero = !o.aprsis &&
                (o.inject == Inject::kTnc || o.inject == Inject::kKiss || o.inject == Inject::kTcp);
    char* b = c->buf.data();
    size_t pos = 0;
    uint64_t got = 0;
    for (;;) {
      if (pos == c->used) break;  // nothing left (and an empty buffer may have no storage yet)
      char* crlf = static_cast<char*>(memmem(b + pos, c->used - pos, "\r\n", 2));
      if (crlf == nullptr) break;
      size_t start = pos;
      while (start < static_cast<size_t>(crlf - b) && b[start] == 0) ++start;
      const char* line = b + start;
      size_t len = static_cast<size_t>(crlf - line);
      size_t next = static_cast<size_t>(crlf - b) + 2;
      // A duplicate's path is one character longer ("WIDE1-1*"): its tag and number are too.
      size_t shift = len > kTagAt && line[kTagAt] == '*' ? 1 : 0;
      long filterSlot = -1;
      bool ours = o.filters ? FilterTag(line, len, &filterSlot) == static_cast<long>(shared_->run)
                            : RunTag(line + shift, len - shift) == static_cast<long>(shared_->run);
      if (ours && o.aprsis && start > pos) ++c->bad;  // a zero before it
      if (ours && zero) {
        if (next >= c->used) break;  // its zero byte has not come yet
        if (b[next] == 0) {
          ++next;
        } else {
          ++c->bad;
        }
      }
      pos = next;
      if (!ours) continue;
      // The slot of a duplicate is the one after the line it repeats.
      uint32_t seq = o.filters
                         ? static_cast<uint32_t>(filterSlot)
                         : static_cast<uint32_t>(strtoul(line + shift + kSeqAt, nullptr, 10)) +
                               static_cast<uint32_t>(shift);
      if (seq >= c->seen.size()) {
        ++c->bad;
        continue;
      }
      char expect[300];
      int expectLength = shared_->SlotLine(expect, seq);
      if (len != static_cast<size_t>(expectLength) || memcmp(expect, line, len) != 0) {
        ++c->bad;
        continue;
      }
      // A duplicate that the duplicate check let through, or a line the client's filter does
      // not pass.
      if (!Wants(*shared_, *c, seq)) {
        ++c->bad;
        continue;
      }
      if (static_cast<int64_t>(seq) <= c->lastSeq) ++c->bad;  // out of order or repeated
      c->lastSeq = seq;
      if (c->seen[seq] < 255) ++c->seen[seq];
      ++c->received;
      ++got;
      int64_t sent = shared_->sentNs[seq].load(std::memory_order_acquire);
      if (sent > 0) latencyUs.push_back(static_cast<uint32_t>((now - sent) / 1000));
    }
    if (pos > 0) {
      memmove(b, b + pos, c->used - pos);
      c->used -= pos;
    }
    if (c->used > (1u << 20)) c->used = 0;  // no line end in a megabyte: not ours
    if (got > 0) {
      lines.fetch_add(got, std::memory_order_relaxed);
      lastNs.store(now, std::memory_order_relaxed);
    }
  }

  Shared* shared_;
  std::vector<Client*> clients_;
  int extraFd_;
};

// Connecting clients: every this many, the bytes waiting at those connected so far are read
// and discarded.
constexpr int kDrainEvery = 32;

// Reads and discards what waits at the client now, and what its buffer holds: notices only,
// before the run's first line.
void DiscardWaiting(Client* c) {
  char sink[65536];
  while (recv(c->fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  c->used = 0;
}

// Connects one client and reads until its own connect notice has arrived (after the history
// and the welcome file), so that it is known to be in the session table. On the APRS-IS port
// (o.aprsis) it first waits for the banner, logs in as BC and the index in four digits with
// that call's passcode (and the client's filter, when it has one), and waits for the logresp
// that says it is verified. Bytes after the notice stay in the client's buffer.
bool ConnectClient(int port, Client* c, int index, const Options& o) {
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (c->fd < 0 || connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    fprintf(stderr, "fanout_tool: connect client %d: %s\n", index, strerror(errno));
    return false;
  }
  int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) | O_NONBLOCK);
  int64_t end = NowNs() + 20 * 1000000000LL;
  std::vector<char> buf(1 << 16);
  size_t used = 0;
  size_t from = 0;  // where the next text looked for may begin
  // Reads until text is in the buffer at from or later; moves from past it. FALSE when the
  // connection ends, the server says it is full or the time is up.
  auto await = [&](const std::string& text) {
    for (;;) {
      char* hit =
          static_cast<char*>(memmem(buf.data() + from, used - from, text.data(), text.size()));
      if (hit != nullptr) {
        from = static_cast<size_t>(hit - buf.data()) + text.size();
        return true;
      }
      if (used > 64 && memmem(buf.data(), used, "Max users exceeded", 18) != nullptr) return false;
      if (NowNs() >= end) return false;
      struct pollfd pfd = {c->fd, POLLIN, 0};
      poll(&pfd, 1, 100);
      if (buf.size() - used < 16384) buf.resize(buf.size() * 2);
      ssize_t n = recv(c->fd, buf.data() + used, buf.size() - used, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (n > 0) used += static_cast<size_t>(n);
    }
  };
  if (o.aprsis) {
    char call[16];
    snprintf(call, sizeof call, "BC%04d", index);
    char login[192];
    int n = snprintf(login, sizeof login, "user %s pass %d vers fanout_tool 1.0%s%s\r\n", call,
                     AprsIsPasscode(call, strlen(call)), c->filter.empty() ? "" : " filter ",
                     c->filter.c_str());
    std::string logresp = std::string("# logresp ") + call + " verified, server " + o.serverId;
    bool sent = await("# vantorel ") && WriteAll(c->fd, login, static_cast<size_t>(n), true);
    // The server writes the logresp and soon after the connect notice; with the logresp's
    // acknowledgement delayed (some 40 ms), the notice would wait for it: acknowledge at once.
    if (sent) setsockopt(c->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    if (!sent || !await(logresp + "\r\n")) {
      fprintf(stderr, "fanout_tool: client %d (%s) was not logged in verified; it got: %.*s\n",
              index, call, static_cast<int>(std::min<size_t>(used, 300)), buf.data());
      return false;
    }
  }
  if (!await("users online.\r\n")) {
    fprintf(stderr, "fanout_tool: client %d got no connect notice\n", index);
    return false;
  }
  c->buf.assign(buf.begin() + static_cast<long>(from), buf.begin() + static_cast<long>(used));
  c->used = c->buf.size();
  return true;
}

// ---- Injection --------------------------------------------------------------------------

// Sends the lines, paced or as fast as possible, and records when each one went: the clock is
// read after the bytes are made, just before the write. Paced, line i goes at firstNs + i /
// rate. The TNC gets each line as text ended by CR; the KISS TNC as the KISS frame of its
// AX.25 UI frame, made by the server's own codec. Returns the number of lines sent.
long InjectLines(Shared* sh, Server* server, int tcpFd, int port, int64_t firstNs) {
  const Options& o = sh->o;
  int fd = -1;
  const char* end = "\r";  // the TNC and a TCP client end a line with CR
  size_t endLen = 1;
  bool socket = true;
  if (o.inject == Inject::kTnc || o.inject == Inject::kKiss) {
    fd = server->tnc();
    socket = false;
  } else if (o.inject == Inject::kTcp) {
    fd = tcpFd;
  } else {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    end = "\r\n";  // a datagram reaches the clients as sent: make it a line
    endLen = 2;
  }
  char line[300];
  uint8_t frame[kAx25MaxFrame];
  uint8_t wrapped[KissWrapBytes(kAx25MaxFrame)];
  int64_t limit = firstNs + static_cast<int64_t>(o.duration * 1e9);
  double interval = o.rate > 0 ? 1e9 / o.rate : 0;
  long sent = 0;
  for (long i = 0; i < o.lines; ++i) {
    if (interval > 0) {
      SleepUntilNs(firstNs + static_cast<int64_t>(interval * static_cast<double>(i)));
    }
    if (NowNs() > limit) break;
    int length = sh->SlotLine(line, i);
    const char* bytes = line;
    size_t n = static_cast<size_t>(length) + endLen;
    if (o.inject == Inject::kKiss) {
      size_t frameLength = 0;
      const char* reason = "";
      if (!EncodeTnc2(line, static_cast<size_t>(length), frame, &frameLength, &reason)) {
        fprintf(stderr, "fanout_tool: EncodeTnc2 of line %ld: %s\n", i, reason);
        break;
      }
      n = KissWrap(0, frame, frameLength, wrapped);
      bytes = reinterpret_cast<const char*>(wrapped);
    } else {
      memcpy(line + length, end, endLen);
    }
    sh->sentNs[i].store(NowNs(), std::memory_order_release);
    if (o.inject == Inject::kUdp) {
      while (send(fd, bytes, n, 0) < 0) {
        if (errno == ENOBUFS || errno == EAGAIN) {
          struct pollfd pfd = {fd, POLLOUT, 0};
          poll(&pfd, 1, 10);
          continue;
        }
        if (errno != EINTR && errno != ECONNREFUSED) break;
      }
    } else if (!WriteAll(fd, bytes, n, socket)) {
      fprintf(stderr, "fanout_tool: injection write: %s\n", strerror(errno));
      break;
    }
    ++sent;
  }
  if (o.inject == Inject::kUdp) close(fd);
  return sent;
}

// Sends the lines through a pseudo-terminal of its own, paced as for the TNC, and measures
// from the write on the master side to the read on the other side: what the TNC's path costs
// before the server has seen a byte. Fills latencyUs; returns the lines sent, or -1.
long PtyBaseline(const Options& o, std::vector<uint32_t>* latencyUs) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return -1;
  struct termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  std::unique_ptr<std::atomic<int64_t>[]> sentNs(new std::atomic<int64_t>[o.lines]);
  for (long i = 0; i < o.lines; ++i) sentNs[i].store(0);
  std::atomic<long> arrived{0};
  std::atomic<bool> stop{false};
  unsigned run = static_cast<unsigned>(getpid() & 0xFFFF);
  std::thread reader([&] {
    std::string pending;
    char buf[4096];
    while (!stop.load()) {
      struct pollfd pfd = {slave, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      ssize_t n = read(slave, buf, sizeof buf);
      if (n <= 0) continue;
      int64_t now = NowNs();
      pending.append(buf, static_cast<size_t>(n));
      size_t cr;
      while ((cr = pending.find('\r')) != std::string::npos) {
        if (RunTag(pending.data(), cr) == static_cast<long>(run)) {
          long seq = strtol(pending.c_str() + kSeqAt, nullptr, 10);
          if (seq >= 0 && seq < o.lines && sentNs[seq].load() > 0) {
            latencyUs->push_back(static_cast<uint32_t>((now - sentNs[seq].load()) / 1000));
          }
          arrived.fetch_add(1);
        }
        pending.erase(0, cr + 1);
      }
    }
  });
  char line[300];
  int64_t t0 = NowNs();
  double interval = o.rate > 0 ? 1e9 / o.rate : 0;
  long sent = 0;
  for (long i = 0; i < o.lines; ++i) {
    if (interval > 0) SleepUntilNs(t0 + static_cast<int64_t>(interval * static_cast<double>(i)));
    MakeLine(line, static_cast<uint32_t>(i), run, o.length);
    line[o.length] = '\r';
    sentNs[i].store(NowNs());
    if (!WriteAll(master, line, static_cast<size_t>(o.length) + 1, false)) break;
    ++sent;
  }
  int64_t end = NowNs() + 2000000000LL;
  while (arrived.load() < sent && NowNs() < end) usleep(1000);
  stop = true;
  reader.join();
  close(slave);
  close(master);
  return sent;
}

// ---- Report -----------------------------------------------------------------------------

void PrintHeader() {
  printf("%-16s %4s %8s %8s %8s %5s %8s %8s %8s %9s %8s %7s %6s %6s %6s\n", "scenario", "clnt",
         "injected", "accepted", "lost", "bad", "p50 ms", "p99 ms", "max ms", "lines/s", "reports",
         "CPU s", "CPU %", "HWM MB", "RSS MB");
}

std::string Ms(double v) {
  if (v < 0) return "-";
  char b[32];
  snprintf(b, sizeof b, v < 10 ? "%.3f" : (v < 1000 ? "%.1f" : "%.0f"), v);
  return b;
}

std::string Num(double v, const char* fmt) {
  if (v < 0) return "-";
  char b[32];
  snprintf(b, sizeof b, fmt, v);
  return b;
}

// ---- One run ----------------------------------------------------------------------------

// After the last client's connect notice the server is still writing the report lines of the
// connects: the measured window starts this long after it.
constexpr useconds_t kSettleUs = 500000;

// How long a run keeps reading after the last line expected when duplicates are kept back.
constexpr int64_t kHeldBackGraceNs = 250000000;

// What one run measured.
struct Result {
  long injected = 0;
  uint64_t accepted = 0;                     // lines that reached one client at least
  uint64_t full = 0;                         // lines that reached every client
  uint64_t deliveries = 0;                   // (line, client) that should have arrived
  uint64_t lost = 0;                         // deliveries missing of them
  uint64_t bad = 0;                          // lines cut, mixed, repeated or out of order
  uint64_t closed = 0;                       // clients dropped
  uint64_t heldBack = 0;                     // duplicates injected that no client is to get
  uint64_t reports = 0;                      // "Sent" lines on the server's console
  uint64_t datagrams = 0;                    // datagrams the server showed
  long long kernelDrops = -1;                // UDP: dropped by the kernel at the server's
                                             // socket, -1 = unknown
  long long systemDrops = -1;                // UDP: receive-buffer drops of the whole system
  uint32_t p50Us = 0, p99Us = 0, maxUs = 0;  // latency, when samples > 0
  size_t samples = 0;
  double span = 0;       // seconds from the first injection to the last arrival
  double rate = -1;      // lines per second that reached every client, -1 = none
  double window = 0;     // seconds measured
  double cpu = -1;       // the server's CPU seconds over the window, -1 = unknown
  double cpuPct = -1;    // the same as % of one core
  long hwm = -1;         // the server's peak resident memory, kB, -1 = unknown
  long rss = -1;         // its resident memory at the end, kB
  long rssStart = -1;    // its resident memory before the first client connected, kB
  bool started = false;  // the server was started here (not attached)
  bool alive = true;     // the server was still running at the end

  // --filters: the share of the lines injected that a client's filter passes, the least,
  // the mean and the most over the clients; -1 without filters.
  double shareMin = -1, shareMean = -1, shareMax = -1;

  double LatencyMs(uint32_t us) const { return samples > 0 ? us / 1000.0 : -1; }
};

// A tag for the lines of a run, 0-0xFFFF, unlikely to be that of an earlier run.
unsigned NewRunTag() { return static_cast<unsigned>((getpid() ^ NowNs()) & 0xFFFF); }

// One server under test, started here or attached, with its clients and the readers over
// them. Start, Begin, Inject (or Idle), Collect and Finish in that order, on the main thread;
// Inject may run on a thread of its own while the main thread runs another run's Inject.
class FanoutRun {
 public:
  // A run of the options with `inject` as its single kind of injection.
  FanoutRun(const Options& o, Inject inject) {
    sh_.o = o;
    sh_.o.inject = inject;
  }

  ~FanoutRun() { StopReaders(); }

  const Options& options() const { return sh_.o; }

  // Starts the server (unless attached), connects the clients (each has seen its connect
  // notice) and starts the readers. run is the tag of this run's lines (0-0xFFFF). FALSE with
  // a message on failure.
  bool Start(unsigned run) {
    const Options& o = sh_.o;
    sh_.run = run;
    size_t slots = static_cast<size_t>(std::max<long>(o.lines, 1));
    sh_.sentNs.reset(new std::atomic<int64_t>[slots]);
    for (size_t i = 0; i < slots; ++i) sh_.sentNs[i].store(0, std::memory_order_relaxed);
    port_ = o.attachPort;
    pid_ = o.pid;
    if (o.attachHost.empty()) {
      server_.reset(new Server);
      if (!server_->Start(o)) return false;
      port_ = server_->port();
      pid_ = server_->pid();
    }
    r_.rssStart = pid_ > 0 ? bench::ProcessStatusValue(pid_, "VmRSS") : -1;
    sh_.dupesArrive = !o.aprsis || (server_ && server_->dupeCheckOff());
    int clientPort = o.aprsis ? server_->aprsisPort() : port_;
    for (int i = 0; i < o.clients; ++i) {
      clients_.emplace_back(new Client);
      clients_.back()->seen.assign(static_cast<size_t>(o.lines), 0);
    }
    if (o.filters) PlanFilters();
    for (int i = 0; i < o.clients; ++i) {
      if (!ConnectClient(clientPort, clients_[static_cast<size_t>(i)].get(), i, o)) {
        if (server_) fprintf(stderr, "server error stream:\n%s\n", server_->Err().c_str());
        return false;
      }
      // The connect notices of later clients pile up at the earlier ones until the readers
      // start; with hundreds of clients they would fill the earlier ones' buffers and the
      // server would drop them as stuck. Nothing of this run has been sent yet, so what
      // waits is only notices: it goes.
      if ((i + 1) % kDrainEvery == 0) {
        for (auto& c : clients_) DiscardWaiting(c.get());
      }
    }
    for (int r = 0; r < o.readers; ++r) {
      std::vector<Client*> mine;
      for (size_t i = static_cast<size_t>(r); i < clients_.size();
           i += static_cast<size_t>(o.readers)) {
        mine.push_back(clients_[i].get());
      }
      int extra = (r == 0 && server_) ? server_->tnc() : -1;  // what the server sends the TNC
      readers_.emplace_back(new Reader(&sh_, std::move(mine), extra));
    }
    for (auto& r : readers_) threads_.emplace_back([&r] { r->Run(); });
    return true;
  }

  // The start of the measured window: the server's counters and CPU time, and the clock.
  void Begin() {
    reports0_ = server_ ? server_->Reports() : 0;
    datagrams0_ = server_ ? server_->Datagrams() : 0;
    cpu0_ = pid_ > 0 ? ProcessCpuSeconds(pid_) : -1;
    if (sh_.o.inject == Inject::kUdp) {
      kernelDrops0_ = UdpSocketDrops(port_);
      systemDrops0_ = UdpReceiveBufferErrors();
    }
    t0_ = NowNs();
  }

  // Injects the lines, paced from firstNs. Returns the number sent.
  long Inject(int64_t firstNs) {
    injected_ = InjectLines(&sh_, server_.get(), clients_[0]->fd, port_, firstNs);
    return injected_;
  }

  // Injects nothing for the idle time.
  void Idle() { SleepUntilNs(t0_ + static_cast<int64_t>(sh_.o.idle * 1e9)); }

  // Waits for the lines still on their way (until every client has all of them, or nothing
  // has arrived for the drain time, or the deadline), then takes the end of the window.
  void Collect() {
    const Options& o = sh_.o;
    if (o.inject != Inject::kNone) {
      int64_t injectEnd = NowNs();
      int64_t deadline = injectEnd + static_cast<int64_t>(o.deadline * 1e9);
      uint64_t last = Received();
      int64_t lastChange = injectEnd;
      uint64_t want = ExpectedDeliveries();
      while (NowNs() < deadline) {
        uint64_t now = Received();
        if (now >= want) break;
        if (now != last) {
          last = now;
          lastChange = NowNs();
        } else if (NowNs() - lastChange > static_cast<int64_t>(o.drainMs) * 1000000) {
          break;
        }
        usleep(10000);
      }
      // A duplicate kept back, or a line a client's filter does not pass, is not waited for;
      // a while longer, so that one let through by mistake after the last line expected still
      // arrives and counts as bad.
      if (o.filters || ExpectedLines() < static_cast<uint64_t>(injected_)) {
        SleepUntilNs(std::min(deadline, NowNs() + kHeldBackGraceNs));
      }
    }
    t1_ = NowNs();
    r_.cpu = cpu0_ >= 0 && pid_ > 0 ? ProcessCpuSeconds(pid_) : -1;
    if (r_.cpu >= 0) r_.cpu -= cpu0_;
    r_.hwm = pid_ > 0 ? bench::ProcessStatusValue(pid_, "VmHWM") : -1;
    r_.rss = pid_ > 0 ? bench::ProcessStatusValue(pid_, "VmRSS") : -1;
    r_.reports = server_ ? server_->Reports() - reports0_ : 0;
    r_.datagrams = server_ ? server_->Datagrams() - datagrams0_ : 0;
    if (o.inject == Inject::kUdp) {
      long long k = UdpSocketDrops(port_);
      long long sys = UdpReceiveBufferErrors();
      r_.kernelDrops = k >= 0 && kernelDrops0_ >= 0 ? k - kernelDrops0_ : -1;
      r_.systemDrops = sys >= 0 && systemDrops0_ >= 0 ? sys - systemDrops0_ : -1;
    }
    r_.started = server_ != nullptr;
    r_.alive = !server_ || server_->Running();
  }

  // Stops the readers, the clients and the server, and works out the figures.
  Result Finish() {
    const Options& o = sh_.o;
    StopReaders();
    for (auto& c : clients_) close(c->fd);
    if (server_) server_->Stop();

    Result& r = r_;
    r.injected = injected_;
    // Per line: at how many of the clients that are to get it it arrived.
    for (long i = 0; i < injected_; ++i) {
      int wanted = 0;
      int at = 0;
      for (auto& c : clients_) {
        if (!Wants(sh_, *c, i)) continue;
        ++wanted;
        if (c->seen[static_cast<size_t>(i)] > 0) ++at;
      }
      if (wanted == 0) {
        ++r.heldBack;
        continue;
      }
      if (at > 0) ++r.accepted;
      if (at == wanted) ++r.full;
    }
    // Lost: deliveries (line, client) missing of those expected; a datagram that reached no
    // client is lost at every client. A duplicate kept back is not expected anywhere, nor a
    // line at a client whose filter does not pass it (its slot stays unseen there: an arrival
    // of it counts as bad instead).
    int64_t lastArrival = 0;
    for (auto& rd : readers_) lastArrival = std::max(lastArrival, rd->lastNs.load());
    double shares = 0;
    for (auto& c : clients_) {
      uint64_t base = 0;
      uint64_t distinct = 0;
      for (long i = 0; i < injected_; ++i) {
        if (!Wants(sh_, *c, i)) continue;
        ++base;
        distinct += c->seen[static_cast<size_t>(i)] > 0;
      }
      r.deliveries += base;
      r.lost += base - distinct;
      r.bad += c->bad + (c->received - distinct);  // duplicates count as bad
      r.closed += c->closed;
      if (o.filters && injected_ > 0) {
        double share = static_cast<double>(base) / static_cast<double>(injected_);
        r.shareMin = r.shareMin < 0 ? share : std::min(r.shareMin, share);
        r.shareMax = std::max(r.shareMax, share);
        shares += share;
      }
    }
    if (r.shareMax >= 0) r.shareMean = shares / static_cast<double>(clients_.size());
    std::vector<uint32_t> lat;
    for (auto& rd : readers_) lat.insert(lat.end(), rd->latencyUs.begin(), rd->latencyUs.end());
    r.samples = lat.size();
    if (!lat.empty()) {
      std::sort(lat.begin(), lat.end());
      r.p50Us = lat[lat.size() / 2];
      r.p99Us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
      r.maxUs = lat.back();
    }
    r.span = lastArrival > t0_ ? static_cast<double>(lastArrival - t0_) / 1e9 : 0;
    r.rate = r.span > 0 && injected_ > 0 ? static_cast<double>(r.full) / r.span : -1;
    r.window = static_cast<double>(t1_ - t0_) / 1e9;
    r.cpuPct = r.cpu >= 0 ? 100.0 * r.cpu / r.window : -1;
    return r;
  }

 private:
  // The lines injected so far that every client is to get.
  uint64_t ExpectedLines() const {
    uint64_t n = 0;
    for (long i = 0; i < injected_; ++i) n += sh_.Expected(i);
    return n;
  }

  // The deliveries (line, client) of the lines injected so far that are to arrive.
  uint64_t ExpectedDeliveries() const {
    uint64_t n = 0;
    for (auto& c : clients_) {
      for (long i = 0; i < injected_; ++i) n += Wants(sh_, *c, i);
    }
    return n;
  }

  // --filters: gives each client its filter, each slot its position, and works out which
  // lines each client is to get. A position that falls within 10 m of the edge of a client's
  // range is drawn again, so that the rounding of the server's arithmetic cannot decide.
  void PlanFilters() {
    const size_t slots = static_cast<size_t>(std::max<long>(sh_.o.lines, 1));
    for (size_t k = 0; k < clients_.size(); ++k) {
      Client& c = *clients_[k];
      c.filter = ClientFilter(static_cast<int>(k), &c.latitude, &c.longitude, &c.km);
      c.want.assign(slots, 0);
    }
    sh_.latitudes.assign(slots, 0);
    sh_.longitudes.assign(slots, 0);
    std::vector<double> km(clients_.size());
    for (size_t i = 0; i < slots; ++i) {
      long slot = static_cast<long>(i);
      if (KindOfSlot(slot) != LineKind::kPosition) {  // t/m and t/s: every client takes it
        for (auto& c : clients_) c->want[i] = 1;
        continue;
      }
      for (int attempt = 0;; ++attempt) {
        SlotPosition(slot, attempt, &sh_.latitudes[i], &sh_.longitudes[i]);
        double lat = static_cast<double>(sh_.latitudes[i]) / kUnitsPerDegree;
        double lon = static_cast<double>(sh_.longitudes[i]) / kUnitsPerDegree;
        bool near = false;
        for (size_t k = 0; k < clients_.size(); ++k) {
          const Client& c = *clients_[k];
          km[k] = GreatCircleKm(c.latitude, c.longitude, lat, lon);
          near = near || std::fabs(km[k] - c.km) < 0.01;
        }
        if (near && attempt < 100) continue;
        for (size_t k = 0; k < clients_.size(); ++k) {
          clients_[k]->want[i] = km[k] <= clients_[k]->km;
        }
        break;
      }
    }
  }

  uint64_t Received() const {
    uint64_t n = 0;
    for (auto& r : readers_) n += r->lines.load(std::memory_order_relaxed);
    return n;
  }

  void StopReaders() {
    sh_.stop = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  Shared sh_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  int pid_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<std::thread> threads_;
  uint64_t reports0_ = 0;
  uint64_t datagrams0_ = 0;
  long long kernelDrops0_ = -1;
  long long systemDrops0_ = -1;
  double cpu0_ = -1;
  int64_t t0_ = 0;
  int64_t t1_ = 0;
  long injected_ = 0;
  Result r_;
};

// One table row of a run.
void PrintRow(const std::string& label, int clients, const Result& r) {
  bool any = r.injected > 0;
  printf("%-16s %4d %8ld %8s %8s %5s %8s %8s %8s %9s %8s %7s %6s %6s %6s\n", label.c_str(), clients,
         r.injected, Num(any ? static_cast<double>(r.accepted) : -1, "%.0f").c_str(),
         Num(any ? static_cast<double>(r.lost) : -1, "%.0f").c_str(),
         Num(static_cast<double>(r.bad + r.closed), "%.0f").c_str(),
         Ms(r.LatencyMs(r.p50Us)).c_str(), Ms(r.LatencyMs(r.p99Us)).c_str(),
         Ms(r.LatencyMs(r.maxUs)).c_str(), Num(r.rate, "%.0f").c_str(),
         Num(r.started ? static_cast<double>(r.reports) : -1, "%.0f").c_str(),
         Num(r.cpu, "%.2f").c_str(), Num(r.cpuPct, "%.2f").c_str(),
         Num(r.hwm >= 0 ? r.hwm / 1024.0 : -1, "%.1f").c_str(),
         Num(r.rss >= 0 ? r.rss / 1024.0 : -1, "%.1f").c_str());
}

// The UDP figures beside a row: the datagrams that reached no client, and how many of them
// the kernel dropped (at the server's socket; the whole system's count as a cross-check).
void PrintUdpDrops(const std::string& label, const Result& r) {
  uint64_t none = static_cast<uint64_t>(r.injected) - r.accepted;
  long long own = r.kernelDrops >= 0 ? static_cast<long long>(none) - r.kernelDrops : -1;
  printf(
      "%-10s %llu datagrams reached no client; the kernel dropped %s at the server's socket "
      "(%s receive-buffer drops system-wide), the server %s\n",
      label.c_str(), static_cast<unsigned long long>(none),
      Num(static_cast<double>(r.kernelDrops), "%.0f").c_str(),
      Num(static_cast<double>(r.systemDrops), "%.0f").c_str(),
      Num(static_cast<double>(own), "%.0f").c_str());
}

// The memory line beside a row: the server's resident memory before the first client, and
// what its peak and its resident memory at the end come to per client above that.
void PrintPerClient(const std::string& label, int clients, const Result& r) {
  auto perClient = [&](long kb) {
    return kb >= 0 && r.rssStart >= 0 ? static_cast<double>(kb - r.rssStart) / clients : -1;
  };
  printf(
      "%-10s VmRSS %s MB before the first client; with %d: VmHWM %s MB, VmRSS %s MB, "
      "%s kB and %s kB a client\n",
      label.c_str(), Num(r.rssStart >= 0 ? r.rssStart / 1024.0 : -1, "%.1f").c_str(), clients,
      Num(r.hwm >= 0 ? r.hwm / 1024.0 : -1, "%.1f").c_str(),
      Num(r.rss >= 0 ? r.rss / 1024.0 : -1, "%.1f").c_str(), Num(perClient(r.hwm), "%.1f").c_str(),
      Num(perClient(r.rss), "%.1f").c_str());
}

// The filters' line beside a row: the share of the lines that the clients' filters pass.
void PrintShares(const std::string& label, const Result& r) {
  printf(
      "%-10s each session's filter passes %.1f %% of the lines (least %.1f %%, most %.1f %%): "
      "the positions within its range, every message and status\n",
      label.c_str(), 100 * r.shareMean, 100 * r.shareMin, 100 * r.shareMax);
}

// The full report of a run.
void PrintReport(const Options& o, const Result& r) {
  static const char* kKinds[] = {"tnc", "udp",  "tcp",         "none",
                                 "pty", "kiss", "tnc-vs-kiss", "tnc-vs-tnc"};
  printf("fan-out: %d clients%s, injection %s", o.clients, o.aprsis ? " on the APRS-IS port" : "",
         kKinds[static_cast<int>(o.inject)]);
  if (o.inject != Inject::kNone) {
    printf(", %d characters, %s\n", o.length,
           o.rate > 0 ? (Num(o.rate, "%.0f") + " lines/s").c_str() : "as fast as possible");
  } else {
    printf(", idle for %.0f s\n", o.idle);
  }
  printf("  lines injected        %ld\n", r.injected);
  if (o.filters && r.shareMean >= 0) PrintShares("  filters", r);
  if (o.dupes > 0) {
    printf("  duplicates            1 line in %d; %llu of them kept back, expected at no client\n",
           o.dupes, static_cast<unsigned long long>(r.heldBack));
  }
  printf("  lines accepted        %llu (arrived at one client at least)\n",
         static_cast<unsigned long long>(r.accepted));
  if (o.inject == Inject::kUdp) PrintUdpDrops("  datagrams", r);
  printf("  deliveries lost       %llu (of %llu)\n", static_cast<unsigned long long>(r.lost),
         static_cast<unsigned long long>(r.deliveries));
  printf("  cut, mixed, repeated  %llu; clients dropped %llu\n",
         static_cast<unsigned long long>(r.bad), static_cast<unsigned long long>(r.closed));
  printf("  latency ms            p50 %s  p99 %s  max %s\n", Ms(r.LatencyMs(r.p50Us)).c_str(),
         Ms(r.LatencyMs(r.p99Us)).c_str(), Ms(r.LatencyMs(r.maxUs)).c_str());
  printf("  delivered to all      %llu lines, %s lines/s over %.2f s\n",
         static_cast<unsigned long long>(r.full), Num(r.rate, "%.0f").c_str(), r.span);
  if (r.started) {
    printf("  report lines          %llu\n", static_cast<unsigned long long>(r.reports));
    if (o.inject == Inject::kUdp) {
      printf("  datagrams shown       %llu (taken by the server)\n",
             static_cast<unsigned long long>(r.datagrams));
    }
  }
  printf("  server CPU            %s s over %.2f s (%s %% of one core)\n",
         Num(r.cpu, "%.2f").c_str(), r.window, Num(r.cpuPct, "%.2f").c_str());
  printf("  server memory         VmHWM %s kB, VmRSS %s kB\n",
         Num(static_cast<double>(r.hwm), "%.0f").c_str(),
         Num(static_cast<double>(r.rss), "%.0f").c_str());
  if (o.perClient) PrintPerClient("  per client", o.clients, r);
}

// The name of a link in the comparison.
const char* LinkName(Inject kind) { return kind == Inject::kKiss ? "KISS" : "TNC2"; }

// The verdict on a link (b: KISS, or a second TNC2 server) against the TNC2 link (a) of the
// same run: both p50 and p99, b's excess over a, and PASS when every line reached every
// client on both links and b's p99 is at most goalMs above a's. Returns the verdict.
bool PrintComparison(const std::string& label, const Result& a, const Result& b, Inject kind,
                     double goalMs) {
  const char* name = LinkName(kind);
  bool whole = true;
  for (const Result* r : {&a, &b}) {
    whole = whole && r->injected > 0 && r->samples > 0 && r->lost == 0 && r->bad == 0 &&
            r->closed == 0 && r->alive;
  }
  long d50 = static_cast<long>(b.p50Us) - static_cast<long>(a.p50Us);
  long d99 = static_cast<long>(b.p99Us) - static_cast<long>(a.p99Us);
  bool pass = whole && d99 <= std::lround(goalMs * 1000);
  printf(
      "%-10s TNC2 p50 %s p99 %s | %s p50 %s p99 %s | %s - TNC2 p50 %+.3f p99 %+.3f ms"
      " | goal p99 +%.3f ms: %s\n",
      label.c_str(), Ms(a.LatencyMs(a.p50Us)).c_str(), Ms(a.LatencyMs(a.p99Us)).c_str(), name,
      Ms(b.LatencyMs(b.p50Us)).c_str(), Ms(b.LatencyMs(b.p99Us)).c_str(), name, d50 / 1000.0,
      d99 / 1000.0, goalMs, pass ? "PASS" : (whole ? "FAIL" : "FAIL (lines lost or bad)"));
  return pass;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--header") == 0) {
    PrintHeader();
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  // A thousand clients need more descriptors than a shell's usual soft limit of 1024.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    Usage();
    return 2;
  }
  if (o.inject == Inject::kPty) {
    std::vector<uint32_t> lat;
    long sent = PtyBaseline(o, &lat);
    if (sent < 0 || lat.empty()) {
      fprintf(stderr, "fanout_tool: pseudo-terminal: %s\n", strerror(errno));
      return 1;
    }
    std::sort(lat.begin(), lat.end());
    double p50 = lat[lat.size() / 2] / 1000.0;
    double p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1000.0;
    double mx = lat.back() / 1000.0;
    if (!o.row.empty()) {
      printf("%-16s %4s %8ld %8zu %8ld %5s %8s %8s %8s %9s %8s %7s %6s %6s %6s\n", o.row.c_str(),
             "-", sent, lat.size(), sent - static_cast<long>(lat.size()), "-", Ms(p50).c_str(),
             Ms(p99).c_str(), Ms(mx).c_str(), "-", "-", "-", "-", "-", "-");
    } else {
      printf("pseudo-terminal alone: %ld lines, %zu arrived; latency ms p50 %s  p99 %s  max %s\n",
             sent, lat.size(), Ms(p50).c_str(), Ms(p99).c_str(), Ms(mx).c_str());
    }
    return 0;
  }

  if (o.inject == Inject::kTncVsKiss || o.inject == Inject::kTncVsTnc) {
    // Two servers at once, the TNC2 link and the other, fed the same lines at the same pace;
    // the other's line goes half an interval after its TNC2 twin, so that the two servers never
    // work on a line at the same moment, while both see the same load of the machine over the
    // run.
    Inject other = o.inject == Inject::kTncVsKiss ? Inject::kKiss : Inject::kTnc;
    FanoutRun refRun(o, Inject::kTnc);
    FanoutRun otherRun(o, other);
    unsigned tag = NewRunTag();  // both servers get the very same lines
    if (!refRun.Start(tag) || !otherRun.Start(tag)) return 1;
    usleep(kSettleUs);
    refRun.Begin();
    otherRun.Begin();
    int64_t first = NowNs();
    double interval = o.rate > 0 ? 1e9 / o.rate : 0;
    std::thread refInjector([&] { refRun.Inject(first); });
    otherRun.Inject(first + static_cast<int64_t>(interval / 2));
    refInjector.join();
    refRun.Collect();
    otherRun.Collect();
    Result ref = refRun.Finish();
    Result res = otherRun.Finish();
    std::string label = !o.row.empty() ? o.row : (other == Inject::kKiss ? "kiss" : "tnc2");
    if (!o.row.empty()) {
      PrintRow(o.row + "-ref", o.clients, ref);
      PrintRow(o.row, o.clients, res);
    } else {
      printf("TNC2 link\n");
      PrintReport(refRun.options(), ref);
      printf("%s link%s\n", LinkName(other), other == Inject::kTnc ? ", a second server" : "");
      PrintReport(otherRun.options(), res);
    }
    PrintComparison(label, ref, res, other, o.goalMs);
    if (!ref.alive || !res.alive) {
      fprintf(stderr, "fanout_tool: a server ended during the run\n");
      return 1;
    }
    return 0;
  }

  FanoutRun run(o, o.inject);
  if (!run.Start(NewRunTag())) return 1;
  usleep(kSettleUs);
  run.Begin();
  if (o.inject == Inject::kNone) {
    run.Idle();
  } else {
    run.Inject(NowNs());
  }
  run.Collect();
  Result r = run.Finish();
  if (!o.row.empty()) {
    PrintRow(o.row, o.clients, r);
    if (o.inject == Inject::kUdp) PrintUdpDrops(o.row, r);
    if (o.filters && r.shareMean >= 0) PrintShares(o.row, r);
    if (o.perClient) PrintPerClient(o.row, o.clients, r);
  } else {
    PrintReport(o, r);
  }
  if (!r.alive) {
    fprintf(stderr, "fanout_tool: the server ended during the run\n");
    return 1;
  }
  return 0;
}
