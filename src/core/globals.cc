// Definitions of the process-wide globals declared in globals.h, in the same order. All are
// trivially destructible or heap objects that are never destroyed, so that threads still
// running when main returns never see a destroyed object.
#include "core/globals.h"

// core/, app/
std::atomic<BOOL> ShutDownServer{FALSE};
std::atomic<int> ServerPort{0};
// Null until it is created at run time, like the other lock, event and queue pointers here;
// nothing may lock or post through them before that.
RecursiveMutex* hmtxLog = nullptr;

std::atomic<ULONG> TotalChars{0};
std::atomic<ULONG> TotalLines{0};
std::atomic<ULONG> TotalConnects{0};
std::atomic<ULONG> MaxConnects{0};
std::atomic<ULONG> WatchDog{0};
std::atomic<ULONG> tickcount{0};
std::atomic<int64_t> ServerStartedAt{0};
std::atomic<int64_t> ServerStartedMs{0};

// Counted in expiry passes, not in clock time: shorter passes make entries expire sooner.
const int ttlDefault = 30;
const int CountDefault = 7;
// Room for four characters and the zero; a longer name does not fit.
char userDefault[5] = "";
char passDefault[5] = "";
// The sizes here and below count the zero: 18 characters and 22. A longer text needs a new size
// here and in globals.h.
const char szServerID[19] = "OS/2 APRS Server: ";
const char szJAVAMSG[23] = "SERVER>JAVA:javaMSG  :";

// The values go by position, in the order of the fields of Settings; the second row starts at
// linkRetryMs. A field added in the middle needs its value at the same place, or every later one
// shifts without an error as long as the types convert.
Settings settings = {20000, 600000, 0,      0,     1200,    0,      60000,  1000,  600000,
                     5000,  60000,  120000, 5000,  1200000, 60000,  30000,  60000, 10000,
                     30000, 60000,  30000,  10000, 5000,    120000, 262144, 0};
// Bound while the program starts, before main. A static initializer in another source file must
// not use it, since the order between files is not fixed.
ConsoleConfig& consoleConfig = *new ConsoleConfig;
ClientsConfig& clientsConfig = *new ClientsConfig;
MinuteCounts minuteCounts;

// queue/
PacketQueue* hqAsync = nullptr;
std::atomic<uint64_t> PacketsIn[kPacketOrigins] = {};
std::atomic<uint64_t> PacketsOut{0};
std::atomic<uint64_t> BytesOut{0};
std::atomic<uint64_t> BytesIn{0};
std::atomic<BOOL> ShutdownNoticeExpected{FALSE};
std::atomic<const void*> ShutdownNotice{nullptr};
std::atomic<uint64_t> DupesDropped{0};
std::atomic<uint64_t> UniquesOut{0};

// history/
RecursiveMutex* hmtxHistory = nullptr;
std::atomic<History*> pHead{nullptr};
History* pTail = nullptr;
std::atomic<int> ItemCount{0};
ULONG HistoryChanges = 0;
// Equal to HistoryChanges when the file holds the current list; both start at 0, so an untouched
// list counts as saved.
ULONG HistorySavedChanges = 0;
std::atomic<int64_t> HistoryLastSaveAt{0};
std::atomic<int> HistoryLastSaveEntries{0};

// tnc/, kiss/
LinkConfig& linkConfig = *new LinkConfig;
ComStruct COMx = {};
EventSemaphore* _hevStarted = nullptr;
std::atomic<BOOL> LinkUp{FALSE};
std::atomic<ULONG> LinkLosses{0};
std::atomic<ULONG> LinkReturns{0};
std::atomic<int64_t> LinkChangedAt{0};
std::atomic<int64_t> LinkLastRxMs{0};

// uplink/
UplinkConfig& uplinkConfig = *new UplinkConfig;

// net/
SessionSlot* sessions = nullptr;
// Holds a size before the table exists: sessions is still null then, so this count alone does not
// show that there are slots to walk.
std::atomic<int> SessionSlots{kSessionSlots};
std::atomic<int> ConnectedClients{0};
EventSemaphore* NotSending = nullptr;
RecursiveMutex* hmtxSendFile = nullptr;
std::atomic<int> ServerSocket{0};
std::atomic<int> AprsIsPort{0};
// The name used until main sets another at the start.
std::string& aprsIsServerId = *new std::string("VANTOREL");
std::atomic<uint64_t> AprsIsLinesDropped[kAprsIsDropReasons] = {};
std::atomic<int> SessionThreads{0};
std::atomic<BOOL> SessionsClosed{FALSE};
EventSemaphore* hevTcpStarted = nullptr;
std::atomic<uint64_t> LinesRefused{0};
std::atomic<uint64_t> DatagramsRefused{0};

// status/
GeoPosition& stationPosition = *new GeoPosition;
std::string& statusServerId = *new std::string;
