// Fuzz target: the igate's gating rules on arbitrary bytes. Whatever the packet, the rules
// never crash; a gated line is a header, exactly one ",qAO,CALL:" at the header's end, the
// information bytes of the packet (or of a third-party packet inside it) unchanged, and CR LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "uplink/gate_rules.h"

namespace {

constexpr char kIgate[] = "MYGATE-10";
constexpr std::string_view kInserted = ",qAO,MYGATE-10";
constexpr std::string_view kLineEnd = "\r\n";

// Checks a gated line against the packet it came from (cut at its first CR or LF).
void CheckGatedLine(std::string_view packet, std::string_view line) {
  if (line.size() < kLineEnd.size() || line.substr(line.size() - kLineEnd.size()) != kLineEnd) {
    abort();
  }
  std::string_view body = line.substr(0, line.size() - kLineEnd.size());
  if (body.find_first_of("\r\n") != std::string_view::npos) abort();
  // The header is what comes before the first ':' of the line, less the inserted text.
  size_t colon = body.find(':');
  if (colon == std::string_view::npos || colon < kInserted.size()) abort();
  std::string_view before = body.substr(0, colon);
  if (before.substr(before.size() - kInserted.size()) != kInserted) abort();
  std::string_view header = before.substr(0, before.size() - kInserted.size());
  std::string_view info = body.substr(colon + 1);
  if (header.find('>') == std::string_view::npos || info.empty()) abort();
  if (info[0] == '?' || info[0] == '}') abort();
  // header ":" info is the packet itself, or the tail of it after a third-party '}'.
  std::string gated = std::string(header) + ":" + std::string(info);
  if (gated.size() > packet.size()) abort();
  size_t at = packet.size() - gated.size();
  if (packet.substr(at) != gated) abort();
  if (at > 0 && (at < 2 || packet.substr(at - 2, 2) != ":}")) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* raw = reinterpret_cast<const char*>(data);
  std::string line = "stale";
  GateVerdict verdict = GatePacket(raw, size, kIgate, &line);
  int k = static_cast<int>(verdict);
  if (k < 0 || k >= kGateVerdicts || GateVerdictName(verdict) == nullptr) abort();
  std::string_view packet(raw, size);
  packet = packet.substr(0, packet.find_first_of("\r\n"));
  if (verdict == GateVerdict::kGated) {
    CheckGatedLine(packet, line);
  } else if (!line.empty()) {
    abort();
  }
  // The same packet gives the same answer into a string that holds the last line.
  std::string again = line;
  if (GatePacket(raw, size, kIgate, &again) != verdict || again != line) abort();
  return 0;
}
