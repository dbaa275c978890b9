// Placeholder for the client network until it is built: no listeners, no clients.
#include "core/globals.h"

BOOL AddSession(int) { return FALSE; }
BOOL DeleteSession(int) { return TRUE; }
void CloseAllSessions() {}
void SendToAllClients(const void*, int) {}
void SendItemToAllClients(const QueueItem&) {}
int SendSessionStr(int, const char*) { return -1; }
int SendFiletoClient(int, const char*) { return -1; }
void TCPServerThread(void*) {}
void TCPSessionThread(void*) {}
BOOL checkpass(const char*, const char*, const char*) { return FALSE; }
void UDPServerThread(void*) {}
