// The program on the main thread: start-up, the console loop (watchdog, once-a-minute history
// expiry, keys, signals, the service manager's notices), the statistics report and the orderly
// shutdown.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

#include "core/globals.h"
#include "kiss/kiss.h"
#include "platform/serial.h"

namespace {

// The console loop's tick, in milliseconds.
constexpr ULONG kTickMs = 100;
// The watchdog's warning tone.
constexpr unsigned kWatchdogHz = 1800;
constexpr unsigned kWatchdogMs = 100;

// Set by SIGINT, SIGTERM and SIGHUP (the terminal of the session went away): the console loop
// treats it as the key q.
volatile sig_atomic_t stop_requested = 0;
// Set by SIGUSR1: the console loop prints the statistics, as for the key s. A lock-free atomic,
// so that the handler may set it.
std::atomic<int> stats_requested{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnStopSignal(int) { stop_requested = 1; }
void OnStatsSignal(int) { stats_requested.store(1, std::memory_order_relaxed); }

void InstallStopSignals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = OnStatsSignal;
  sigaction(SIGUSR1, &sa, nullptr);
}

int SecondsPastMinute(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  return local.tm_sec;
}

// TRUE when the console loop runs an expiry pass on this tick. With settings.expiryPeriodMs 0,
// the clock rule of ExpiryDue(lastSec, secondsPastMinute); with a period, when at least that
// many milliseconds of MonotonicMs passed from lastPassMs (the previous pass, or the start of
// the loop) to nowMs.
BOOL ExpiryPassDue(int64_t lastPassMs, int64_t nowMs, int lastSec, int secondsPastMinute) {
  long periodMs = settings.expiryPeriodMs;
  if (periodMs <= 0) return ExpiryDue(lastSec, secondsPastMinute);
  return nowMs - lastPassMs >= periodMs ? TRUE : FALSE;
}

void PrintUsage() {
  printf(
      "Usage: vantorel [OPTIONS] [DEVICE [PORT]]\n"
      "Relays the packets of a TNC on a serial port to TCP clients on PORT.\n"
      "  DEVICE  serial device: COMn for /dev/ttyS(n-1), or a path (default COM2);\n"
      "          tcp:HOST:PORT or tcp:[IPv6]:PORT for a KISS TNC over TCP (Direwolf)\n"
      "  PORT    TCP and UDP port number (default 14579)\n"
      "  --kiss     the TNC on DEVICE speaks KISS (default: TNC2 text monitor lines)\n"
      "  --baud N   serial speed: 1200, 2400, 4800, 9600 (default), 19200, 38400,\n"
      "             57600 or 115200\n"
      "  --aprsis-port N  also serve APRS-IS clients on TCP port N (such as 14580): the\n"
      "             login line first, no zero bytes, notices as # lines; filters are\n"
      "             accepted and not applied (default: off)\n"
      "  --igate-call CALL-SSID --igate-passcode N\n"
      "             gate what the radio hears to APRS-IS (a receive-only igate)\n"
      "  --igate-server HOST:PORT   APRS-IS server, repeatable, tried in turn\n"
      "             (default rotate.aprs2.net:14580)\n"
      "  --igate-filter TEXT        filter sent with the igate's login\n"
      "  --igate-beacon TEXT        the igate's own packet, at each connect and every\n"
      "             20 minutes (CALL-SSID>APZVTR,TCPIP*:TEXT)\n"
      "  --listen ADDR  the address the TCP, UDP and APRS-IS ports listen on, repeatable\n"
      "             (default: every IPv4 and IPv6 address)\n"
      "  --max-clients N  clients served at once, 1 to 1000 (default 30)\n"
      "  --report each|summary|none  traffic on the console: a line per item (default),\n"
      "             a line a minute, or none\n"
      "  --timestamps  time stamps on console lines when the output is no terminal\n"
      "  --status ADDR:PORT  serve the status page there (default: off)\n"
      "  --server-id NAME  the server's name on the status page when there is no igate\n"
      "             call (default: the host name)\n"
      "  --config FILE  read the settings from FILE (default: /etc/vantorel/vantorel.toml\n"
      "             when it exists); options on the command line win over it\n"
      "  --no-config    read no configuration file\n"
      "  --check-config check the configuration file and the command line, then exit\n"
      "  -h, --help print this text and exit\n"
      "  --version  print the version and exit\n"
      "Console keys: ? help, c clients, s statistics, q quit. Files are read and\n"
      "written in the working directory; see vantorel(8).\n");
}

// The time the clients get for the shutdown notice before their sockets close, and the time
// the dispatcher gets for the stop item, in milliseconds.
constexpr ULONG kNoticePauseMs = 2000;
constexpr ULONG kStopItemPauseMs = 1000;

// restore.tnc to the TNC at shutdown; a KISS TNC on a serial port leaves KISS mode first, so
// that it reads the text. A KISS TNC over TCP gets neither.
void SendRestoreFile() {
  if (linkConfig.kind == LinkKind::kKissTcp) return;
  if (linkConfig.kind == LinkKind::kKissSerial) {
    FILE* f = fopen("restore.tnc", "r");
    if (f == nullptr) return;
    fclose(f);
    ULONG written = 0;
    SerialWrite(COMx.hCOM, kKissExit, sizeof kKissExit, &written, kTncWriteDeadlineMs);
  }
  SendFiletoTNC(COMx.hCOM, "restore.tnc");
}

// The shutdown, in its fixed order.
int Shutdown() {
  NotifyStopping();
  StopHistorySaver();
  int saved = SaveHistory("history.txt");
  printf("Saved %dhistory items.\n", saved);
  fflush(stdout);

  fprintf(stderr, "ServerShutdown\n");
  fflush(stderr);
  WriteLog("Server Shutdown");

  // The dispatcher keeps going until the shutdown notice is out (see DeQueue).
  ShutdownNoticeExpected = TRUE;
  ShutDownServer = TRUE;
  RaiseShutdownSignal();

  SendRestoreFile();
  AsyncClose();

  QueueShutdownNotice();
  SleepMs(kNoticePauseMs);
  CloseAllSessions();
  hqAsync->Write(QREQ_STOP, 0, nullptr);
  SleepMs(kStopItemPauseMs);

  // The queue goes away with its items. The mutexes and the session table are left to the
  // process's end: a thread that has not seen the stop flag yet may still use them.
  hqAsync->Close();
  ConsoleKeysRestore();
  fflush(stdout);
  fflush(stderr);
  return 0;
}

}  // namespace

