// Fuzz target: the readers of the operator's text files. The input is read as a TNC command
// file ("init.tnc", "restore.tnc") and as a welcome file ("welcome.txt"); what each reader
// delivers must equal what a plain split of the file at its line ends gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/net.h"
#include "tnc/tnc_internal.h"

namespace {

// The lines of the file that end in LF, without that LF and without any CR byte.
std::vector<std::string> EndedLines(const std::string& file) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : file) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line.push_back(c);
    }
  }
  return lines;
}

template <typename Reader>
std::vector<std::string> ReadAll(const uint8_t* data, size_t size, Reader next) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (f == nullptr) abort();
  std::vector<std::string> got;
  std::string line;
  while (next(f, &line)) got.push_back(line);
  fclose(f);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen wants a buffer
  std::string file(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = EndedLines(file);

  std::vector<std::string> commands;
  for (const std::string& l : lines) {
    if (!l.empty() && (l[0] == '*' || l[0] == '#')) continue;
    commands.push_back(l + "\r");
  }
  if (ReadAll(data, size, [](FILE* f, std::string* l) { return NextCommandLine(f, l); }) !=
      commands) {
    abort();
  }

  std::vector<std::string> welcome;
  for (const std::string& l : lines) {
    if (!l.empty()) welcome.push_back(l + "\r\n");
  }
  // The welcome reader works on the file's bytes in memory and appends line after line.
  std::vector<std::string> sent;
  std::string text;
  size_t at = 0;
  size_t before = 0;
  while (NextWelcomeLine(file.data(), file.size(), &at, &text)) {
    sent.push_back(text.substr(before));
    before = text.size();
  }
  if (sent != welcome || text.size() != before) abort();
  return 0;
}
