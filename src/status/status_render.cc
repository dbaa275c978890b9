// The texts of the status page made from a snapshot: status.json and the metrics. Pure.
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "status/client_board.h"
#include "status/status.h"
#include "uplink/uplink.h"

namespace {

using json = nlohmann::ordered_json;

// The word of each packet origin, as the JSON and the metrics label it; kUnknown is not shown.
constexpr const char* kOriginWords[kPacketOrigins] = {
    nullptr, "tnc2_line", "kiss_frame", "client_line", "datagram", "notice", "network",
};

// Keys pass through SnakeCaseWord, so the JSON uses the same words as the metrics' labels. Two
// names that reduce to one word share a key, and the later count replaces the earlier.
json Drops(const std::vector<NamedCount>& counts) {
  // Starts as an object so that an empty list gives {} and not null; the page reads
  // rf.dropped.rate_limit, which would throw on null.
  json out = json::object();
  for (const NamedCount& c : counts) out[SnakeCaseWord(c.name)] = c.count;
  return out;
}

// One metrics family: its HELP and TYPE lines, then its samples.
class Metrics {
 public:
  // Must come before the samples of its family: it keeps the name that Sample puts in front of
  // each value. The help text goes out unescaped, so it may hold no line break or backslash.
  void Family(const char* name, const char* type, const char* help) {
    Printf("# HELP vantorel_%s %s\n# TYPE vantorel_%s %s\n", name, help, name, type);
    name_ = name;
  }
  // Without a label the line is the name and value alone. A label's word is reduced by
  // SnakeCaseWord, so no quote, backslash or line break can end the label value early. %.17g
  // prints whole numbers up to 2^53 exactly, 1234567 as "1234567".
  void Sample(double value, const char* label = nullptr, const std::string& word = "") {
    if (label == nullptr) {
      Printf("vantorel_%s %.17g\n", name_.c_str(), value);
    } else {
      Printf("vantorel_%s{%s=\"%s\"} %.17g\n", name_.c_str(), label, SnakeCaseWord(word).c_str(),
             value);
    }
  }
  std::string text;

