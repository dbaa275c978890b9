// The session table: the slots of the clients that receive relayed lines, entered and freed by
// the session threads, marked for APRS-IS by them, and closed all at once by the main thread at
// shutdown. The relay over the table is in client_output.cc.
#include <utility>

#include "core/globals.h"
#include "net/net.h"

namespace {

// The state of a slot that nobody holds.
void ClearSlot(SessionSlot* slot) {
  slot->socket = -1;
  slot->aprsIs = FALSE;
  slot->aprsIsPort = FALSE;
  slot->relayPaused = FALSE;
  slot->serial = 0;
  delete slot->filter;  // the slot owned it since the session entered
  slot->filter = nullptr;
  slot->lastSendMs = 0;
  slot->pktsTx = 0;
  slot->bytesTx = 0;
}

// The slots made by CreateSessionSlots, of which the first SessionSlots serve (main thread).
int tableCapacity = 0;

}  // namespace

long OpenFilesNeeded(int clients) {
  return static_cast<long>(clients) + kGreetingThreads + kOpenFilesBesideClients;
}

int ClientsServable(long openFiles) {
  long clients = openFiles - kGreetingThreads - kOpenFilesBesideClients;
  if (clients < 1) return 1;
  return clients > kMaxClientsLimit ? kMaxClientsLimit : static_cast<int>(clients);
}

void CreateSessionSlots(SessionSlot* table, int count, int capacity) {
  if (capacity < count) capacity = count;
  for (int i = 0; i < capacity; ++i) {
    table[i].filter = nullptr;
    ClearSlot(&table[i]);
  }
  tableCapacity = capacity;
  SessionSlots.store(count, std::memory_order_relaxed);
}

int GrowSessionSlots(int count) {
  if (count > tableCapacity) count = tableCapacity;
  NotSending->Wait(kWaitForever);
  EnterCritSec();
  // The slots beyond the old size are free since their creation: no loop has reached them.
  if (count > SessionSlots.load(std::memory_order_relaxed)) {
    SessionSlots.store(count, std::memory_order_relaxed);
  }
  int size = SessionSlots.load(std::memory_order_relaxed);
  ExitCritSec();
  return size;
}

int SessionSlotCount() { return SessionSlots.load(std::memory_order_relaxed); }

BOOL AddSession(int s, BOOL aprsIs, BOOL aprsIsPort, uint32_t serial, SessionFilter* filter) {
  NotSending->Wait(kWaitForever);
  EnterCritSec();
  BOOL entered = FALSE;
  for (int i = 0, n = SessionSlotCount(); i < n; ++i) {
    SessionSlot& slot = sessions[i];
    if (slot.socket == -1) {
      slot.aprsIs = aprsIs || aprsIsPort ? TRUE : FALSE;
      slot.aprsIsPort = aprsIsPort;
      slot.relayPaused = FALSE;
      slot.serial = serial;
      slot.filter = filter;
      slot.lastSendMs = MonotonicMs();
      slot.pktsTx = 0;
      slot.bytesTx = 0;
      ResetOutputWatch(i);
      slot.socket = s;
      ++ConnectedClients;
      entered = TRUE;
      break;
    }
  }
  ExitCritSec();
  return entered;
}

BOOL DeleteSession(int s) {
  NotSending->Wait(kWaitForever);
  EnterCritSec();
  for (int i = 0, n = SessionSlotCount(); i < n; ++i) {
    if (sessions[i].socket == s) {
      ClearSlot(&sessions[i]);
      break;
    }
  }
  if (--ConnectedClients < 0) ConnectedClients = 0;
  ExitCritSec();
  return TRUE;
}

void CloseAllSessions() {
  NotSending->Wait(kWaitForever);
  EnterCritSec();
  for (int i = 0, n = SessionSlotCount(); i < n; ++i) {
    int s = sessions[i].socket;
    if (s != -1) {
      ShutdownSocket(s);
      soclose(s);
      ClearSlot(&sessions[i]);
    }
  }
  SessionsClosed = TRUE;
  ExitCritSec();
}

void FreeSessionSlot(int i) { ClearSlot(&sessions[i]); }

BOOL MarkAprsIsSession(int s) {
  BOOL found = FALSE;
  EnterCritSec();
  for (int i = 0, n = SessionSlotCount(); i < n; ++i) {
    if (sessions[i].socket == s) {
      sessions[i].aprsIs = TRUE;
      found = TRUE;
      break;
    }
  }
  ExitCritSec();
  return found;
}

BOOL PauseRelay(int s, BOOL paused) {
  BOOL found = FALSE;
  EnterCritSec();
  for (int i = 0, n = SessionSlotCount(); i < n; ++i) {
    if (sessions[i].socket == s) {
      sessions[i].relayPaused = paused;
      // The keepalive of an APRS-IS session counts from its return to the relay.
      if (!paused) sessions[i].lastSendMs = MonotonicMs();
      found = TRUE;
      break;
    }
  }
  ExitCritSec();
  return found;
}

BOOL SwapSessionFilter(int s, Filter* fresh) {
  BOOL found = FALSE;
  EnterCritSec();
  for (int i = 0, n = SessionSlotCount(); i < n; ++i) {
    if (sessions[i].socket == s && sessions[i].filter != nullptr) {
      std::swap(sessions[i].filter->filter, *fresh);
      found = TRUE;
      break;
    }
  }
  ExitCritSec();
  return found;
}

int64_t LastSendToSession(int s) {
  for (int i = 0, n = SessionSlotCount(); i < n; ++i) {
    if (sessions[i].socket == s) return sessions[i].lastSendMs;
  }
  return 0;
}

void LeaveSocketToShutdown(int) {
  EnterCritSec();
  ExitCritSec();
}
