// The KISS deframer and the KISS wrap of a frame (kiss.h). Pure; one thread per deframer.
#include "kiss/kiss.h"

namespace {

constexpr uint8_t kCommandMask = 0x0F;  // low nibble of the first byte: the command
constexpr uint8_t kCommandData = 0x00;
constexpr uint8_t kSmackFlag = 0x80;           // bit 7 on a data frame: SMACK, a CRC appended
constexpr uint16_t kSmackPolynomial = 0xA001;  // 0x8005, reflected
constexpr size_t kSmackCrcBytes = 2;
constexpr int kPortShift = 4;  // high nibble of the first byte: the port
constexpr int kPortMask = 0x0F;

}  // namespace

bool SmackCrcHolds(const uint8_t* bytes, size_t n) {
  if (n < 1 + kSmackCrcBytes) return false;
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ kSmackPolynomial)
                           : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc == 0;
}

bool KissDeframer::EndFrame() {
  State ended = state_;
  size_t length = length_;
  state_ = State::kFrame;
  length_ = 0;
  switch (ended) {
    case State::kOutside:
      return false;  // the first FEND only starts the first frame
    case State::kEscape:
      ++counters_.badEscapeFrames;  // FESC right before the FEND
      return false;
    case State::kSpoilt:
      ++(tooLong_ ? counters_.tooLongFrames : counters_.badEscapeFrames);
      return false;
    case State::kFrame:
      break;
  }
  if (length == 0) return false;  // FEND FEND: the end of one frame and the start of the next
  uint8_t command = buf_[0];
  if ((command & kCommandMask) != kCommandData) {
    ++counters_.commandFrames;
    return false;
  }
  if ((command & kSmackFlag) != 0 && SmackCrcHolds(buf_, length)) {
    ++counters_.smackFrames;
    return false;
  }
  ++counters_.dataFrames;
  return true;
}

bool KissDeframer::Next(const uint8_t* bytes, size_t n, size_t* pos, KissFrame* frame) {
  size_t i = *pos;
  while (i < n) {
    uint8_t b = bytes[i++];
    if (b == kFend) {
      size_t length = length_;
      if (EndFrame()) {
        *pos = i;
        frame->port = buf_[0] >> kPortShift;
        frame->data = buf_ + 1;
        frame->length = length - 1;
        return true;
      }
      continue;
    }
    switch (state_) {
      case State::kOutside:
        ++counters_.outsideBytes;
        continue;
      case State::kSpoilt:
        continue;
      case State::kEscape:
        if (b == kTfend) {
          b = kFend;
        } else if (b == kTfesc) {
          b = kFesc;
        } else {
          state_ = State::kSpoilt;
          tooLong_ = false;
          continue;
        }
        state_ = State::kFrame;
        break;
      case State::kFrame:
        if (b == kFesc) {
          state_ = State::kEscape;
          continue;
        }
        break;
    }
    if (length_ == sizeof buf_) {
      state_ = State::kSpoilt;
      tooLong_ = true;
      continue;
    }
    buf_[length_++] = b;
  }
  *pos = i;
  return false;
}

namespace {

// Writes b to out at *k, escaped when it is a FEND or an FESC.
void PutEscaped(uint8_t b, uint8_t* out, size_t* k) {
  if (b == kFend) {
    out[(*k)++] = kFesc;
    out[(*k)++] = kTfend;
  } else if (b == kFesc) {
    out[(*k)++] = kFesc;
    out[(*k)++] = kTfesc;
  } else {
    out[(*k)++] = b;
  }
}

}  // namespace

size_t KissWrap(int port, const uint8_t* frame, size_t n, uint8_t* out) {
  size_t k = 0;
  out[k++] = kFend;
  // Port 12 makes a command byte of 0xC0: it is escaped like any other byte.
  PutEscaped(static_cast<uint8_t>((port & kPortMask) << kPortShift), out, &k);
  for (size_t i = 0; i < n; ++i) PutEscaped(frame[i], out, &k);
  out[k++] = kFend;
  return k;
}
