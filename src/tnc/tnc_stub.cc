// Placeholder for the TNC serial link until it is built: the port opens and stays silent.
#include "core/globals.h"

int AsyncOpen(const char*) { return 0; }
int SetupComPort(ComStruct*) { return 0; }
int AsyncClose() { return 0; }
APIRET WriteCom(HFILE, const char*) { return 0; }
void ReadCom(void*) {}
int SendFiletoTNC(HFILE, const char*) { return 0; }
