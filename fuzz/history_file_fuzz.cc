// Fuzz target: the history file reader. The input is the file; the records that a plain reader
// of the file format finds are offered to the model history, and the real history after
// ReadHistory must equal it, with the same count of records read. A file the reader stopped
// in before its end must be set aside whole as history.txt.bad; any other stays as it was.
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "history/history.h"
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

// Reads the file by its format and offers every record to the model. Returns the count;
// *early tells that the reading stopped at a record it could not read, before the end.
int ModelRead(const std::string& f, model::History* m, bool* early) {
  size_t at = 0;
  int count = 0;
  int ttl = 0;
  int allowance = 0;
  *early = false;
  for (;;) {
    size_t recordStart = at;
    if (!ModelNumber(f, &at, &ttl)) {
      // Only white space left is the end of the file; anything else is a bad record.
      *early = f.find_first_not_of(" \t\n\v\f\r", recordStart) != std::string::npos;
      break;
    }
    if (!ModelNumber(f, &at, &allowance)) {
      *early = true;
      break;
    }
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

// A directory of this run for the file and the one it may be renamed to; removed at exit.
const std::string& Directory();

void RemoveDirectory() {
  unlink((Directory() + "/history.txt").c_str());
  unlink((Directory() + "/history.txt.bad").c_str());
  rmdir(Directory().c_str());
}

const std::string& Directory() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/history_file_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    auto* made = new std::string(tmpl);
    return made;
  }();
  static const bool removed = atexit(RemoveDirectory) == 0;
  (void)removed;
  return *dir;
}

std::string Slurp(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "(missing)";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string name = Directory() + "/history.txt";
  const std::string bad = name + ".bad";
  FILE* f = fopen(name.c_str(), "wb");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
  unlink(bad.c_str());
  static FILE* quiet = fopen("/dev/null", "w");

  model::ResetRealHistory();
  unsigned long changesAtReset = HistoryChanges;
  unsigned long savedBefore = HistorySavedChanges;
  model::History m;
  bool early = false;
  int expected = ModelRead(input, &m, &early);
  if (ReadHistory(name.c_str(), quiet) != expected) abort();
  model::CheckRealEqualsModel(m, changesAtReset);
  if (early) {
    // Set aside whole for the operator; what was read is still to be saved.
    if (Slurp(bad) != input || access(name.c_str(), F_OK) == 0) abort();
    if (HistorySavedChanges != savedBefore) abort();
  } else {
    // Left as it was, and nothing read back counts as a change to save.
    if (Slurp(name) != input || access(bad.c_str(), F_OK) == 0) abort();
    if (HistorySavedChanges != HistoryChanges) abort();
  }
  return 0;
}
