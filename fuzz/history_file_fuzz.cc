// Fuzz target: the history file reader. The input is the file; the records that a plain reader
// of the file format finds are offered to the model history, and the real history after
// ReadHistory must equal it, with the same count of records read.
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "history_model.h"

namespace {

// A number as the reader takes it: white space, an optional sign, decimal digits, within int.
bool ModelNumber(const std::string& f, size_t* at, int* value) {
  size_t i = *at;
  while (i < f.size() && isspace(static_cast<unsigned char>(f[i]))) ++i;
  bool negative = false;
  if (i < f.size() && (f[i] == '-' || f[i] == '+')) negative = f[i++] == '-';
  size_t start = i;
  while (i < f.size() && isdigit(static_cast<unsigned char>(f[i]))) ++i;
  if (i == start) return false;
  std::string digits = f.substr(start, i - start);
  digits.erase(0, digits.find_first_not_of('0'));
  if (digits.size() > 10) return false;
  long long v = digits.empty() ? 0 : std::stoll(digits);
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *value = static_cast<int>(v);
  *at = i;
  return true;
}

// Reads the file by its format and offers every record to the model. Returns the count.
int ModelRead(const std::string& f, model::History* m) {
  size_t at = 0;
  int count = 0;
  int ttl = 0;
  int allowance = 0;
  while (ModelNumber(f, &at, &ttl) && ModelNumber(f, &at, &allowance)) {
    if (at < f.size()) ++at;  // the blank after the allowance, whatever it is
    size_t end = f.find('\n', at);
    bool hasLf = end != std::string::npos;
    if (!hasLf) end = f.size();
    std::string raw = f.substr(at, end - at);
    at = hasLf ? end + 1 : end;
    if (hasLf && !raw.empty() && raw.back() == '\r') raw.pop_back();
    raw = raw.c_str();  // a zero byte ends the line
    if (raw.size() > 252) raw.resize(252);
    m->Add((raw + "\r\n").c_str(), ttl, allowance);
    ++count;
  }
  return count;
}

int FileDescriptor() {
  static int fd = memfd_create("history.txt", 0);
  if (fd < 0) abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = FileDescriptor();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  std::string name = "/proc/self/fd/" + std::to_string(fd);

  model::ResetRealHistory();
  unsigned long changesAtReset = HistoryChanges;
  model::History m;
  int expected = ModelRead(std::string(reinterpret_cast<const char*>(data), size), &m);
  if (ReadHistory(name.c_str()) != expected) abort();
  model::CheckRealEqualsModel(m, changesAtReset);
  // Nothing read back counts as a change to save.
  if (HistorySavedChanges != HistoryChanges) abort();
  return 0;
}
