// The igate's gating rules: which radio packet goes up to the network, and as what line.
// Pure code, run by the uplink thread (and by the tests on theirs).
#include "uplink/gate_rules.h"

#include <string_view>

#include "core/checks.h"

namespace {

constexpr char kHeaderEnd = ':';
constexpr char kSourceEnd = '>';
constexpr char kPathSeparator = ',';
constexpr char kUsedMark = '*';  // after a digipeater that has repeated the packet
constexpr char kSsidMark = '-';
constexpr char kQueryMark = '?';
constexpr char kThirdPartyMark = '}';
constexpr char kLineBreaks[] = "\r\n";
constexpr char kQConstruct[] = ",qAO,";        // a receive-only igate's q construct
constexpr char kTwoWayQConstruct[] = ",qAR,";  // a two-way igate's
constexpr char kLineEnd[] = "\r\n";

// Path elements that mean "came from the network" (a packet with one of them is already there).
constexpr std::string_view kNetworkPathWords[] = {"TCPIP", "TCPXX"};
// Path elements by which the sender asks that the packet stay on the radio.
constexpr std::string_view kRadioOnlyPathWords[] = {"NOGATE", "RFONLY"};
// Calls that a station sends when its owner has not set its call.
constexpr std::string_view kPlaceholderCalls[] = {"NOCALL", "N0CALL"};

static_assert(static_cast<int>(GateVerdict::kThirdPartyFromNet) + 1 == kGateVerdicts);
// In the order of GateVerdict.
constexpr const char* kVerdictNames[kGateVerdicts] = {"gated",  "no-packet", "path",
                                                      "source", "query",     "third-party"};

// One packet cut into its parts; every part is a view into the packet's bytes.
struct PacketParts {
  std::string_view header;  // the bytes before the first ':'
  std::string_view source;  // the header's bytes before its first '>'
  std::string_view path;    // the elements after the destination ("" when there are none)
  std::string_view info;    // the bytes after the first ':'
};

// Cuts text into its parts; FALSE when it has no ':', or no '>' before the ':'.
bool CutPacket(std::string_view text, PacketParts* parts) {
  size_t colon = text.find(kHeaderEnd);
  if (colon == std::string_view::npos) return false;
  parts->header = text.substr(0, colon);
  parts->info = text.substr(colon + 1);
  size_t gt = parts->header.find(kSourceEnd);
  if (gt == std::string_view::npos) return false;
  parts->source = parts->header.substr(0, gt);
  size_t comma = parts->header.find(kPathSeparator, gt + 1);
  parts->path = comma == std::string_view::npos ? std::string_view() : parts->header.substr(comma);
  return true;
}

// TRUE when one of the path's elements, a trailing '*' not counted, is one of the words exactly
// ("TCPIP*" is, "WIDE2-1" and "XTCPIP" are not). path is "" or starts with ','.
template <size_t N>
bool PathHolds(std::string_view path, const std::string_view (&words)[N]) {
  while (!path.empty()) {
    path.remove_prefix(1);  // the ',' before the element
    size_t end = path.find(kPathSeparator);
    std::string_view element = path.substr(0, end);
    if (!element.empty() && element.back() == kUsedMark) element.remove_suffix(1);
    for (std::string_view word : words) {
      if (element == word) return true;
    }
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
  }
  return false;
}

// TRUE when source is a valid call and not a placeholder (with or without an SSID).
bool GateableSource(std::string_view source) {
  if (!ValidAprsCall(source.data(), source.size())) return false;
  std::string_view call = source.substr(0, source.find(kSsidMark));
  for (std::string_view placeholder : kPlaceholderCalls) {
    if (call == placeholder) return false;
  }
  return true;
}

}  // namespace

const char* GateVerdictName(GateVerdict verdict) {
  int k = static_cast<int>(verdict);
  return k >= 0 && k < kGateVerdicts ? kVerdictNames[k] : "?";
}

GateVerdict GatePacket(const char* raw, size_t n, const char* igateCall, std::string* line,
                       bool twoWay) {
  line->clear();
  std::string_view text(raw, n);
  text = text.substr(0, text.find_first_of(kLineBreaks));
  for (;;) {
    PacketParts packet;
    if (!CutPacket(text, &packet) || packet.info.empty()) return GateVerdict::kNoPacket;
    if (PathHolds(packet.path, kNetworkPathWords) || PathHolds(packet.path, kRadioOnlyPathWords)) {
      return GateVerdict::kPathBlocked;
    }
    if (!GateableSource(packet.source)) return GateVerdict::kBadSource;
    if (packet.info[0] == kQueryMark) return GateVerdict::kQuery;
    if (packet.info[0] != kThirdPartyMark) {
      line->append(packet.header)
          .append(twoWay ? kTwoWayQConstruct : kQConstruct)
          .append(igateCall);
      line->push_back(kHeaderEnd);
      line->append(packet.info).append(kLineEnd);
      return GateVerdict::kGated;
    }
    // A third-party packet: one that came from the network is not sent back there; any other
    // is judged again as the packet it carries.
    text = packet.info.substr(1);
    PacketParts inner;
    if (CutPacket(text, &inner) && PathHolds(inner.path, kNetworkPathWords)) {
      return GateVerdict::kThirdPartyFromNet;
    }
  }
}
