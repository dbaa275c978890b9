// The reload of SIGHUP on the main thread: the configuration file and the command line of the
// start read again, the settings that can change while the server runs put in force, and the
// ones that need a restart named and kept as they were.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/log.h"
#include "net/net.h"
#include "status/status.h"
#include "uplink/uplink.h"

namespace {

// The command line of the start, and the settings in force (main thread only).
std::vector<std::string>& startArgs = *new std::vector<std::string>;
CommandLine& inForce = *new CommandLine;

// One setting of the file: its key, when a change of it is put in force while the server runs
// (null: never; the reason for the warning line when it is not, and the key can be live
// otherwise), and whether it differs between two readings.
struct Setting {
  const char* name;
  BOOL (*live)(const CommandLine& was, const CommandLine& now);
  const char* why;
  bool (*differs)(const CommandLine& a, const CommandLine& b);
};

template <auto field>
bool Differs(const CommandLine& a, const CommandLine& b) {
  return a.*field != b.*field;
}

BOOL Always(const CommandLine&, const CommandLine&) { return TRUE; }
// The uplink runs, or not, as at the start: a reload changes its settings, never starts or ends
// it.
BOOL IgateStays(const CommandLine& was, const CommandLine& now) {
  return was.igateCall.empty() == now.igateCall.empty() ? TRUE : FALSE;
}
// The session table grows while clients hold their slots; it never shrinks under them.
BOOL ClientLimitRaised(const CommandLine& was, const CommandLine& now) {
  return now.maxClients > was.maxClients ? TRUE : FALSE;
}

constexpr const char* kIgateOnOff = "an igate is turned on or off by a restart only";

// Every setting of the file, in its order. The live ones are those that ApplyLiveSettings puts
// in force; the rest are read once at the start by the threads that use them (the link, the
// listeners, the transmitter's limits, the sessions' server name).
const Setting kSettings[] = {
    {"tnc.device", nullptr, nullptr, &Differs<&CommandLine::device>},
    {"tnc.kiss", nullptr, nullptr, &Differs<&CommandLine::kiss>},
    {"tnc.baud", nullptr, nullptr, &Differs<&CommandLine::baud>},
    {"clients.port", nullptr, nullptr, &Differs<&CommandLine::port>},
    {"clients.aprsis_port", nullptr, nullptr, &Differs<&CommandLine::aprsisPort>},
    {"clients.listen", nullptr, nullptr, &Differs<&CommandLine::listen>},
    {"clients.max", &ClientLimitRaised,
     "a client limit is lowered by a restart only; the clients connected stay",
     &Differs<&CommandLine::maxClients>},
    {"clients.max_per_address", &Always, nullptr, &Differs<&CommandLine::maxPerAddress>},
    {"clients.accept_from", nullptr, nullptr, &Differs<&CommandLine::acceptFrom>},
    {"igate.call", &IgateStays, kIgateOnOff, &Differs<&CommandLine::igateCall>},
    {"igate.passcode", &IgateStays, kIgateOnOff, &Differs<&CommandLine::igatePasscode>},
    {"igate.server", &IgateStays, kIgateOnOff, &Differs<&CommandLine::igateServers>},
    {"igate.filter", &IgateStays, kIgateOnOff, &Differs<&CommandLine::igateFilter>},
    {"igate.beacon", &IgateStays, kIgateOnOff, &Differs<&CommandLine::igateBeacon>},
    {"igate.transmit", nullptr, nullptr, &Differs<&CommandLine::igateTransmit>},
    {"igate.tx_limit_1min", nullptr, nullptr, &Differs<&CommandLine::txLimitMinute>},
    {"igate.tx_limit_5min", nullptr, nullptr, &Differs<&CommandLine::txLimitFiveMinutes>},
    {"igate.tx_path", nullptr, nullptr, &Differs<&CommandLine::txPath>},
    {"beacon.rf_text", &Always, nullptr, &Differs<&CommandLine::rfBeacon>},
    {"beacon.rf_path", &Always, nullptr, &Differs<&CommandLine::rfBeaconPath>},
    {"beacon.rf_interval_min", &Always, nullptr, &Differs<&CommandLine::rfBeaconIntervalMin>},
    {"status.listen", &Always, nullptr, &Differs<&CommandLine::statusListen>},
    {"status.server_id", nullptr, nullptr, &Differs<&CommandLine::serverId>},
    {"station.position", nullptr, nullptr, &Differs<&CommandLine::stationPosition>},
    {"console.report", &Always, nullptr, &Differs<&CommandLine::report>},
    {"console.timestamps", &Always, nullptr, &Differs<&CommandLine::timestamps>},
    {"login.user_default", nullptr, nullptr, &Differs<&CommandLine::userDefault>},
    {"login.pass_default", nullptr, nullptr, &Differs<&CommandLine::passDefault>},
    {"log.packets", nullptr, nullptr, &Differs<&CommandLine::packetLog>},
};

// Puts the live changes of now in force, copying them into *into (the settings in force) and
// handing them to the threads that use them. Returns the names of the ones in force: a status
// page that cannot move (said on the error stream) keeps its address and is not among them.
std::vector<std::string> ApplyLiveSettings(const std::vector<SettingChange>& changes,
                                           const CommandLine& now, CommandLine* into) {
  std::vector<std::string> applied;
  for (const SettingChange& c : changes) {
    if (c.live) applied.push_back(c.name);
  }
  into->report = now.report;
  consoleConfig.report = now.report;
  into->timestamps = now.timestamps;
  consoleConfig.timestamps = now.timestamps;
  SetConsoleStamps(now.timestamps);  // from the next line on
  into->maxPerAddress = now.maxPerAddress;
  SetMaxPerAddress(now.maxPerAddress);
  if (IgateStays(*into, now)) {
    into->igateCall = now.igateCall;
    into->igatePasscode = now.igatePasscode;
    into->igateServers = now.igateServers;
    into->igateFilter = now.igateFilter;
    into->igateBeacon = now.igateBeacon;
    if (!now.igateCall.empty()) {
      ChangeUplinkSettings(now.igateCall, now.igatePasscode, now.igateServers, now.igateFilter,
                           now.igateBeacon);
    }
  }
  into->rfBeacon = now.rfBeacon;
  into->rfBeaconPath = now.rfBeaconPath;
  into->rfBeaconIntervalMin = now.rfBeaconIntervalMin;
  ChangeRfTransmitSettings(into->igateCall, into->rfBeacon, into->rfBeaconPath,
                           static_cast<long>(into->rfBeaconIntervalMin) * 60000);
  if (ClientLimitRaised(*into, now)) {
    into->maxClients = now.maxClients;
    RaiseClientLimit(now.maxClients);
  }
  if (now.statusListen != into->statusListen) {
    if (MoveStatusServer(now.statusListen)) {
      into->statusListen = now.statusListen;
    } else {
      std::erase(applied, std::string("status.listen"));
    }
  }
  return applied;
}

// "a", "a and b", "a, b and c".
std::string NameList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::vector<SettingChange> ChangedSettings(const CommandLine& was, const CommandLine& now) {
  std::vector<SettingChange> changes;
  for (const Setting& s : kSettings) {
    if (!s.differs(was, now)) continue;
    BOOL live = s.live != nullptr ? s.live(was, now) : FALSE;
    changes.push_back({s.name, live, live ? nullptr : s.why});
  }
  return changes;
}

void RememberStart(int argc, char** argv, const CommandLine& line) {
  startArgs.assign(argv, argv + argc);
  inForce = line;
}

int ReloadConfiguration(FILE* out, FILE* err) {
  std::vector<char*> argv;
  for (std::string& arg : startArgs) argv.push_back(arg.data());
  argv.push_back(nullptr);
  CommandLine now;
  ConfigurationRead config;
  std::string error;
  if (!ReadConfiguration(static_cast<int>(startArgs.size()), argv.data(), &now, &config, &error)) {
    fprintf(err, "Reload: %s; nothing changed\n", error.c_str());
    fflush(err);
    WriteLog(("Reload failed: " + error).c_str());
    return -1;
  }
  std::vector<SettingChange> changes = ChangedSettings(inForce, now);
  std::vector<std::string> kept;
  std::vector<std::string> reasons;
  for (const SettingChange& c : changes) {
    if (c.live) continue;
    kept.push_back(c.name);
    if (c.why != nullptr && std::find(reasons.begin(), reasons.end(), c.why) == reasons.end()) {
      reasons.push_back(c.why);
    }
  }
  if (!kept.empty()) {
    std::string why;
    for (const std::string& r : reasons) why += (why.empty() ? " (" : "; ") + r;
    if (!why.empty()) why += ")";
    fprintf(err, "Reload: %s changed; %s at the next start%s\n", NameList(kept).c_str(),
            kept.size() == 1 ? "it takes effect" : "they take effect", why.c_str());
    fflush(err);
  }
  std::vector<std::string> applied = ApplyLiveSettings(changes, now, &inForce);
  std::string line = "Reload: ";
  line += config.path.empty() ? "no configuration file, the command line"
                              : "configuration " + config.path;
  line += " read; " + std::to_string(applied.size()) +
          (applied.size() == 1 ? " setting changed" : " settings changed");
  if (!applied.empty()) line += " (" + NameList(applied) + ")";
  fprintf(out, "%s\n", line.c_str());
  fflush(out);
  WriteLog(line.c_str());
  return static_cast<int>(applied.size());
}
