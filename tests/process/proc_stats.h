// What a running server holds, read from /proc: open descriptors, threads, resident memory and
// the processor time it has used. For the churn, load and fault process tests.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

struct ProcStats {
  int fds = -1;      // entries of /proc/PID/fd
  int threads = -1;  // Threads: of /proc/PID/status
  long rssKb = -1;   // VmRSS: of /proc/PID/status, in KiB
};

inline ProcStats ReadProcStats(pid_t pid) {
  ProcStats st;
  std::string base = "/proc/" + std::to_string(pid);
  if (DIR* d = opendir((base + "/fd").c_str())) {
    st.fds = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++st.fds;
    }
    closedir(d);
  }
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "Threads:") in >> st.threads;
    if (key == "VmRSS:") in >> st.rssKb;
  }
  return st;
}

// What each open descriptor of the process refers to, one per line, for failure messages.
inline std::string ListFds(pid_t pid) {
  std::string out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[4096];
      ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      out += std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, n) : "?") + "\n";
    }
    closedir(d);
  }
  return out;
}

inline std::string Describe(const ProcStats& st) {
  return std::to_string(st.fds) + " descriptors, " + std::to_string(st.threads) + " threads, " +
         std::to_string(st.rssKb) + " KiB resident";
}

// User and system processor time of the process so far, in milliseconds.
inline long CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// Whether this test binary, and so the server built with it, runs under a sanitizer, whose
// shadow memory and quarantine make resident-memory figures meaningless.
constexpr bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}