void PrintStats(FILE* os) {
  fprintf(os, "\n");
  fprintf(os, "Total characters = %u\n", TotalChars.load(std::memory_order_relaxed));
  fprintf(os, "Total Lines      = %u\n", TotalLines.load(std::memory_order_relaxed));
  fprintf(os, "Total connects   = %u\n", TotalConnects.load(std::memory_order_relaxed));
  fprintf(os, "Max Connects     = %u\n", MaxConnects.load(std::memory_order_relaxed));
  fprintf(os, "History Items    = %d\n", ItemCount.load(std::memory_order_relaxed));
  fprintf(os, "Uptime           = %lld s\n",
          static_cast<long long>((MonotonicMs() - ServerStartedMs.load()) / 1000));
  fprintf(os, "Clients          = %d\n", ConnectedClients.load(std::memory_order_relaxed));
  PrintLinkStats(os);
  PrintUplinkStats(os);
  fflush(os);
}

BOOL WatchdogTick(FILE* err, FILE* out) {
  ULONG ticks = tickcount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (ticks < settings.watchdogTicks) return FALSE;
  BOOL warned = FALSE;
  if (WatchDog.load(std::memory_order_relaxed) < 2) {
    fprintf(err, "No serial port activity.\n");
    fflush(err);
    Beep(kWatchdogHz, kWatchdogMs);
    PrintStats(out);
    warned = TRUE;
  }
  tickcount.store(0, std::memory_order_relaxed);
  WatchDog.store(0, std::memory_order_relaxed);
  return warned;
}

BOOL ExpiryDue(int lastSec, int secondsPastMinute) {
  return secondsPastMinute == 0 && lastSec != 0;
}

long TimeOfDay(long long t) {
  time_t tt = static_cast<time_t>(t);
  struct tm local;
  localtime_r(&tt, &local);
  return local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
}

