// Placeholder for the client network until it is built: no listeners, no clients.
#include "core/globals.h"

BOOL AddSession(int) { return FALSE; }
BOOL DeleteSession(int) { return TRUE; }
void CloseAllSessions() {}
void SendToAllClients(const void*, int) {}
// Sends the item's bytes to every socket in the table; no report line, no failure handling.
void SendItemToAllClients(const QueueItem& item) {
  if (sessions == nullptr) return;
  for (int i = 0; i < kSessionSlots; ++i) {
    int s = sessions[i];
    if (s >= 0) SendWhole(s, item.buffer, item.length, 0, nullptr);
  }
}
int SendSessionStr(int, const char*) { return -1; }
int SendFiletoClient(int, const char*) { return -1; }
void TCPServerThread(void*) {}
void TCPSessionThread(void*) {}
BOOL checkpass(const char*, const char*, const char*) { return FALSE; }
void UDPServerThread(void*) {}
EventSemaphore* hevTcpStarted = nullptr;
void WarnPasswordFilePermissions(const char*) {}
