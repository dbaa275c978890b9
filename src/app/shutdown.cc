// The orderly shutdown on the main thread, in its fixed order: save the history, tell the log,
// raise the stop flag, restore the TNC, tell the clients, close their sockets, stop the
// dispatcher, close the queue, end the status workers and write out the console's buffer.
#include <cstdio>

#include "app/app.h"
#include "core/log.h"
#include "history/history.h"
#include "net/net.h"
#include "notify/notify.h"
#include "packetlog/packet_log.h"
#include "queue/queue.h"
#include "status/status.h"
#include "tnc/tnc.h"

namespace {

// The time the clients get for the shutdown notice before their sockets close, and the time
// the dispatcher gets for the stop item, in milliseconds.
constexpr ULONG kNoticePauseMs = 2000;
constexpr ULONG kStopItemPauseMs = 1000;
// The time the packet log's writer gets to write what it still holds.
constexpr long kPacketLogStopMs = 2000;
// How long the shutdown waits for the status workers: one connection's time at most.
constexpr long kStatusStopWaitMs = 6000;
// How long the shutdown waits for the console's writer to write what its buffer holds.
constexpr long kConsoleDrainMs = 5000;

}  // namespace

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

  SendRestoreToTnc();
  AsyncClose();

  QueueShutdownNotice();
  SleepMs(kNoticePauseMs);
  CloseAllSessions();
  hqAsync->Write(QREQ_STOP, 0, nullptr);
  SleepMs(kStopItemPauseMs);
  StopPacketLog(kPacketLogStopMs);

  // The queue goes away with its items. The mutexes and the session table are left to the
  // process's end: a thread that has not seen the stop flag yet may still use them.
  hqAsync->Close();
  StopStatusServer(kStatusStopWaitMs);
  ConsoleKeysRestore();
  // Everything the shutdown said is out before the process ends, unless the console's reader
  // no longer reads.
  DrainConsole(kConsoleDrainMs);
  return 0;
}
