// Placeholder for the server core and dispatcher until they are built.
#include "core/globals.h"

// Lets callers link and run with bodies that do no work: results are 0 or FALSE, text outputs
// become empty strings, and the settings keep the values they start with in globals.cc.
void LoadSettings() {}
int WriteLog(const char*) { return 0; }
int ServerMain(int, char**) { return 0; }
void PrintStats(FILE*) {}
BOOL WatchdogTick(FILE*, FILE*) { return FALSE; }
BOOL ExpiryDue(int, int) { return FALSE; }
long TimeOfDay(long long) { return 0; }
void FormatConnectTime(long, char* out, size_t outSize) {
  // An outSize of 0 leaves no room even for the zero.
  if (outSize > 0) out[0] = 0;
}
APIRET BroadcastString(const char*) { return 0; }
void DeQueue(void*) {}
void ComposeConnectNotice(char* out, size_t outSize, const char*, int) {
  if (outSize > 0) out[0] = 0;
}
void ComposeDisconnectNotice(char* out, size_t outSize, const char*, int) {
  if (outSize > 0) out[0] = 0;
}
APIRET QueueShutdownNotice() { return 0; }
