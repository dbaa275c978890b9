// Fuzz target: the password-file check. The input holds a mode byte, the typed user name and
// password (a line each, cut to 15 characters as the login dialogue cuts them) and the file;
// checkpass must agree with a plain reading of the file format, and with the fallback pair
// when the file cannot be opened.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/globals.h"
#include "net/net.h"

namespace {

// The next line of the input up to LF (not included), or the rest.
std::string TakeLine(const uint8_t* data, size_t size, size_t* at) {
  std::string line;
  while (*at < size && data[*at] != '\n') line.push_back(static_cast<char>(data[(*at)++]));
  if (*at < size) ++*at;
  return line;
}

// What the login dialogue stores: the first 15 characters, as a C string.
std::string Typed(const std::string& line) { return std::string(line.substr(0, 15).c_str()); }

bool WordSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string w;
  for (char c : line) {
    if (WordSpace(c)) {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w.push_back(c);
    }
  }
  if (!w.empty()) words.push_back(w);
  return words;
}

// The file line by line, split at LF: the first 252 characters of a line count and the rest
// of a longer line is dropped; a zero byte ends what a line holds; a last line without LF
// counts; comments start with "#" or "*".
bool ModelCheck(const std::string& file, const std::string& user, const std::string& pass) {
  size_t at = 0;
  while (at < file.size()) {
    size_t end = file.find('\n', at);
    if (end == std::string::npos) end = file.size();
    std::string line = file.substr(at, std::min<size_t>(end - at, 252)).c_str();
    at = end + 1;
    if (!line.empty() && (line[0] == '#' || line[0] == '*')) continue;
    std::vector<std::string> w = Words(line);
    if (w.size() >= 2 && w[0] == user && w[1] == pass) return true;
  }
  return false;
}

int FileDescriptor() {
  static int fd = memfd_create("password.txt", 0);
  if (fd < 0) abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0];
  size_t at = 1;
  std::string user = Typed(TakeLine(data, size, &at));
  std::string pass = Typed(TakeLine(data, size, &at));
  std::string file(reinterpret_cast<const char*>(data + at), size - at);

  bool expected;
  BOOL got;
  if (mode & 1) {
    // No file: only the fallback pair, and none when either half is empty.
    std::string fallbackUser = user.substr(0, (mode >> 1) & 7);
    std::string fallbackPass = pass.substr(0, (mode >> 4) & 7);
    if (fallbackUser.size() > 4) fallbackUser.resize(4);
    if (fallbackPass.size() > 4) fallbackPass.resize(4);
    strcpy(userDefault, fallbackUser.c_str());
    strcpy(passDefault, fallbackPass.c_str());
    expected = !fallbackUser.empty() && !fallbackPass.empty() && fallbackUser == user &&
               fallbackPass == pass;
    got = checkpass("/nonexistent/password.txt", user.c_str(), pass.c_str());
  } else {
    int fd = FileDescriptor();
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) {
      abort();
    }
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    expected = ModelCheck(file, user, pass);
    got = checkpass(name.c_str(), user.c_str(), pass.c_str());
  }
  if ((got != 0) != expected) abort();
  return 0;
}
