// Pieces the bench programs share: the monotonic clock, a free port, a raw pseudo-terminal
// as the server's TNC, a process's CPU time and memory from /proc, and the removal of a
// temporary directory. Any thread; no state of their own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace bench {

// The monotonic clock in nanoseconds.
inline int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A TCP listener on 127.0.0.1, on a port of the kernel's choice given in *port; -1 when none
// could be made.
inline int ListenOnLoopback(int* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// A port number free for TCP on 127.0.0.1 and for UDP on every address right now (the
// server binds both), or -1 when none was found in 50 tries.
inline int FreePort() {
  for (int tries = 0; tries < 50; ++tries) {
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (t < 0 || bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (t >= 0) close(t);
      continue;
    }
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in b = a;
    b.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = u >= 0 && bind(u, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    if (u >= 0) close(u);
    close(t);
    if (free) return ntohs(a.sin_port);
  }
  return -1;
}

// Opens a pseudo-terminal for the server's TNC: the master end (close-on-exec, non-blocking)
// is the result and *slave the device path to hand to the server, or -1. The slave is made
// raw here: a new pseudo-terminal echoes and translates line ends until someone does, and the
// server sets the line up only after its listeners are running.
inline int OpenRawPty(std::string* slave) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return -1;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    close(master);
    return -1;
  }
  *slave = ptsname(master);
  int sfd = open(slave->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (sfd < 0) {
    close(master);
    return -1;
  }
  struct termios t;
  tcgetattr(sfd, &t);
  cfmakeraw(&t);
  tcsetattr(sfd, TCSANOW, &t);
  close(sfd);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  return master;
}

// CPU time (user + system) of a process in seconds, or -1.
inline double ProcessCpuSeconds(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (f == nullptr) return -1;
  char buf[2048];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char* p = strrchr(buf, ')');  // the command name may hold blanks
  if (p == nullptr) return -1;
  // Fields after the name start with field 3 (state); utime is field 14, stime 15.
  unsigned long long utime = 0, stime = 0;
  int field = 2;
  for (const char* q = p + 1; *q != 0 && field < 15;) {
    while (*q == ' ') ++q;
    ++field;
    if (field == 14) utime = strtoull(q, nullptr, 10);
    if (field == 15) stime = strtoull(q, nullptr, 10);
    while (*q != 0 && *q != ' ') ++q;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Name:   N" value of /proc/PID/status (kB for the memory lines, a count for Threads),
// or -1.
inline long ProcessStatusValue(int pid, const char* name) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = fopen(path, "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  size_t len = strlen(name);
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, name, len) == 0 && line[len] == ':') {
      value = atol(line + len + 1);
      break;
    }
  }
  fclose(f);
  return value;
}

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

// Removes a directory and everything below it (links themselves, never their targets).
inline void RemoveTree(const std::string& dir) {
  if (!dir.empty()) nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace bench
