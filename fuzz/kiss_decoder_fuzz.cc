// Fuzz target: the KISS deframer and the AX.25 codec. The first input byte chooses the piece
// sizes; the rest is a KISS stream fed to the deframer in those pieces. Its frames and counters
// must match a plain model that cuts the whole stream at once; every frame must come back from
// its KISS wrap; every decoded line must be well formed, and encoding it must give a frame that
// decodes to the same line. The stream is also decoded as one frame and encoded as one line:
// a line that encodes must decode, and encoding that line again gives the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kiss/kiss.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
  int port;
  Bytes data;
  bool operator==(const Frame& o) const { return port == o.port && data == o.data; }
};

// The deframer's rules, over the whole stream at once: split at every FEND; what comes before
// the first one is outside, what comes after the last one is unfinished.
struct Model {
  KissCounters counters = {};
  std::vector<Frame> frames;

  void Segment(const uint8_t* s, size_t n) {
    if (n == 0) return;  // FEND FEND: no frame, not counted
    Bytes out;
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = s[i];
      if (b == kFesc) {
        if (i + 1 == n || (s[i + 1] != kTfend && s[i + 1] != kTfesc)) {
          ++counters.badEscapeFrames;
          return;
        }
        b = s[++i] == kTfend ? kFend : kFesc;
      }
      out.push_back(b);
      if (out.size() > 1 + kAx25MaxFrame) {
        ++counters.tooLongFrames;
        return;
      }
    }
    uint8_t command = out[0];
    if ((command & 0x0F) != 0) {
      ++counters.commandFrames;
    } else if ((command & 0x80) != 0 && SmackCrcHolds(out.data(), out.size())) {
      ++counters.smackFrames;
    } else {
      ++counters.dataFrames;
      frames.push_back({command >> 4, Bytes(out.begin() + 1, out.end())});
    }
  }

  void Stream(const uint8_t* s, size_t n) {
    const uint8_t* fend = static_cast<const uint8_t*>(memchr(s, kFend, n));
    if (fend == nullptr) {
      counters.outsideBytes = n;
      return;
    }
    counters.outsideBytes = fend - s;
    const uint8_t* end = s + n;
    for (const uint8_t* p = fend + 1; p < end;) {
      const uint8_t* next = static_cast<const uint8_t*>(memchr(p, kFend, end - p));
      if (next == nullptr) break;
      Segment(p, next - p);
      p = next + 1;
    }
  }
};

bool SameCounters(const KissCounters& a, const KissCounters& b) {
  return a.outsideBytes == b.outsideBytes && a.tooLongFrames == b.tooLongFrames &&
         a.badEscapeFrames == b.badEscapeFrames && a.commandFrames == b.commandFrames &&
         a.smackFrames == b.smackFrames && a.dataFrames == b.dataFrames;
}

// Reads CALL or CALL-N (N 1-15, no leading zero) at s[*i], and a "*" after it when star is
// not null (which tells whether there was one).
bool ReadCall(const char* s, size_t n, size_t* i, bool* star) {
  size_t chars = 0;
  while (*i < n && ((s[*i] >= 'A' && s[*i] <= 'Z') || (s[*i] >= '0' && s[*i] <= '9'))) {
    ++*i;
    ++chars;
  }
  if (chars < 1 || chars > 6) return false;
  if (*i < n && s[*i] == '-') {
    ++*i;
    if (*i + 1 < n && s[*i] == '1' && s[*i + 1] >= '0' && s[*i + 1] <= '5') {
      *i += 2;
    } else if (*i < n && s[*i] >= '1' && s[*i] <= '9') {
      ++*i;
    } else {
      return false;
    }
  }
  if (star != nullptr) {
    *star = *i < n && s[*i] == '*';
    if (*star) ++*i;
  }
  return true;
}

// TRUE when the header (n characters, the ":" not included) is SRC>DST{,DIGI} with at most
// 8 digipeaters and at most one "*".
bool HeaderWellFormed(const char* s, size_t n) {
  size_t i = 0;
  if (!ReadCall(s, n, &i, nullptr) || i == n || s[i++] != '>') return false;
  if (!ReadCall(s, n, &i, nullptr)) return false;
  int digis = 0, stars = 0;
  while (i < n) {
    if (s[i++] != ',') return false;
    bool star = false;
    if (!ReadCall(s, n, &i, &star)) return false;
    stars += star;
    ++digis;
  }
  return digis <= 8 && stars <= 1;
}

