// The reload of SIGHUP on the main thread: the configuration file and the command line of the
// start read again, the settings that can change while the server runs put in force, and the
// ones that need a restart named and kept as they were.
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/log.h"
#include "uplink/uplink.h"

namespace {

// The command line of the start, and the settings in force (main thread only).
std::vector<std::string>& startArgs = *new std::vector<std::string>;
CommandLine& inForce = *new CommandLine;

// One setting of the file: its key, whether it can change while the server runs, and whether
// it differs between two readings.
struct Setting {
  const char* name;
  BOOL live;
  bool (*differs)(const CommandLine& a, const CommandLine& b);
};

template <auto field>
bool Differs(const CommandLine& a, const CommandLine& b) {
  return a.*field != b.*field;
}

// Every setting of the file, in its order. The live ones are those that ApplyLiveSettings puts
// in force; the rest are read once at the start by the threads that use them (the link, the
// listeners, the session table, the transmitter).
const Setting kSettings[] = {
    {"tnc.device", FALSE, &Differs<&CommandLine::device>},
    {"tnc.kiss", FALSE, &Differs<&CommandLine::kiss>},
    {"tnc.baud", FALSE, &Differs<&CommandLine::baud>},
    {"clients.port", FALSE, &Differs<&CommandLine::port>},
    {"clients.aprsis_port", FALSE, &Differs<&CommandLine::aprsisPort>},
    {"clients.listen", FALSE, &Differs<&CommandLine::listen>},
    {"clients.max", FALSE, &Differs<&CommandLine::maxClients>},
    {"clients.accept_from", FALSE, &Differs<&CommandLine::acceptFrom>},
    {"igate.call", FALSE, &Differs<&CommandLine::igateCall>},
    {"igate.passcode", TRUE, &Differs<&CommandLine::igatePasscode>},
    {"igate.server", TRUE, &Differs<&CommandLine::igateServers>},
    {"igate.filter", TRUE, &Differs<&CommandLine::igateFilter>},
    {"igate.beacon", TRUE, &Differs<&CommandLine::igateBeacon>},
    {"igate.transmit", FALSE, &Differs<&CommandLine::igateTransmit>},
    {"igate.tx_limit_1min", FALSE, &Differs<&CommandLine::txLimitMinute>},
    {"igate.tx_limit_5min", FALSE, &Differs<&CommandLine::txLimitFiveMinutes>},
    {"igate.tx_path", FALSE, &Differs<&CommandLine::txPath>},
    {"beacon.rf_text", FALSE, &Differs<&CommandLine::rfBeacon>},
    {"beacon.rf_path", FALSE, &Differs<&CommandLine::rfBeaconPath>},
    {"beacon.rf_interval_min", FALSE, &Differs<&CommandLine::rfBeaconIntervalMin>},
    {"status.listen", FALSE, &Differs<&CommandLine::statusListen>},
    {"status.server_id", FALSE, &Differs<&CommandLine::serverId>},
    {"station.position", FALSE, &Differs<&CommandLine::stationPosition>},
    {"console.report", TRUE, &Differs<&CommandLine::report>},
    {"console.timestamps", TRUE, &Differs<&CommandLine::timestamps>},
    {"login.user_default", FALSE, &Differs<&CommandLine::userDefault>},
    {"login.pass_default", FALSE, &Differs<&CommandLine::passDefault>},
    {"log.packets", FALSE, &Differs<&CommandLine::packetLog>},
};

// Copies the live settings of now into *into and puts them in force.
void ApplyLiveSettings(const CommandLine& now, CommandLine* into) {
  into->report = now.report;
  into->igatePasscode = now.igatePasscode;
  into->igateServers = now.igateServers;
  into->igateFilter = now.igateFilter;
  into->igateBeacon = now.igateBeacon;
  consoleConfig.report = now.report;
  into->timestamps = now.timestamps;
  consoleConfig.timestamps = now.timestamps;
  SetConsoleStamps(now.timestamps);  // from the next line on
  ChangeUplinkSettings(now.igatePasscode, now.igateServers, now.igateFilter, now.igateBeacon);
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
    if (s.differs(was, now)) changes.push_back({s.name, s.live});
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
  std::vector<std::string> applied;
  std::vector<std::string> kept;
  for (const SettingChange& c : ChangedSettings(inForce, now)) {
    (c.live ? applied : kept).push_back(c.name);
  }
  if (!kept.empty()) {
    fprintf(err, "Reload: %s changed; %s at the next start\n", NameList(kept).c_str(),
            kept.size() == 1 ? "it takes effect" : "they take effect");
    fflush(err);
  }
  ApplyLiveSettings(now, &inForce);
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