 private:
  // Both lines of a Family call share the one 512-byte buffer. Names and help texts have to stay
  // well below that, because a cut would take the final line break with it.
  template <typename... Args>
  void Printf(const char* format, Args... args) {
    char line[512];
    int n = snprintf(line, sizeof line, format, args...);
    // snprintf returns the length the whole text needed, not what it wrote. For n = 600 only the
    // 511 bytes before the terminating zero are appended; a negative n, an encoding error, appends
    // nothing.
    if (n > 0) text.append(line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
  }
  std::string name_;
};

}  // namespace

// A separator is only remembered when met and written when the next letter or digit follows. "
// Rate--limit!" gives "rate_limit": the leading space finds out still empty, the two dashes make
// one gap, and nothing follows the "!". Text without an ASCII letter or digit gives an empty
// string.
std::string SnakeCaseWord(const std::string& text) {
  std::string out;
  bool gap = false;
  for (char ch : text) {
    // isalnum and tolower are undefined for negative values, which a plain char above 0x7F can be.
    // The test below 0x80 keeps such bytes out in every locale, so a UTF-8 letter counts as a gap.
    unsigned char c = static_cast<unsigned char>(ch);
    if (isalnum(c) && c < 0x80) {
      if (gap && !out.empty()) out.push_back('_');
      out.push_back(static_cast<char>(tolower(c)));
      gap = false;
    } else {
      gap = true;
    }
  }
  return out;
}

// Builds the object section by section; ordered_json keeps the keys in the order they are set
// here. The page's script reads these keys by name, so a renamed one has to change there too.
std::string ComposeStatusJson(const StatusSnapshot& s) {
  json j;
  j["server"] = {{"server_id", s.serverId},       {"software", "vantorel"},
                 {"software_version", s.version}, {"uptime", s.uptime},
                 {"t_started", s.started},        {"t_now", s.now}};
  j["totals"] = {{"clients", s.clients},
                 {"clients_max", s.clientsMax},
                 {"clients_max_asked", s.clientsMaxAsked},
                 {"clients_peak", s.clientsPeak},
                 {"connects", s.connects},
                 {"pkts_rx", s.pktsRx},
                 {"pkts_tx", s.pktsTx},
                 {"bytes_rx", s.bytesRx},
                 {"bytes_tx", s.bytesTx}};
  json origins = json::object();
  for (int k = 0; k < kPacketOrigins; ++k) {
    // The null word must be skipped, as it cannot serve as a key.
    if (kOriginWords[k] != nullptr) origins[kOriginWords[k]] = s.packetsIn[k];
  }
  // Added after the assignment to j["totals"] above, which sets the whole object and would discard
  // them if it came later.
  j["totals"]["pkts_rx_by_origin"] = origins;
  j["totals"]["not_accepted"] = {{"client_lines", s.linesRefused},
                                 {"datagrams", s.datagramsRefused}};
  // The state's age goes out twice: "since" in seconds and "t_state_since" as a clock time, 0 when
  // it never changed. The page uses the second and leaves it out when 0; a negative next_try_in is
  // left out too.
  j["link"] = {{"kind", s.linkKind},
               {"device", s.linkDevice},
               {"state", s.linkUp ? "up" : "down"},
               {"since", s.linkSince},
               {"t_state_since", s.linkStateSince},
               {"last_error", s.linkLastError},
               {"next_try_in", s.linkNextTryIn},
               {"chars", s.linkChars},
               {"lines", s.linkLines},
               {"last_rx_age", s.linkLastRxAge},
               {"reopened", s.linkReopened},
               {"dropped", Drops(s.linkDropped)},
               {"skipped", Drops(s.linkSkipped)}};
  j["history"] = {{"entries", s.historyEntries},
                  {"last_save", s.historyLastSave},
                  {"saved_entries", s.historySavedEntries}};
  j["dupecheck"] = {{"dupes_dropped", s.dupesDropped}, {"uniques_out", s.uniquesOut}};
  j["aprsis"] = {{"dropped", Drops(s.aprsIsDropped)}};
  const UplinkStatus& g = s.igate;
  // The comparison with FALSE yields a bool, so the JSON carries true or false and not a number.
  // Without an igate the state is "none", the one word the page colours grey; "verified" and
  // "unverified" are the ones it shows as up.
  j["igate"] = {{"configured", g.configured != FALSE},
                {"state", g.configured ? SnakeCaseWord(g.state) : "none"},
                {"server", {{"addr", g.server}, {"name", g.name}}},
                {"since_connect", g.upSeconds},
                {"t_state_since", g.stateSince},
                {"last_error", g.lastError},
                {"next_try_in", s.igateNextTryIn},
                {"pkts_tx", g.gated},
                {"connects", g.connects},
                {"pkts_from_network", g.fromNetwork},
                {"held_back_ms", g.heldBackMs},
                {"dropped", Drops(g.dropped)}};
  j["rf"] = {{"transmit", s.rf.transmitting != FALSE},
             {"heard_on_rf", s.rf.heardOnRf},
             {"pkts_tx", s.rf.sent},
             {"beacons", s.rf.beacons},
             {"failed", s.rf.failed},
             {"dropped", Drops(s.rf.dropped)}};
  // Filled in one loop, so both have kChartMinutes points; the page takes the number of points
  // from "in" and uses it to space both lines.
  json in = json::array(), out = json::array();
  for (size_t k = 0; k < kChartMinutes; ++k) {
    in.push_back(s.chart.in[k]);
    out.push_back(s.chart.out[k]);
  }
  j["chart"] = {{"minute_seconds", s.chartMinuteSeconds}, {"in", in}, {"out", out}};
  // An array from the start, so that no packets gives []; the page calls slice on it, which null
  // does not have. The same holds for stations and clients below.
  json packets = json::array();
  for (const HeardPacket& p : s.packets) packets.push_back({{"t", p.at}, {"text", p.text}});
  j["packets"] = packets;
  json stations = json::array();
  for (const StatusSnapshot::Station& st : s.stations) {
    const HeardStation& h = st.heard;
    json one = {{"call", h.call},
                {"last_heard", h.lastHeard},
                {"packets", h.packets},
                {"via", h.via},
                {"symbol", h.symbol}};
    // Left out when unknown instead of sent as 0, since 0, 0 is a real position. The page tests
    // for undefined and shows "-".
    if (h.hasPosition) {
      one["lat"] = h.latitude;
      one["lon"] = h.longitude;
    }
    // A distance of 0 is valid and only a negative one means unknown. The bearing depends on the
    // same test, so the two keys appear together or not at all.
    if (st.distanceKm >= 0) {
      one["distance_km"] = st.distanceKm;
      one["bearing"] = st.bearing;
    }
    stations.push_back(one);
  }
  j["stations"] = stations;
  json clients = json::array();
  for (const StatusClient& c : s.clientList) {
    clients.push_back({{"addr_rem", c.addr},
                       {"port", c.port},
                       {"since_connect", c.since},
                       {"username", c.username},
                       {"app_name", c.appName},
                       {"app_version", c.appVersion},
                       {"verified", c.verified},
                       {"filter", c.filter},
                       {"remote_control", c.remote},
                       {"pkts_rx", c.pktsRx},
                       {"pkts_tx", c.pktsTx},
                       {"bytes_tx", c.bytesTx},
                       {"obuf_q", c.obufQ}});
  }
  j["clients"] = clients;
  // -1 writes it all on one line and false leaves UTF-8 unescaped. The replace handler matters for
  // texts with arbitrary bytes: the default handler throws on invalid UTF-8, and the whole answer
  // would be lost.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes the single-value families from two tables with the per-origin counts between them, then
// those with conditions or reasons. A family's samples have to follow its own Family call
// directly, as Sample uses the last name set.
std::string ComposeMetrics(const StatusSnapshot& s) {
  // The families of one sample without labels, in the order they are written.
  struct Single {
    // Without the "vantorel_" prefix, which Metrics adds.
    const char* name;
    const char* type;
    const char* help;
    double value;
  };
  // The explicit cast is needed because the braces of the tables refuse a narrowing conversion
  // from 64-bit integers. Counts above 2^53 are rounded to the nearest double.
  auto d = [](auto v) { return static_cast<double>(v); };
  const Single head[] = {
      {"uptime_seconds", "gauge", "Seconds since the server started.", d(s.uptime)},
      {"clients", "gauge", "Clients in the session table now.", d(s.clients)},
      {"clients_max", "gauge",
       "The limit of clients served (the open-file limit may lower the one asked for).",
       d(s.clientsMax)},
      {"clients_peak", "gauge", "The most clients present at once since the start.",
       d(s.clientsPeak)},
      {"connects_total", "counter", "TCP connections accepted.", d(s.connects)},
  };
  const Single tail[] = {
      {"packets_out_total", "counter", "Packets sent whole to a client, counted per client.",
       d(s.pktsTx)},
      {"received_bytes_total", "counter", "Bytes read from the TNC link and from clients.",
       d(s.bytesRx)},
      {"sent_bytes_total", "counter", "Bytes the relay sent to clients.", d(s.bytesTx)},
      {"link_up", "gauge", "1 while the TNC link is open, else 0.", s.linkUp ? 1.0 : 0.0},
      {"link_lines_total", "counter", "Lines or frames received from the TNC link.",
       d(s.linkLines)},
      {"link_reopened_total", "counter", "Times the TNC link came back after a loss.",
       d(s.linkReopened)},
      {"history_entries", "gauge", "Packets held in the history.", d(s.historyEntries)},
      {"igate_up", "gauge", "1 while the igate is logged in to APRS-IS, else 0.",
       s.igate.up ? 1.0 : 0.0},
  };
  Metrics m;
  for (const Single& f : head) {
    m.Family(f.name, f.type, f.help);
    m.Sample(f.value);
  }
  m.Family("packets_in_total", "counter", "Packets into the relay, by origin.");
  for (int k = 0; k < kPacketOrigins; ++k) {
    // Skipping the null word also keeps a null pointer from being turned into a std::string, which
    // is undefined.
    if (kOriginWords[k] != nullptr) m.Sample(d(s.packetsIn[k]), "origin", kOriginWords[k]);
  }
  for (const Single& f : tail) {
    m.Family(f.name, f.type, f.help);
    m.Sample(f.value);
  }
  // Writes the HELP and TYPE lines even when counts is empty. The names must stay distinct once
  // reduced: "not UI" and "Not-UI" would both become reason="not_ui", and the format allows a
  // label set only once per family.
  auto byReason = [&m](const char* name, const char* help, const std::vector<NamedCount>& counts) {
    m.Family(name, "counter", help);
    for (const NamedCount& c : counts) m.Sample(static_cast<double>(c.count), "reason", c.name);
  };
  // With nothing counted the family is absent altogether, unlike aprsis_dropped_total below, whose
  // HELP and TYPE lines are written regardless.
  if (!s.linkDropped.empty()) {
    byReason("link_dropped_total", "Frames of the KISS link dropped, by reason.", s.linkDropped);
  }
  if (!s.linkSkipped.empty()) {
    // Written out here because byReason fixes the label to "reason" and these samples carry
    // "kind".
    m.Family("link_skipped_total", "counter",
             "Frames of the KISS link that are no packets, by kind.");
    for (const NamedCount& c : s.linkSkipped)
      m.Sample(static_cast<double>(c.count), "kind", c.name);
  }
  m.Family("dupes_dropped_total", "counter",
           "Lines the APRS-IS port left out as duplicates of one passed within 30 s.");
  m.Sample(d(s.dupesDropped));
  m.Family("uniques_out_total", "counter", "Lines the duplicate check passed.");
  m.Sample(d(s.uniquesOut));
  byReason("aprsis_dropped_total", "Lines of APRS-IS port sessions not relayed, by reason.",
           s.aprsIsDropped);
  // While not transmitting these families are missing, not 0, so a query must allow for their
  // absence.
  if (s.rf.transmitting) {
    m.Family("rf_packets_out_total", "counter", "Packets the two-way igate sent on RF.");
    m.Sample(d(s.rf.sent));
    m.Family("rf_heard_stations", "gauge", "Stations heard on RF in the last 30 minutes.");
    m.Sample(d(s.rf.heardOnRf));
    byReason("rf_dropped_total", "Lines from the network not sent on RF, by reason.", s.rf.dropped);
  }
  // igate_up in the table above is written either way; only the counts depend on a configured
  // igate.
  if (s.igate.configured) {
    m.Family("igate_packets_out_total", "counter", "Packets gated to APRS-IS.");
    m.Sample(d(s.igate.gated));
    byReason("igate_dropped_total", "Radio packets not gated, by reason.", s.igate.dropped);
  }
  return m.text;
}
