// The program's sequence on the main thread: read what the operator asked for, answer the
// options that need no server, apply the settings, start the services, run the console loop
// and shut down in order.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "app/app.h"
#include "aprs/aprs.h"
#include "aprsis/aprsis.h"
#include "core/checks.h"
#include "core/settings.h"
#include "net/accept_from.h"
#include "net/net.h"

namespace {

// Answers --check-config, --help and --version, which need no server. TRUE when one of them
// (or a fault of --check-config) was answered; *status is then the exit status.
BOOL AnswerWithoutServer(const CommandLine& line, BOOL lineOk, const std::string& error,
                         const std::string& configPath, int* status) {
  *status = 0;
  if (line.checkConfig) {
    if (!lineOk) {
      fprintf(stderr, "%s\n", error.c_str());
      *status = -1;
    } else if (configPath.empty()) {
      printf("No configuration file; the command line is good\n");
    } else {
      printf("%s: the configuration is good\n", configPath.c_str());
    }
    return TRUE;
  }
  if (!lineOk) return FALSE;
  if (line.help) {
    PrintUsage();
    return TRUE;
  }
  if (line.version) {
    printf("vantorel %s\n", VANTOREL_VERSION);
    return TRUE;
  }
  return FALSE;
}

// The fallback login pair of the file, over the environment's.
void ApplyFallbackPair(const CommandLine& line) {
  if (line.hasUserDefault)
    snprintf(userDefault, sizeof userDefault, "%s", line.userDefault.c_str());
  if (line.hasPassDefault)
    snprintf(passDefault, sizeof passDefault, "%s", line.passDefault.c_str());
}

// The server's name in q constructs and logresp lines: the operator's, else the igate call,
// else one made of the host name.
std::string AprsIsServerIdFor(const CommandLine& line) {
  if (!line.serverId.empty()) return line.serverId;
  if (!line.igateCall.empty()) return line.igateCall;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  return ServerIdFromHostName(host);
}

// The station's own position: the configuration's, else that of the igate's beacon when it
// has one.
GeoPosition StationPositionFor(const CommandLine& line) {
  GeoPosition p;
  if (!line.stationPosition.empty()) {
    p.known = ParseStationPosition(line.stationPosition.c_str(), &p.latitude, &p.longitude);
    return p;
  }
  if (line.igateBeacon.empty() || line.igateCall.empty()) return p;
  std::string beacon = line.igateCall + ">APZVTR:" + line.igateBeacon;
  AprsPacket packet;
  if (DecodeAprs(beacon.data(), beacon.size(), &packet) && packet.hasPosition) {
    p.known = TRUE;
    p.latitude = packet.latitude;
    p.longitude = packet.longitude;
  }
  return p;
}

}  // namespace

void ApplySettings(const CommandLine& line) {
  linkConfig.device = line.device;
  linkConfig.kind = line.tcp    ? LinkKind::kKissTcp
                    : line.kiss ? LinkKind::kKissSerial
                                : LinkKind::kTnc2Serial;
  linkConfig.host = line.tcpHost;
  linkConfig.port = line.tcpPort;
  linkConfig.baud = line.baud;
  uplinkConfig.call = line.igateCall;
  uplinkConfig.passcode = line.igatePasscode;
  uplinkConfig.servers = line.igateServers;
  uplinkConfig.filter = line.igateFilter;
  uplinkConfig.beacon = line.igateBeacon;
  uplinkConfig.transmit = line.igateTransmit;
  uplinkConfig.txLimitMinute = line.txLimitMinute;
  uplinkConfig.txLimitFiveMinutes = line.txLimitFiveMinutes;
  uplinkConfig.txPath = line.txPath;
  uplinkConfig.rfBeacon = line.rfBeacon;
  uplinkConfig.rfBeaconPath = line.rfBeaconPath;
  uplinkConfig.rfBeaconIntervalMs = static_cast<long>(line.rfBeaconIntervalMin) * 60000;
  statusServerId = line.serverId;
  aprsIsServerId = AprsIsServerIdFor(line);
  stationPosition = StationPositionFor(line);
  consoleConfig.report = line.report;
  consoleConfig.timestamps = line.timestamps;
  clientsConfig.listen = line.listen;
  clientsConfig.maxClients = line.maxClients;
  SetMaxPerAddress(line.maxPerAddress);
  clientsConfig.acceptFrom = line.acceptFrom;
  SetAcceptFrom(line.acceptFrom);
}

int ServerMain(int argc, char** argv) {
  CommandLine line;
  ConfigurationRead config;
  std::string error;
  BOOL lineOk = ReadConfiguration(argc, argv, &line, &config, &error);
  int status = 0;
  if (AnswerWithoutServer(line, lineOk, error, config.path, &status)) return status;

  // The console's lines go through its buffer from the banner on, time-stamped when asked
  // for and the output is not a terminal (a journal or a file: a terminal's reader sees the
  // time). The writes stay direct until the threads start.
  OpenConsoleStreams();
  if (lineOk) SetConsoleStamps(line.timestamps);
  TotalConnects = 0;
  TotalChars = 0;
  TotalLines = 0;
  MaxConnects = 0;
  ServerStartedAt = static_cast<int64_t>(time(nullptr));
  ServerStartedMs = MonotonicMs();
  InstallSignals();
  LoadSettings();
  SetThreadStackReport(settings.stackReport > 0);
  LimitHeapArenas();
  if (lineOk) ApplyFallbackPair(line);

  printf("QX7RBN APRS Internet server ver. 1.1\n");
  fflush(stdout);
  if (!lineOk) {
    fprintf(stderr, "%s\n", error.c_str());
    fflush(stderr);
    return -1;
  }
  ApplySettings(line);
  if (StartServer(line, config) != 0) return -1;
  RememberStart(argc, argv, line);
  RunConsoleLoop();
  return Shutdown();
}
