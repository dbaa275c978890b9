// The q construct of the lines an APRS-IS server takes in: from its client sessions and from
// datagrams. Pure; any thread.
#include <strings.h>

#include <cstring>

#include "aprsis/aprsis.h"

namespace {

// Where the parts of a packet's header lie in its line: the source is [0, gt), the
// destination [gt + 1, destEnd), the path (when destEnd < colon) [destEnd + 1, colon), and the
// information everything after colon.
struct Header {
  size_t gt;
  size_t destEnd;
  size_t colon;
};

// FALSE when the line is no packet: no ":", no ">" before it, or an empty source.
bool ReadHeader(const char* line, size_t n, Header* h) {
  const void* colon = memchr(line, ':', n);
  if (colon == nullptr) return false;
  h->colon = static_cast<size_t>(static_cast<const char*>(colon) - line);
  const void* gt = memchr(line, '>', h->colon);
  if (gt == nullptr || gt == line) return false;
  h->gt = static_cast<size_t>(static_cast<const char*>(gt) - line);
  const void* comma = memchr(line + h->gt + 1, ',', h->colon - h->gt - 1);
  h->destEnd =
      comma == nullptr ? h->colon : static_cast<size_t>(static_cast<const char*>(comma) - line);
  return true;
}

// One element of the path: [begin, end).
struct Element {
  size_t begin;
  size_t end;
};

// Steps to the element after the "," at *at (start with *at = destEnd); FALSE at the ":".
bool NextElement(const char* line, const Header& h, size_t* at, Element* e) {
  if (*at >= h.colon) return false;
  e->begin = *at + 1;
  const void* comma = memchr(line + e->begin, ',', h.colon - e->begin);
  e->end = comma == nullptr ? h.colon : static_cast<size_t>(static_cast<const char*>(comma) - line);
  *at = e->end;
  return true;
}

bool IsQConstruct(const char* line, const Element& e) {
  return e.end - e.begin == 3 && line[e.begin] == 'q' && line[e.begin + 1] == 'A';
}

// TRUE when the n bytes at p are text (zero-terminated) in any mix of upper and lower case.
bool SameCall(const char* p, size_t n, const char* text) {
  return strlen(text) == n && strncasecmp(p, text, n) == 0;
}

bool SameBytes(const char* p, size_t n, const char* text) {
  return strlen(text) == n && memcmp(p, text, n) == 0;
}

// Starts *out afresh for a line of n bytes that grows by at most extra bytes; a buffer kept
// from an earlier call is reused.
void StartOut(std::string* out, size_t n, size_t extra) {
  out->clear();
  out->reserve(n + extra);
}

}  // namespace

const char* QVerdictName(QVerdict verdict) {
  switch (verdict) {
    case QVerdict::kPassed:
      return "passed";
    case QVerdict::kNoPacket:
      return "not a packet";
    case QVerdict::kUnverified:
      return "unverified";
    case QVerdict::kBadQ:
      return "bad q construct";
    case QVerdict::kLoop:
      return "loop";
  }
  return "";
}

QVerdict QConstructClientLine(const char* line, size_t n, const char* loginCall, BOOL verified,
                              const char* serverId, std::string* out) {
  out->clear();
  Header h;
  if (!ReadHeader(line, n, &h)) return QVerdict::kNoPacket;
  if (!verified) return QVerdict::kUnverified;

  // The q construct, the call after it, and the last two elements of the path.
  bool haveQ = false;
  Element q{0, 0};
  Element last{0, 0};
  Element beforeLast{0, 0};
  size_t elements = 0;
  size_t at = h.destEnd;
  for (Element e; NextElement(line, h, &at, &e);) {
    ++elements;
    beforeLast = last;
    last = e;
    if (haveQ) {
      if (SameCall(line + e.begin, e.end - e.begin, serverId)) return QVerdict::kLoop;
    } else if (IsQConstruct(line, e)) {
      haveQ = true;
      q = e;
    }
  }
  if (haveQ && q.end == h.colon) return QVerdict::kBadQ;

  const size_t loginN = strlen(loginCall);
  const size_t serverN = strlen(serverId);
  const bool fromLogin = SameCall(line, h.gt, loginCall);
  if (fromLogin && !haveQ) {
    // SRC>DEST,TCPIP*,qAC,SERVERID:info
    StartOut(out, n, sizeof ",TCPIP*,qAC," + serverN);
    out->append(line, h.destEnd);
    out->append(",TCPIP*,qAC,");
    out->append(serverId, serverN);
    out->append(line + h.colon, n - h.colon);
  } else if (haveQ) {
    StartOut(out, n, 0);
    out->append(line, n);
    if (!fromLogin) {
      char& kind = (*out)[q.begin + 2];
      if (kind == 'R' || kind == 'r') {
        kind = 'o';
      } else if (kind == 'S' || kind == 'C') {
        kind = 'O';
      }
    }
  } else if (elements >= 2 && SameBytes(line + last.begin, last.end - last.begin, "I")) {
    // ",CALL,I" at the end of the path becomes ",qAo,CALL".
    StartOut(out, n, sizeof ",qAo");
    out->append(line, beforeLast.begin - 1);
    out->append(",qAo,");
    out->append(line + beforeLast.begin, beforeLast.end - beforeLast.begin);
    out->append(line + h.colon, n - h.colon);
  } else {
    StartOut(out, n, sizeof ",qAO," + loginN);
    out->append(line, h.colon);
    out->append(",qAO,");
    out->append(loginCall, loginN);
    out->append(line + h.colon, n - h.colon);
  }
  return QVerdict::kPassed;
}

QVerdict QConstructDatagram(const char* line, size_t n, const char* serverId, std::string* out) {
  out->clear();
  Header h;
  if (!ReadHeader(line, n, &h)) return QVerdict::kNoPacket;
  // The path is kept up to its q construct; keptEnd is where the kept part ends.
  size_t keptEnd = h.destEnd;
  bool endsInTcpip = false;
  size_t at = h.destEnd;
  for (Element e; NextElement(line, h, &at, &e);) {
    if (IsQConstruct(line, e)) break;
    keptEnd = e.end;
    endsInTcpip = SameBytes(line + e.begin, e.end - e.begin, "TCPIP*");
  }
  const size_t serverN = strlen(serverId);
  StartOut(out, n, sizeof ",TCPIP*,qAU," + serverN);
  out->append(line, keptEnd);
  if (!endsInTcpip) out->append(",TCPIP*");
  out->append(",qAU,");
  out->append(serverId, serverN);
  out->append(line + h.colon, n - h.colon);
  return QVerdict::kPassed;
}
