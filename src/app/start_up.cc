// Start-up on the main thread, in its fixed order: the port and queue name, the history read
// back before any other thread exists, the shared state, the session table, the listeners,
// the TNC link and its set-up, the dispatcher, the uplink and the history saver.
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/checks.h"
#include "core/console_report.h"
#include "core/log.h"
#include "history/history.h"
#include "net/net.h"
#include "notify/notify.h"
#include "packetlog/packet_log.h"
#include "queue/queue.h"
#include "status/status.h"
#include "tnc/tnc.h"
#include "uplink/uplink.h"

namespace {

// Stack sizes asked for the threads main starts (the platform layer may give more).
constexpr unsigned kListenerStackBytes = 32768;
constexpr unsigned kDispatcherStackBytes = 16384;
// How long main waits for the TCP listener to clear the stop flag, then for both listeners
// before it looks whether one failed; the pause before the exit when the serial port cannot
// be opened. Milliseconds.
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

// The socket library, the queue, the semaphores, the mutexes and the session table, with the
// warnings about the files clients will be given. -1 when the table cannot be made.
int CreateSharedState(const ConfigurationRead& config) {
  sock_init();
  hqAsync = new PacketQueue;
  NotSending = new EventSemaphore(true);
  hmtxLog = new RecursiveMutex;
  hmtxSendFile = new RecursiveMutex;
  hmtxHistory = new RecursiveMutex;

  // Slots for the most clients any limit may ask for, so that a reload can raise the limit
  // without moving the table under the threads that use it: an unused slot costs its bytes
  // alone (sizeof(SessionSlot), 56 on x86-64: 56 KB for the 1000).
  int slots = SlotsWithinOpenFiles(clientsConfig.maxClients);
  sessions = new (std::nothrow) SessionSlot[kMaxClientsLimit];
  if (sessions == nullptr) {
    fprintf(stderr, "Can't create sessions pointer\n");
    fflush(stderr);
    return -1;
  }
  CreateSessionSlots(sessions, slots, kMaxClientsLimit);
  ConnectedClients = 0;
  WarnPasswordFilePermissions("password.txt");
  if (config.holdsSecret) WarnPasswordFilePermissions(config.path.c_str());
  WarnLargeWelcomeFile("welcome.txt");
  return 0;
}

// The TCP and UDP listeners, then the APRS-IS port and the status page when asked for. The TCP
// listener clears the stop flag when it starts; the UDP listener starts only after that, so
// that its own failure is certain to stand. -1 when a main listener failed; the two others
// leave the server running without them.
int StartListeners(const CommandLine& line) {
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
  if (line.aprsisPort != 0) StartAprsIsListener(line.aprsisPort);
  if (!line.statusListen.empty()) StartStatusServer(line.statusListen);
  return 0;
}

// Opens the TNC link of linkConfig. 0, or -1 after the failure's line and pause.
int OpenTncLink() {
  const char* device = linkConfig.device.c_str();
  int rc;
  if (linkConfig.kind == LinkKind::kKissTcp) {
    printf("Opening KISS TNC over TCP %s\n", device);
    fflush(stdout);
    rc = OpenTcpLink();
  } else {
    if (linkConfig.kind == LinkKind::kKissSerial) {
      printf("Opening KISS TNC on serial port %s at %u bit/s\n", device, linkConfig.baud);
    } else {
      printf("Opening serial port %s\n", device);
    }
    fflush(stdout);
    rc = AsyncOpen(device);
  }
  if (rc == 0) return 0;
  fprintf(stderr, "Failed to open serial port %s rc= %d\n", device, rc);
  fflush(stderr);
  SleepMs(kSerialFailurePauseMs);
  return -1;
}

}  // namespace

void ReportMissingOptionalFiles(FILE* os) {
  if (ReportEachItem()) return;
  std::vector<const char*> names = {"welcome.txt"};
  if (linkConfig.kind != LinkKind::kKissTcp) {
    names.push_back("init.tnc");
    names.push_back("restore.tnc");
  }
  std::string missing;
  for (const char* name : names) {
    if (access(name, R_OK) == 0) continue;
    missing += missing.empty() ? "" : ", ";
    missing += name;
  }
  if (missing.empty()) return;
  fprintf(os, "Optional files not found or not readable: %s (the server runs without them)\n",
          missing.c_str());
  fflush(os);
}

int RaiseClientLimit(int clients) {
  clientsConfig.maxClients = clients;
  return GrowSessionSlots(SlotsWithinOpenFiles(clients));
}

int StartServer(const CommandLine& line, const ConfigurationRead& config) {
  ServerPort = ServerPortNumber(line.port.c_str());
  printf("Queue name is: \\QUEUES\\Q%s\n", line.port.c_str());

  CreateHistoryList();
  int read = ReadHistory("history.txt");
  printf("Read %d History items from file\n", read);
  fflush(stdout);

  if (CreateSharedState(config) != 0) return -1;
  // From the first thread on, no thread waits for the console: its lines go to the writer.
  StartConsoleWriter();
  if (StartListeners(line) != 0) return -1;
  ShutDownServer = FALSE;
  if (OpenTncLink() != 0) return -1;
  ReportMissingOptionalFiles(stdout);

  printf("Setting up TNC\n");
  fflush(stdout);
  SendInitToTnc();
  StartPacketLog(line.packetLog);
  StartThread(DeQueue, kDispatcherStackBytes, nullptr);
  if (StartUplink() < 0) fprintf(stderr, "Igate: the uplink thread failed to start\n");
  if (StartRfTransmit() < 0) fprintf(stderr, "Igate: the transmitter thread failed to start\n");
  StartHistorySaver("history.txt");
  WriteLog("Server Start");
  printf("Server start\n");
  fflush(stdout);
  NotifyOpen(MonotonicMs());
  NotifyReady();
  return 0;
}
