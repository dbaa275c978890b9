// Who may send: the addresses and prefixes of [clients] accept_from, whose lines on the client
// port and whose datagrams are relayed; the others are dropped and counted (accept_from.cc).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/globals.h"

// One entry of accept_from: an address and how many of its leading bits must match. An IPv4
// entry, and an IPv4-mapped IPv6 one (::ffff:a.b.c.d/96 and longer), hold the four bytes of
// IPv4; other IPv6 entries the sixteen bytes.
struct AddressPrefix {
  bool v6 = false;
  uint8_t bytes[16] = {};
  int bits = 0;  // 0..32 for IPv4, 0..128 for IPv6
};

// Reads "ADDRESS" (every bit) or "ADDRESS/BITS" (0 to 32 for IPv4, 0 to 128 for IPv6) into
// *out; the bits after the prefix may be anything. FALSE for any other text. Pure.
BOOL ParseAddressPrefix(const std::string& text, AddressPrefix* out);
// TRUE when the address text (dotted IPv4, or IPv6, an IPv4-mapped one counting as its IPv4
// address) lies in one of the prefixes; TRUE for every address, even an unreadable one, when
// the list is empty (everyone may send); FALSE for an unreadable one otherwise. Pure.
BOOL AddressInPrefixes(const std::vector<AddressPrefix>& prefixes, const char* address);

// Sets the list that SenderAccepted uses from accept_from's entries, which have passed
// ParseAddressPrefix (an entry that does not is left out). Main thread, before the listeners
// start; read-only after that.
void SetAcceptFrom(const std::vector<std::string>& entries);
// TRUE when lines and datagrams from the address text are relayed (AddressInPrefixes with the
// list of SetAcceptFrom). Any thread.
BOOL SenderAccepted(const char* address);
// TRUE when accept_from names any entry (the statistics show the refused counts). Any thread.
BOOL AcceptFromSet();