void FormatConnectTime(long seconds, char* out, size_t outSize) {
  long s = seconds % 86400;
  if (s < 0) s += 86400;
  snprintf(out, outSize, "%02ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
}

namespace {

BOOL FileExists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 ? TRUE : FALSE;
}

// The configuration file the line asks for (--config FILE, a missing one is an error; else
// the installed file when it exists; none with --no-config), with the line laid over it, and
// the checks that need both. FALSE with the reason in *error.
BOOL ReadConfiguration(int argc, char** argv, CommandLine* line, std::string* path,
                       BOOL* holdsSecret, std::string* error) {
  path->clear();
  if (!line->noConfig) {
    if (!line->configFile.empty()) {
      *path = line->configFile;
    } else if (FileExists(kInstalledConfigFile)) {
      *path = kInstalledConfigFile;
    }
  }
  CommandLine fromFile;
  if (!path->empty() && !LoadConfigFile(path->c_str(), &fromFile, holdsSecret, error)) {
    return FALSE;
  }
  if (!ParseCommandLine(argc, argv, line, error, &fromFile)) return FALSE;
  std::string fault = PortFault(line->port);
  if (!fault.empty()) {
    *error = fault;
    return FALSE;
  }
  return TRUE;
}

// The fallback login pair of the file, over the environment's.
void ApplyFallbackPair(const CommandLine& line) {
  if (line.hasUserDefault)
    snprintf(userDefault, sizeof userDefault, "%s", line.userDefault.c_str());
  if (line.hasPassDefault)
    snprintf(passDefault, sizeof passDefault, "%s", line.passDefault.c_str());
}

// Stack sizes asked for the threads main starts (the platform layer may give more).
constexpr unsigned kListenerStackBytes = 32768;
constexpr unsigned kDispatcherStackBytes = 16384;
// Start-up: how long main waits for the TCP listener to clear the stop flag, then for both
// listeners before it looks whether one failed; the pause before the exit when the serial
// port cannot be opened. Milliseconds.
constexpr long kListenerStartWaitMs = 1000;
constexpr ULONG kListenerCheckMs = 1000;
constexpr ULONG kSerialFailurePauseMs = 1500;

// The slots of the session table: the clients asked for, once the soft limit of open files is
// raised to what they need. When the hard limit is lower, as many as it serves, with one
// warning line that says how to raise it.
int SlotsWithinOpenFiles(int clients) {
  long needed = OpenFilesNeeded(clients);
  long hard = 0;
  long limit = RaiseOpenFileLimit(needed, &hard);
  if (limit < 0 || limit >= needed) return clients;
  int served = ClientsServable(limit);
  fprintf(stderr,
          "Warning: open files are limited to %ld: the server takes %d clients, not the %d asked "
          "for; raise the limit to %ld (LimitNOFILE= in the service unit, or ulimit -Hn)\n",
          limit, served, clients, needed);
  fflush(stderr);
  return served;
}

}  // namespace

