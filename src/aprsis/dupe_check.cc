// The duplicate check of the lines an APRS-IS server passes: fingerprints in a fixed table with
// open addressing. Pure; owned by one thread.
#include <cstring>

#include "aprsis/aprsis.h"

namespace {

// How many slots from a fingerprint's home slot on may hold it.
constexpr size_t kProbeSlots = 8;

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

uint64_t Fnv1a(uint64_t h, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= kFnvPrime;
  }
  return h;
}

// Spreads every bit of h over the whole word, so that the low bits choosing the slot depend on
// all of the line.
uint64_t FinalMix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The fingerprint of source ">" destination ":" information, never 0; 0 when the line is no
// packet (no ":", no ">" before it, or an empty source).
uint64_t Fingerprint(const char* line, size_t n) {
  const char* colon = static_cast<const char*>(memchr(line, ':', n));
  if (colon == nullptr) return 0;
  const char* gt = static_cast<const char*>(memchr(line, '>', static_cast<size_t>(colon - line)));
  if (gt == nullptr || gt == line) return 0;
  const char* comma =
      static_cast<const char*>(memchr(gt + 1, ',', static_cast<size_t>(colon - gt - 1)));
  const char* destEnd = comma == nullptr ? colon : comma;
  uint64_t h = Fnv1a(kFnvOffset, line, static_cast<size_t>(destEnd - line));
  h = Fnv1a(h, colon, n - static_cast<size_t>(colon - line));
  h = FinalMix(h);
  return h == 0 ? 1 : h;
}

}  // namespace

DupeCheck::DupeCheck(int64_t windowMs, size_t slots) : windowMs_(windowMs), mask_(0) {
  if (windowMs_ <= 0) return;
  size_t size = 1;
  while (size < slots) size <<= 1;
  slots_.assign(size, Slot{0, 0});
  mask_ = size - 1;
}

bool DupeCheck::IsDuplicate(const char* line, size_t n, int64_t nowMs) {
  if (slots_.empty()) return false;
  const uint64_t fingerprint = Fingerprint(line, n);
  if (fingerprint == 0) return false;
  // An entry passed at or before cutoff is out of the window: its slot counts as free.
  const int64_t cutoff = nowMs - windowMs_;
  const size_t probe = slots_.size() < kProbeSlots ? slots_.size() : kProbeSlots;
  const size_t home = static_cast<size_t>(fingerprint) & mask_;
  Slot* free = nullptr;
  Slot* oldest = nullptr;
  for (size_t i = 0; i < probe; ++i) {
    Slot& s = slots_[(home + i) & mask_];
    bool live = s.fingerprint != 0 && s.passedMs > cutoff;
    if (!live) {
      if (free == nullptr) free = &s;
      continue;
    }
    if (s.fingerprint == fingerprint) return true;
    if (oldest == nullptr || s.passedMs < oldest->passedMs) oldest = &s;
  }
  Slot* slot = free != nullptr ? free : oldest;
  slot->fingerprint = fingerprint;
  slot->passedMs = nowMs;
  return false;
}
