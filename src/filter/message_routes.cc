// The message routes of an APRS-IS session: the stations it has sent lines from, and the
// senders of messages it took that are due a courtesy position. One thread uses it at a time.
#include <cstring>

#include "filter/filter.h"

namespace {

constexpr size_t kMaxCalls = 256;  // calls in each list; the oldest goes first
constexpr size_t kMaxCall = 16;

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

AprsSpan SourceOf(const AprsPacket& packet) {
  if ((packet.kinds & kAprsThirdParty) != 0 && packet.innerSource.length > 0) {
    return packet.innerSource;
  }
  return packet.source;
}

// Writes the span s of line upper-cased and cut to kMaxCall bytes into key; returns its length.
size_t MakeKey(const char* line, AprsSpan s, char* key) {
  size_t n = s.length < kMaxCall ? s.length : kMaxCall;
  for (size_t i = 0; i < n; ++i) key[i] = Upper(line[s.offset + i]);
  return n;
}

// The place of key (n bytes) in calls, or -1.
template <class C>
int FindCall(const std::vector<C>& calls, const char* key, size_t n) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].length == n && memcmp(calls[i].text, key, n) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Puts key at the end of calls (the newest) with atMs, leaving its older place; the oldest
// goes when the list is full.
template <class C>
void PutCall(std::vector<C>* calls, const char* key, size_t n, int64_t atMs) {
  if (n == 0) return;
  int at = FindCall(*calls, key, n);
  if (at >= 0) {
    calls->erase(calls->begin() + at);
  } else if (calls->size() >= kMaxCalls) {
    calls->erase(calls->begin());
  }
  if (calls->capacity() == 0) calls->reserve(kMaxCalls);
  C c{};
  memcpy(c.text, key, n);
  c.length = static_cast<uint8_t>(n);
  c.atMs = atMs;
  calls->push_back(c);
}

// TRUE when the span s of line is call (a C string) in any case.
bool SameCall(const char* line, AprsSpan s, const char* call) {
  size_t n = strlen(call);
  if (n != s.length) return false;
  for (size_t i = 0; i < n; ++i) {
    if (Upper(line[s.offset + i]) != Upper(call[i])) return false;
  }
  return true;
}

}  // namespace

void MessageRoutes::NoteSentFrom(const char* line, const AprsPacket& packet, int64_t nowMs) {
  if (!packet.header) return;
  char key[kMaxCall];
  PutCall(&sentFrom_, key, MakeKey(line, SourceOf(packet), key), nowMs);
}

bool MessageRoutes::Takes(const char* line, const AprsPacket& packet, const char* ownCall,
                          int64_t nowMs) {
  if (!packet.header) return false;
  char key[kMaxCall];
  if (packet.message == AprsMessageKind::kMessage || packet.message == AprsMessageKind::kAck ||
      packet.message == AprsMessageKind::kRej) {
    AprsSpan to = packet.addressee;
    while (to.length > 0 && line[to.offset + to.length - 1] == ' ') --to.length;
    if (to.length == 0) return false;
    bool reaches = ownCall != nullptr && SameCall(line, to, ownCall);
    if (!reaches) {
      int at = FindCall(sentFrom_, key, MakeKey(line, to, key));
      reaches = at >= 0 && to.length <= kMaxCall && nowMs - sentFrom_[at].atMs < kWindowMs;
    }
    if (!reaches) return false;
    PutCall(&courtesy_, key, MakeKey(line, SourceOf(packet), key), nowMs);
    return true;
  }
  // The sender's own position: not that of an object or item it sends.
  if (!packet.hasPosition || (packet.kinds & (kAprsObject | kAprsItem)) != 0) return false;
  int at = FindCall(courtesy_, key, MakeKey(line, SourceOf(packet), key));
  if (at < 0) return false;
  bool due = nowMs - courtesy_[at].atMs < kWindowMs;
  courtesy_.erase(courtesy_.begin() + at);
  return due;
}
