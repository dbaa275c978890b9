// The network-to-RF rules of a two-way igate: the stations heard on RF, the verdict for each
// line from the network, the third-party packet that goes on the air, and the transmit limit.
// Pure code; its owner's thread runs it under the owner's lock.
#include "rfgate/rfgate.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr char kUsedMark = '*';  // after a path element that has been used
constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int64_t kFiveMinutesMs = 5 * 60 * 1000;
constexpr size_t kCallBytes = 15;  // the bytes of a call kept (the tables' call fields hold 16)

// The path element by which a packet says it came through the network.
constexpr std::string_view kNetworkPathWord = "TCPIP";
// Path elements by which the sender asks that the packet stay off the air (NOGATE, RFONLY) or
// says that it must not leave the network (TCPXX).
constexpr std::string_view kBlockedPathWords[] = {"NOGATE", "RFONLY", "TCPXX"};

constexpr char kThirdPartyDestination[] = ">APRS";
constexpr char kThirdPartyStart[] = ":}";
constexpr char kThirdPartyPath[] = ",TCPIP,";
constexpr char kThirdPartyEnd[] = "*:";
constexpr char kOwnDestination[] = ">APZVTR";

static_assert(static_cast<int>(RfVerdict::kRateLimit) + 1 == kRfVerdicts);
// In the order of RfVerdict.
constexpr const char* kVerdictNames[kRfVerdicts] = {
    "sent",         "no packet", "not for RF", "blocked", "not heard", "heard on the network",
    "sender on RF", "duplicate", "rate limit"};

std::string_view SpanText(const char* line, AprsSpan span) {
  return std::string_view(line + span.offset, span.length);
}