void CheckLine(const Tnc2Line& line) {
  if (line.length >= sizeof line.text || line.text[line.length] != '\0') abort();
  if (line.infoAt == 0 || line.infoAt >= line.length || line.text[line.infoAt - 1] != ':') abort();
  if (!HeaderWellFormed(line.text, line.infoAt - 1)) abort();
  const char* info = line.text + line.infoAt;
  size_t infoLength = line.length - line.infoAt;
  if (memchr(info, '\r', infoLength) != nullptr || memchr(info, '\n', infoLength) != nullptr) {
    abort();
  }
  const char* nul = static_cast<const char*>(memchr(info, '\0', infoLength));
  if (line.nulAt != (nul == nullptr ? line.length : static_cast<size_t>(nul - line.text))) {
    abort();
  }
}

// TRUE when the header of the line names TCPIP or TCPXX (the encoder refuses those).
bool InternetPath(const Tnc2Line& line) {
  std::string header(line.text, line.infoAt);
  for (const char* call : {",TCPIP", ",TCPXX"}) {
    for (size_t at = header.find(call); at != std::string::npos; at = header.find(call, at + 1)) {
      char after = header[at + 6];
      if (after == ',' || after == ':' || after == '*' || after == '-') return true;
    }
  }
  return false;
}

// A decoded line, encoded again, gives a frame that decodes to the same line.
void CheckWayBack(const Tnc2Line& line) {
  static uint8_t frame[kAx25MaxFrame];
  size_t n = 0;
  const char* reason = nullptr;
  if (!EncodeTnc2(line.text, line.length, frame, &n, &reason)) {
    if (!InternetPath(line)) abort();
    return;
  }
  static Tnc2Line again;
  if (DecodeAx25(frame, n, &again) != Ax25Verdict::kOk) abort();
  if (again.length != line.length || memcmp(again.text, line.text, line.length) != 0) abort();
}

// A frame comes back from its KISS wrap, and decodes to a well-formed line or a verdict.
void CheckFrame(const Frame& f) {
  if (f.data.size() <= kAx25MaxFrame) {
    static uint8_t wrapped[KissWrapBytes(kAx25MaxFrame)];
    size_t n = KissWrap(f.port, f.data.data(), f.data.size(), wrapped);
    if (n > KissWrapBytes(f.data.size())) abort();
    KissDeframer d;
    KissFrame back;
    size_t pos = 0;
    if (!d.Next(wrapped, n, &pos, &back) || pos != n || back.port != f.port) abort();
    if (Bytes(back.data, back.data + back.length) != f.data) abort();
  }

  static Tnc2Line line;
  Ax25Verdict v = DecodeAx25(f.data.data(), f.data.size(), &line);
  if (static_cast<int>(v) >= kAx25Verdicts) abort();
  if (v != Ax25Verdict::kOk) return;
  CheckLine(line);
  CheckWayBack(line);
}

// The whole input as a line: when it encodes, the frame decodes, and that line encodes to the
// same frame.
void CheckLineInput(const uint8_t* data, size_t size) {
  static uint8_t frame[kAx25MaxFrame], again[kAx25MaxFrame];
  size_t n = 0, m = 0;
  const char* reason = nullptr;
  if (!EncodeTnc2(reinterpret_cast<const char*>(data), size, frame, &n, &reason)) {
    if (reason == nullptr || reason[0] == '\0') abort();
    return;
  }
  static Tnc2Line line;
  if (DecodeAx25(frame, n, &line) != Ax25Verdict::kOk) abort();
  CheckLine(line);
  if (!EncodeTnc2(line.text, line.length, again, &m, &reason)) abort();
  if (m != n || memcmp(frame, again, n) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t seed = data[0] * 2654435761u + 1;
  const uint8_t* stream = data + 1;
  size_t n = size - 1;

  KissDeframer d;
  std::vector<Frame> frames;
  for (size_t done = 0; done < n;) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    size_t piece = 1 + seed % (1 + data[0] % 64);
    if (piece > n - done) piece = n - done;
    KissFrame f;
    for (size_t pos = 0; d.Next(stream + done, piece, &pos, &f);) {
      if (f.length > kAx25MaxFrame || f.port < 0 || f.port > 15) abort();
      frames.push_back({f.port, Bytes(f.data, f.data + f.length)});
    }
    done += piece;
  }
  Model model;
  model.Stream(stream, n);
  if (!SameCounters(model.counters, d.counters()) || model.frames != frames) abort();
  for (const Frame& f : frames) CheckFrame(f);

  CheckFrame({0, Bytes(stream, stream + n)});
  CheckLineInput(stream, n);
  return 0;
}
