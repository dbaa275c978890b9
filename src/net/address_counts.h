// The sessions of each client address at once, for the limit of sessions per address: counted
// in by the listeners as they accept, out by the session threads as they end.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "core/globals.h"

// The text by which AddressCounts counts an address: an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) as its IPv4 address a.b.c.d, any other IPv6 address as inet_ntop writes it,
// an IPv4 address and any text that is no address (the empty one of an unreadable peer
// included) as given. Pure.
std::string AddressKey(const char* address);

// The count of sessions of each address (AddressKey) that are counted in and not yet out. An
// address leaves the table when its count comes back to 0, so the table never holds more
// addresses than there are sessions. Any thread; one mutex inside, held for one look-up.
class AddressCounts {
 public:
  // Counts one more session of address in and returns TRUE; FALSE, with nothing counted, when
  // limit sessions of it (1 or more; 0: no limit) are counted in already.
  BOOL Take(const char* address, int limit);
  // Counts one session of address out; an address with none counted in stays at 0.
  void Give(const char* address);
  // The sessions of address counted in now.
  int Count(const char* address) const;
  // The addresses with a session counted in.
  size_t Addresses() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, int> counts_;
};
