// The sessions of each client address at once (address_counts.h): any thread, one mutex.
#include "net/address_counts.h"

#include "platform/platform.h"

// Keeps a table of session counts by address, in which each successful Take needs one later Give
// for the same address. Take, Give and Count build the key through AddressKey before they lock, so
// different spellings of one IPv6 address share a count.
std::string AddressKey(const char* address) {
  unsigned char bytes[16];
  if (AddressLiteralBytes(address, bytes) != 16) return address;
  char text[kAddressTextBytes];
  IPv6AddressText(bytes, text, sizeof text);
  return text[0] != 0 ? std::string(text) : std::string(address);
}

BOOL AddressCounts::Take(const char* address, int limit) {
  std::string key = AddressKey(address);
  std::lock_guard<std::mutex> hold(mutex_);
  int& count = counts_[key];
  // A refusal leaves no empty entry behind: count can reach a limit of 1 or more only if the
  // address was already in the table.
  if (limit > 0 && count >= limit) return FALSE;
  ++count;
  return TRUE;
}

void AddressCounts::Give(const char* address) {
  std::string key = AddressKey(address);
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  if (--it->second <= 0) counts_.erase(it);
}

int AddressCounts::Count(const char* address) const {
  std::string key = AddressKey(address);
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

size_t AddressCounts::Addresses() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return counts_.size();
}
