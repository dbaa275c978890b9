// The KISS deframer and the KISS wrap of a frame (kiss.h). Pure; one thread per deframer.
#include "kiss/kiss.h"

namespace {

constexpr uint8_t kCommandMask = 0x0F;  // low nibble of the first byte: the command
constexpr uint8_t kCommandData = 0x00;
constexpr uint8_t kSmackFlag = 0x80;       // bit 7 on a data frame: SMACK, a CRC appended
constexpr uint8_t kFlexnetCommand = 0x20;  // FlexNet's CRC variant of a data frame
constexpr int kPortShift = 4;              // high nibble of the first byte: the port
constexpr int kPortMask = 0x0F;

}  // namespace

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
  if (length == 0) {
    ++counters_.emptyFrames;
    return false;
  }
  uint8_t command = buf_[0];
  if ((command & kCommandMask) != kCommandData) {
    ++counters_.commandFrames;
    return false;
  }
  if ((command & kSmackFlag) != 0) {
    ++counters_.smackFrames;
    return false;
  }
  if (command == kFlexnetCommand) {
    ++counters_.flexnetFrames;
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

size_t KissWrap(int port, const uint8_t* frame, size_t n, uint8_t* out) {
  size_t k = 0;
  out[k++] = kFend;
  out[k++] = static_cast<uint8_t>((port & kPortMask) << kPortShift);
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = frame[i];
    if (b == kFend) {
      out[k++] = kFesc;
      out[k++] = kTfend;
    } else if (b == kFesc) {
      out[k++] = kFesc;
      out[k++] = kTfesc;
    } else {
      out[k++] = b;
    }
  }
  out[k++] = kFend;
  return k;
}
