// Fuzz target: the APRS decoder. The input, copied into a heap buffer of exactly its length, is
// decoded as one line, and so is every piece of it between newlines (each in a buffer of its
// own length, so that AddressSanitizer sees any read past the end). What the decoder reports
// must lie inside the line and be consistent: spans in bounds, kinds only with a header,
// positions on the globe, symbols only with a position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "aprs/aprs.h"

namespace {

void CheckSpan(AprsSpan s, size_t n) {
  if (static_cast<size_t>(s.offset) + s.length > n) abort();
}

void Decode(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> line(new char[size == 0 ? 1 : size]);
  if (size > 0) memcpy(line.get(), data, size);
  AprsPacket p;
  bool header = DecodeAprs(line.get(), size, &p);
  size_t n = size > 65535 ? 65535 : size;
  if (header != p.header) abort();
  if (!header) {
    if (p.kinds != 0 || p.hasPosition || p.pathCount != 0) abort();
    return;
  }
  if (p.source.length == 0 || p.destination.length == 0) abort();
  for (AprsSpan s : {p.source, p.destination, p.info, p.innerSource, p.innerDestination, p.name,
                     p.addressee, p.messageText, p.messageId}) {
    CheckSpan(s, n);
  }
  if (p.pathCount > AprsPacket::kMaxPath) abort();
  for (int i = 0; i < p.pathCount; ++i) CheckSpan(p.path[i], n);
  if (p.lastUsed >= p.pathCount || p.qConstruct >= p.pathCount) abort();
  if (p.qConstruct >= 0 && (p.path[p.qConstruct].length != 3 ||
                            memcmp(line.get() + p.path[p.qConstruct].offset, "qA", 2) != 0)) {
    abort();
  }
  if (p.info.offset + p.info.length != n) abort();
  if (p.dataType != (p.info.length > 0 ? line[p.info.offset] : 0)) abort();
  if (p.hasPosition) {
    if (!(p.latitude >= -90.0 && p.latitude <= 90.0)) abort();
    if (!(p.longitude >= -180.0 && p.longitude <= 180.0)) abort();
    if ((p.kinds & (kAprsPosition | kAprsObject | kAprsItem)) == 0) abort();
  } else if (p.symbolTable != 0 || p.symbolCode != 0 || p.hasAltitude) {
    abort();
  }
  if ((p.kinds & (kAprsObject | kAprsItem)) != 0 && p.name.length == 0) abort();
  if ((p.message != AprsMessageKind::kNone) != ((p.kinds & kAprsMessage) != 0)) abort();
  if ((p.kinds & kAprsThirdParty) == 0 && p.innerSource.length != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decode(data, size);
  const uint8_t* end = data + size;
  for (const uint8_t* p = data; p <= end;) {
    const uint8_t* nl = static_cast<const uint8_t*>(memchr(p, '\n', end - p));
    const uint8_t* stop = nl == nullptr ? end : nl;
    Decode(p, stop - p);
    if (nl == nullptr) break;
    p = nl + 1;
  }
  return 0;
}
