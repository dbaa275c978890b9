// Stored history lines: reference-counted buffers whose text never changes after they are made,
// so that a replay can hold a line while the list deletes its entry. Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// The header stands right before the text; a line is known by the pointer to its text, which
// is what History::data holds.
struct LineHeader {
  std::atomic<uint32_t> refs;  // holders of the line: the entry, and every replay snapshot
  uint32_t length;             // bytes of text, without the terminating zero
};

inline LineHeader* HeaderOfLine(const char* text) {
  return reinterpret_cast<LineHeader*>(const_cast<char*>(text)) - 1;
}

// Makes a line holding a copy of length bytes of text and a terminating zero, with one
// holder. Returns the text, or null when memory ran out or the length does not fit.
inline char* NewLine(const char* text, size_t length) {
  if (length > UINT32_MAX - sizeof(LineHeader) - 1) return nullptr;
  void* block = malloc(sizeof(LineHeader) + length + 1);
  if (block == nullptr) return nullptr;
  LineHeader* header = new (block) LineHeader;
  header->refs.store(1, std::memory_order_relaxed);
  header->length = static_cast<uint32_t>(length);
  char* data = reinterpret_cast<char*>(header + 1);
  memcpy(data, text, length);
  data[length] = '\0';
  return data;
}

// The length of a line's text without its terminating zero.
inline size_t LineLength(const char* text) { return HeaderOfLine(text)->length; }

// Adds a holder. The caller is a holder already (or holds the lock that keeps the entry).
inline void RetainLine(const char* text) {
  HeaderOfLine(text)->refs.fetch_add(1, std::memory_order_relaxed);
}

// Drops a holder; the last one frees the line.
inline void ReleaseLine(const char* text) {
  LineHeader* header = HeaderOfLine(text);
  if (header->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    header->~LineHeader();
    free(header);
  }
}
