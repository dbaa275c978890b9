// Who may send: the address and prefix matching of [clients] accept_from, and the list the
// session threads and the UDP listener consult (set by the main thread before they start).
#include "net/accept_from.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr int kMappedBits = 96;

// The list of SetAcceptFrom; never destroyed, as threads may read it while the process ends.
std::vector<AddressPrefix>& acceptFrom = *new std::vector<AddressPrefix>;

// The address text into *out with all its bits. FALSE when it is no address.
bool ParseAddress(const std::string& text, AddressPrefix* out) {
  *out = AddressPrefix();
  uint8_t v6[16];
  int n = AddressLiteralBytes(text.c_str(), v6);
  if (n == 4) {
    memcpy(out->bytes, v6, 4);
    out->bits = 32;
    return true;
  }
  if (n != 16) return false;
  if (memcmp(v6, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    memcpy(out->bytes, v6 + sizeof kMappedPrefix, 4);
    out->bits = 32;
    return true;
  }
  out->v6 = true;
  memcpy(out->bytes, v6, sizeof v6);
  out->bits = 128;
  return true;
}

bool InPrefix(const AddressPrefix& prefix, const AddressPrefix& address) {
  if (prefix.v6 != address.v6) return false;
  int whole = prefix.bits / 8;
  if (memcmp(prefix.bytes, address.bytes, static_cast<size_t>(whole)) != 0) return false;
  int rest = prefix.bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (prefix.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

}  // namespace

BOOL ParseAddressPrefix(const std::string& text, AddressPrefix* out) {
  size_t slash = text.find('/');
  if (!ParseAddress(text.substr(0, slash), out)) return FALSE;
  if (slash == std::string::npos) return TRUE;
  std::string digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return FALSE;
  }
  int bits = atoi(digits.c_str());
  // A mapped IPv6 entry holds the IPv4 address: its prefix counts from bit 96.
  bool mapped = !out->v6 && text.find(':') != std::string::npos;
  if (mapped) {
    if (bits < kMappedBits || bits > 128) return FALSE;
    bits -= kMappedBits;
  }
  if (bits > (out->v6 ? 128 : 32)) return FALSE;
  out->bits = bits;
  return TRUE;
}

BOOL AddressInPrefixes(const std::vector<AddressPrefix>& prefixes, const char* address) {
  if (prefixes.empty()) return TRUE;
  AddressPrefix a;
  if (address == nullptr || !ParseAddress(address, &a)) return FALSE;
  for (const AddressPrefix& p : prefixes) {
    if (InPrefix(p, a)) return TRUE;
  }
  return FALSE;
}

void SetAcceptFrom(const std::vector<std::string>& entries) {
  acceptFrom.clear();
  for (const std::string& e : entries) {
    AddressPrefix p;
    if (ParseAddressPrefix(e, &p)) acceptFrom.push_back(p);
  }
}

BOOL SenderAccepted(const char* address) { return AddressInPrefixes(acceptFrom, address); }

BOOL AcceptFromSet() { return acceptFrom.empty() ? FALSE : TRUE; }