// The call as the tables keep it: blanks around it gone, at most kCallBytes bytes.
std::string_view CallKey(std::string_view call) {
  while (!call.empty() && call.front() == ' ') call.remove_prefix(1);
  while (!call.empty() && call.back() == ' ') call.remove_suffix(1);
  return call.substr(0, kCallBytes);
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// TRUE when stored (a NUL-ended call field) is key, letters compared in any case.
bool SameCall(const char* stored, std::string_view key) {
  size_t n = strnlen(stored, kCallBytes);
  if (n != key.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    if (LowerAscii(stored[i]) != LowerAscii(key[i])) return false;
  }
  return true;
}

void StoreCall(char (&field)[kCallBytes + 1], std::string_view key) {
  memcpy(field, key.data(), key.size());
  field[key.size()] = '\0';
}

// The element without its used mark.
std::string_view Unmarked(std::string_view element) {
  if (!element.empty() && element.back() == kUsedMark) element.remove_suffix(1);
  return element;
}

bool PathHolds(const char* line, const AprsPacket& packet, std::string_view word) {
  for (int i = 0; i < packet.pathCount; ++i) {
    if (Unmarked(SpanText(line, packet.path[i])) == word) return true;
  }
  return false;
}

bool PathBlocked(const char* line, const AprsPacket& packet) {
  for (std::string_view word : kBlockedPathWords) {
    if (PathHolds(line, packet, word)) return true;
  }
  return false;
}

// The 64-bit FNV-1a hash of source ':' info: what the duplicate check compares.
uint64_t Fingerprint(std::string_view source, std::string_view info) {
  uint64_t hash = 14695981039346656037ull;
  auto mix = [&hash](std::string_view bytes) {
    for (char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
  };
  mix(source);
  mix(":");
  mix(info);
  return hash;
}

bool IsMessage(AprsMessageKind kind) {
  return kind == AprsMessageKind::kMessage || kind == AprsMessageKind::kAck ||
         kind == AprsMessageKind::kRej;
}

}  // namespace

const char* RfVerdictName(RfVerdict verdict) {
  int i = static_cast<int>(verdict);
  return i >= 0 && i < kRfVerdicts ? kVerdictNames[i] : "unknown";
}

RfGate::RfGate(const std::string& igateCall, const std::string& rfPath, int perMinute,
               int perFiveMinutes, size_t maxStations)
    : igateCall_(igateCall),
      rfPath_(rfPath),
      perMinute_(perMinute),
      perFiveMinutes_(perFiveMinutes),
      maxStations_(std::max<size_t>(maxStations, 1)) {}

void RfGate::SetIgateCall(const std::string& igateCall) { igateCall_ = igateCall; }

RfGate::Station* RfGate::FindStation(std::string_view key) {
  for (Station& station : stations_) {
    if (SameCall(station.call, key)) return &station;
  }
  return nullptr;
}

bool RfGate::HeardOnRf(std::string_view call, int64_t nowMs) {
  Station* station = FindStation(CallKey(call));
  return station != nullptr && nowMs - station->heardOnRfMs < kHeardMs;
}

void RfGate::NoteHeardOnRf(const char* line, const AprsPacket& packet, int64_t nowMs) {
  if (!packet.header) return;
  std::string_view key = CallKey(SpanText(line, packet.source));
  if (key.empty()) return;
  Station* station = FindStation(key);
  if (station == nullptr) {
    if (stations_.size() < maxStations_) {
      station = &stations_.emplace_back();
    } else {
      station = &*std::min_element(
          stations_.begin(), stations_.end(),
          [](const Station& a, const Station& b) { return a.heardOnRfMs < b.heardOnRfMs; });
    }
    StoreCall(station->call, key);
  }
  station->heardOnRfMs = nowMs;
  station->heardOnNetwork = false;
  station->direct = packet.lastUsed < 0;
}

void RfGate::ForgetOldSent(int64_t nowMs) {
  auto firstKept = std::find_if(sent_.begin(), sent_.end(), [nowMs](const Sent& sent) {
    return sent.atMs > nowMs - kFiveMinutesMs;
  });
  sent_.erase(sent_.begin(), firstKept);
}

bool RfGate::LimitAllows(int64_t nowMs) const {
  int lastMinute = 0, lastFiveMinutes = 0;
  for (const Sent& sent : sent_) {
    if (sent.atMs > nowMs - kMinuteMs) ++lastMinute;
    if (sent.atMs > nowMs - kFiveMinutesMs) ++lastFiveMinutes;
  }
  return lastMinute < perMinute_ && lastFiveMinutes < perFiveMinutes_;
}

RfGate::Courtesy* RfGate::FindCourtesy(std::string_view key, int64_t nowMs) {
  for (Courtesy& courtesy : courtesy_) {
    if (nowMs < courtesy.dueUntilMs && SameCall(courtesy.call, key)) return &courtesy;
  }
  return nullptr;
}

void RfGate::MakeCourtesyDue(std::string_view key, int64_t nowMs) {
  courtesy_.erase(std::remove_if(courtesy_.begin(), courtesy_.end(),
                                 [nowMs, key](const Courtesy& courtesy) {
                                   return nowMs >= courtesy.dueUntilMs ||
                                          SameCall(courtesy.call, key);
                                 }),
                  courtesy_.end());
  if (courtesy_.size() >= maxStations_) courtesy_.erase(courtesy_.begin());  // due soonest
  Courtesy& courtesy = courtesy_.emplace_back();
  StoreCall(courtesy.call, key);
  courtesy.dueUntilMs = nowMs + kCourtesyMs;
}

RfVerdict RfGate::Offer(const char* line, const AprsPacket& packet, int64_t nowMs,
                        std::string* out) {
  out->clear();
  if (!packet.header) return RfVerdict::kNoPacket;
  std::string_view source = SpanText(line, packet.source);
  std::string_view sourceKey = CallKey(source);
  if (PathHolds(line, packet, kNetworkPathWord)) {
    Station* station = FindStation(sourceKey);
    if (station != nullptr) station->heardOnNetwork = true;
  }

  // A third-party line's message and position fields are its inner packet's: the line itself
  // is neither a message nor a position.
  bool thirdParty = (packet.kinds & kAprsThirdParty) != 0;
  bool message = !thirdParty && IsMessage(packet.message);
  Courtesy* courtesy = nullptr;
  if (!message && !thirdParty && packet.hasPosition && (packet.kinds & kAprsPosition) != 0) {
    courtesy = FindCourtesy(sourceKey, nowMs);
  }
  if (!message && courtesy == nullptr) return RfVerdict::kNotForRf;
  if (PathBlocked(line, packet) || (packet.kinds & kAprsQuery) != 0) return RfVerdict::kBlocked;

  if (message) {
    Station* addressee = FindStation(CallKey(SpanText(line, packet.addressee)));
    if (addressee == nullptr || nowMs - addressee->heardOnRfMs >= kHeardMs) {
      return RfVerdict::kNotHeard;
    }
    if (addressee->heardOnNetwork) return RfVerdict::kHeardOnNetwork;
  }
  if (HeardOnRf(source, nowMs)) return RfVerdict::kSenderOnRf;

  std::string_view info = SpanText(line, packet.info);
  uint64_t fingerprint = Fingerprint(source, info);
  ForgetOldSent(nowMs);
  for (const Sent& sent : sent_) {
    if (sent.fingerprint == fingerprint && nowMs - sent.atMs < kDuplicateMs) {
      return RfVerdict::kDuplicate;
    }
  }
  if (!LimitAllows(nowMs)) return RfVerdict::kRateLimit;

  std::string_view destination = SpanText(line, packet.destination);
  out->reserve(2 * igateCall_.size() + rfPath_.size() + source.size() + destination.size() +
               info.size() + 24);
  out->append(igateCall_).append(kThirdPartyDestination);
  if (!rfPath_.empty()) out->append(",").append(rfPath_);
  out->append(kThirdPartyStart).append(source).append(">").append(destination);
  out->append(kThirdPartyPath).append(igateCall_).append(kThirdPartyEnd).append(info);
  sent_.push_back({fingerprint, nowMs});

  if (message && packet.message == AprsMessageKind::kMessage) {
    MakeCourtesyDue(sourceKey, nowMs);
  } else if (courtesy != nullptr) {
    courtesy_.erase(courtesy_.begin() + (courtesy - courtesy_.data()));
  }
  return RfVerdict::kSend;
}

bool RfGate::OwnPacket(const std::string& info, const std::string& path, int64_t nowMs,
                       std::string* out) {
  out->clear();
  ForgetOldSent(nowMs);
  if (!LimitAllows(nowMs)) return false;
  out->append(igateCall_).append(kOwnDestination);
  if (!path.empty()) out->append(",").append(path);
  out->append(":").append(info);
  sent_.push_back({Fingerprint(igateCall_, info), nowMs});
  return true;
}

size_t RfGate::HeardCount(int64_t nowMs) const {
  return static_cast<size_t>(std::count_if(
      stations_.begin(), stations_.end(),
      [nowMs](const Station& station) { return nowMs - station.heardOnRfMs < kHeardMs; }));
}
