// Fuzz target: the matching functions and the duplicate walk on arbitrary lines. The input is a
// run of operations (add a line with some time-to-live and allowance, or an expiry pass); after
// each the real list must equal a plain model of the rules, and the matching functions must
// agree with their models on the line and the one before it.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "history/history.h"
#include "history_model.h"

namespace {

int Allowance(uint8_t b) {
  if (b == 0xFE) return INT_MIN;
  if (b == 0xFF) return INT_MAX;
  return static_cast<int>(b % 12) - 2;
}

void CheckMatching(const char* line, const char* other) {
  if ((CmpDest(line, other) != 0) != model::CmpDest(line, other)) abort();
  if ((CmpDest(line, "ID") != 0) != model::CmpDest(line, "ID")) abort();
  if ((callsign(line, other) != 0) != model::Callsign(line, other)) abort();
  if ((CompareSourceCalls(line, other) != 0) != model::CompareSourceCalls(line, other)) abort();
  if ((CompareSourceCalls(other, line) != 0) != model::CompareSourceCalls(other, line)) abort();
  int age = 0, count = 0, mage = 0, mcount = 0;
  GetMaxAgeAndCount(line, &age, &count);
  model::GetMaxAgeAndCount(line, &mage, &mcount);
  if (age != mage || count != mcount) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  model::ResetRealHistory();
  unsigned long changesAtReset = HistoryChanges;
  model::History m;
  std::string previous;
  size_t at = 0;
  while (at < size) {
    uint8_t op = data[at++];
    if (op % 8 == 7) {
      if (DeleteOldItems() != m.Expire()) abort();
      model::CheckRealEqualsModel(m, changesAtReset);
      continue;
    }
    int ttl = static_cast<int>(op >> 3) - 4;
    int allowance = at < size ? Allowance(data[at++]) : 7;
    // The line: the bytes up to the next LF; a zero byte ends it as the C string it becomes.
    std::string line;
    while (at < size && data[at] != '\n') line.push_back(static_cast<char>(data[at++]));
    if (at < size) ++at;
    line = line.c_str();
    CheckMatching(line.c_str(), previous.c_str());
    AddHistoryItem(line.c_str(), ttl, allowance);
    m.Add(line.c_str(), ttl, allowance);
    model::CheckRealEqualsModel(m, changesAtReset);
    previous = line;
  }
  return 0;
}