int ServerMain(int argc, char** argv) {
  CommandLine line;
  std::string lineError;
  BOOL lineOk = ParseCommandLine(argc, argv, &line, &lineError, nullptr, FALSE);
  std::string configPath;
  BOOL configSecret = FALSE;
  if (lineOk && !line.help && !line.version) {
    lineOk = ReadConfiguration(argc, argv, &line, &configPath, &configSecret, &lineError);
  }
  if (!lineOk && line.checkConfig) {
    fprintf(stderr, "%s\n", lineError.c_str());
    return -1;
  }
  if (lineOk && line.checkConfig) {
    if (configPath.empty()) {
      printf("No configuration file; the command line is good\n");
    } else {
      printf("%s: the configuration is good\n", configPath.c_str());
    }
    return 0;
  }
  if (lineOk && line.help) {
    PrintUsage();
    return 0;
  }
  if (lineOk && line.version) {
    printf("vantorel %s\n", VANTOREL_VERSION);
    return 0;
  }

  // Time stamps go on every console line from the banner on, when asked for and the output
  // is not a terminal (a journal or a file: a terminal's reader sees the time).
  if (lineOk && line.timestamps) StampConsoleLines();

  // Statistics, defaults and the previous tick's time.
  TotalConnects = 0;
  TotalChars = 0;
  TotalLines = 0;
  MaxConnects = 0;
  std::string portName = "COM2";
  std::string portString = "14579";
  time_t previousTick = time(nullptr);
  ServerStartedAt = static_cast<int64_t>(time(nullptr));
  ServerStartedMs = MonotonicMs();
  InstallStopSignals();
  LoadSettings();
  if (lineOk) ApplyFallbackPair(line);

  // Banner.
  printf("QX7RBN APRS Internet server ver. 1.1\n");
  fflush(stdout);

  // Command line and configuration file.
  if (!lineOk) {
    fprintf(stderr, "%s\n", lineError.c_str());
    fflush(stderr);
    return -1;
  }
  portName = line.device;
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
  statusServerId = line.serverId;
  consoleConfig.report = line.report;
  consoleConfig.timestamps = line.timestamps;
  clientsConfig.listen = line.listen;
  clientsConfig.maxClients = line.maxClients;
  portString = line.port;

  // Port and queue name.
  ServerPort = ServerPortNumber(portString.c_str());
  printf("Queue name is: \\QUEUES\\Q%s\n", portString.c_str());

  // History, read back before any other thread exists.
  CreateHistoryList();
  int read = ReadHistory("history.txt");
  printf("Read %d History items from file\n", read);
  fflush(stdout);

  // Socket library, queue, semaphores and mutexes.
  sock_init();
  hqAsync = new PacketQueue;
  NotSending = new EventSemaphore(true);
  hmtxLog = new RecursiveMutex;
  hmtxSendFile = new RecursiveMutex;
  hmtxHistory = new RecursiveMutex;

  // Session table.
  int slots = SlotsWithinOpenFiles(clientsConfig.maxClients);
  sessions = new (std::nothrow) SessionSlot[slots];
  if (sessions == nullptr) {
    fprintf(stderr, "Can't create sessions pointer\n");
    fflush(stderr);
    return -1;
  }
  CreateSessionSlots(sessions, slots);
  ConnectedClients = 0;
  WarnPasswordFilePermissions("password.txt");
  if (configSecret) WarnPasswordFilePermissions(configPath.c_str());
  WarnLargeWelcomeFile("welcome.txt");

  // Listeners. The TCP listener clears the stop flag when it starts; the UDP listener
  // starts only after that, so that its own failure is certain to stand.
  if (hevTcpStarted == nullptr) hevTcpStarted = new EventSemaphore(false);
  int tcp = StartThread(TCPServerThread, kListenerStackBytes, nullptr);
  if (tcp > 0) hevTcpStarted->Wait(kListenerStartWaitMs);
  int udp = StartThread(UDPServerThread, kListenerStackBytes, nullptr);
  SleepMs(kListenerCheckMs);
  if (ShutDownServer || tcp < 0 || udp < 0) {
    if (tcp < 0) fprintf(stderr, "TCPServerthread failed to start\n");
    if (udp < 0) fprintf(stderr, "UDPServerthread failed to start\n");
    fflush(stderr);
    return -1;
  }

  // The APRS-IS port, when asked for; the server runs on without it when it cannot bind.
  if (line.aprsisPort != 0) StartAprsIsListener(line.aprsisPort);
  // The status page, when asked for; likewise.
  if (!line.statusListen.empty()) StartStatusServer(line.statusListen);

  // The TNC link.
  ShutDownServer = FALSE;
  int rc;
  if (linkConfig.kind == LinkKind::kKissTcp) {
    printf("Opening KISS TNC over TCP %s\n", portName.c_str());
    fflush(stdout);
    rc = OpenTcpLink();
  } else {
    if (linkConfig.kind == LinkKind::kKissSerial) {
      printf("Opening KISS TNC on serial port %s at %u bit/s\n", portName.c_str(), linkConfig.baud);
    } else {
      printf("Opening serial port %s\n", portName.c_str());
    }
    fflush(stdout);
    rc = AsyncOpen(portName.c_str());
  }
  if (rc != 0) {
    fprintf(stderr, "Failed to open serial port %s rc= %d\n", portName.c_str(), rc);
    fflush(stderr);
    SleepMs(kSerialFailurePauseMs);
    return -1;
  }

  // TNC set-up, dispatcher, history saver, start line.
  printf("Setting up TNC\n");
  fflush(stdout);
  if (linkConfig.kind == LinkKind::kKissTcp) {
    printf("KISS over TCP: init.tnc and restore.tnc are not sent\n");
    fflush(stdout);
  } else {
    SendFiletoTNC(COMx.hCOM, "init.tnc");
  }
  StartThread(DeQueue, kDispatcherStackBytes, nullptr);
  if (StartUplink() < 0) fprintf(stderr, "Igate: the uplink thread failed to start\n");
  StartHistorySaver("history.txt");
  WriteLog("Server Start");
  printf("Server start\n");
  fflush(stdout);
  NotifyOpen(MonotonicMs());
  NotifyReady();

  // Console loop.
  ConsoleKeysOpen();
  int lastKey = -1;
  int64_t lastExpiryMs = MonotonicMs();
  int64_t lastSummaryMs = lastExpiryMs;
  while (lastKey != 'q') {
    SleepMs(kTickMs);
    int lastSec = SecondsPastMinute(previousTick);
    previousTick = time(nullptr);
    int sec = SecondsPastMinute(previousTick);
    int64_t nowMs = MonotonicMs();

    WatchdogTick(stderr, stdout);
    NotifyTick(nowMs);
    if (stats_requested.exchange(0, std::memory_order_relaxed) != 0) PrintStats(stdout);

    if (ExpiryPassDue(lastExpiryMs, nowMs, lastSec, sec)) {
      lastExpiryMs = nowMs;
      ReportExpiry(stdout, DeleteOldItems());
    }
    ReportMinute(stdout, &lastSummaryMs, nowMs);

    if (KeyWaiting()) {
      int key = ReadKey();
      switch (key) {
        case '?':
          printf("? = list the keys\n");
          printf("c = list the connected clients\n");
          printf("q = quit\n");
          printf("s = print statistics\n");
          printf("\n");
          fflush(stdout);
          break;
        case 's':
          PrintStats(stdout);
          break;
        case 'c':
          PrintClients(stdout);
          break;
        case -1:
          break;  // end of input: no more keys
        default:
          lastKey = key;
          break;
      }
    }
    if (stop_requested) lastKey = 'q';
  }
  return Shutdown();
}
