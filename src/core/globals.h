// The map of the server: every record shared between rooms, every process-wide global with
// what it is, who writes it and what guards it, and the lock order. The globals are defined in
// globals.cc, in this order. The contracts of the functions are in each room's own header:
//   core/    checks.h console_report.h console_text.h line_buffers.h log.h settings.h
//            time_of_day.h backoff.h (the ground every room stands on)
//   queue/   queue.h          history/ history.h        tnc/  tnc.h (tnc_internal.h)
//   kiss/    kiss.h kiss_link.h                         net/  net.h
//   uplink/  uplink.h gate_rules.h                      status/ client_board.h status.h
//   config/  config_file.h    notify/ notify.h          app/  app.h (the program on top)
//
// Lock order (outermost first); no thread takes an earlier lock while holding a later one:
//   history save lock (history_save.cc) -> hmtxHistory -> critical section (session table)
//     -> a send lock (SendLockFor; one at a time) -> the packet queue's own lock (PacketQueue:
//     the last of all, so a thread may queue an item whatever else it holds)
//   The walk helpers (client_output.cc) run under the dispatcher's critical section and take
//     only send locks; a session's own send (SendSessionStr) gives its send lock up while it
//     waits for room between whole pieces.
//   Leaf locks, each held for one copy or change, with no other lock of the server taken
//   meanwhile but the console buffer's lock when a message is printed: hmtxLog (log.cc);
//   hmtxSendFile (client_output.cc, held while the welcome file is read); the login throttle's
//   table (login_throttle.cc); the uplink's queue, text and settings locks (uplink.cc; the
//   dispatcher takes the queue lock holding nothing); the client board and the ring of packets
//   heard (client_board.cc; the dispatcher only tries the ring's lock); the stations heard
//   (stations_heard.cc); the transmitter's rules and queue (rf_transmit.cc); the KISS link's
//   send lock, held for one frame's write (kiss_link.cc); the status server's socket
//   list (status_server.cc); the packet log's buffer (packet_log.cc; the dispatcher takes it
//   holding nothing); the serial handle table (platform/serial.cc); and, last of all, the
//   console buffer's lock (platform/console_out.cc).
//   The link's text lock (tnc/link.cc) is a leaf lock too, held for one copy of its last error.
//   The status threads take no other lock of the server but the leaf locks above.
// The session table is changed only inside the critical section; a walk of
// SendItemsToAllClients holds it too, so a table change never lands in the middle of a walk.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"

// ============================================================================================
// Records
// ============================================================================================

// One history entry. The line text is a reference-counted, never-changing buffer, so that a
// replay can share it with the list without copying it (history/line_buffer.h). All fields are
// guarded by hmtxHistory.
struct History {
  int ttl;        // remaining lifetime in expiry passes (minutes)
  int count;      // remaining duplicate allowance
  History* last;  // next older entry; null at the oldest
  History* next;  // next newer entry; null at the newest
  char* data;     // the stored line, zero-terminated, ending in CR LF as offered
  // The duplicate walk only touches entries whose first 5 characters equal those of the new
  // line, so entries with equal first 5 characters are also chained among themselves, in list
  // order; an index (history_list.cc) finds the newest of each such chain.
  History* lastSame;  // next older entry with the same first 5 characters; null at the oldest
  History* nextSame;  // next newer entry with the same first 5 characters; null at the newest
};

// What the walk keeps for a session of the APRS-IS port: its filter and its message routes
// (net/net.h).
struct SessionFilter;

// One slot of the session table: a client that receives relayed lines. The walk reads the
// socket and the mark and writes the send time, holding the critical section; the session
// threads enter, mark and free slots in the critical section (net/session_table.cc).
struct SessionSlot {
  std::atomic<int> socket;          // the client's socket, -1 for a free slot
  std::atomic<BOOL> aprsIs;         // the client logged in the APRS-IS way: no zero after lines
  std::atomic<BOOL> aprsIsPort;     // a session of the APRS-IS port (aprsIs too): notices go to
                                    // it as "# " comment lines
  std::atomic<BOOL> relayPaused;    // in the login dialogue of remote control: the walk passes
                                    // it by, while it still holds its slot
  std::atomic<uint32_t> serial;     // the session's serial number (its lines carry it as
                                    // QueueItem::sender); 0 for a free slot
  SessionFilter* filter;            // a session of the APRS-IS port: its filter, owned by its
                                    // session thread; null for others and free slots. Set and
                                    // changed in the critical section, read by the walk
  std::atomic<int64_t> lastSendMs;  // MonotonicMs of the last walk that sent to an APRS-IS
                                    // client, or of the slot's entry (keepalive timing)
  // What the walk delivered to this client since its entry, for the status page (relaxed;
  // written by the walk, reset with the slot, read by the status threads without a lock).
  std::atomic<uint64_t> pktsTx;   // items sent whole
  std::atomic<uint64_t> bytesTx;  // their bytes
};

// The serial port descriptor.
struct ComStruct {
  char name[4096];          // device name from the command line ("COMn" or a path)
  std::atomic<HFILE> hCOM;  // handle of the open link (platform/serial.h); a new one each time
                            // the link comes back, so writers read it afresh for each write
  ULONG baud;               // 9600, or the speed of --baud
  unsigned char parity;     // 0 = none
  unsigned char stopbits;   // 0 = one stop bit
  unsigned char databits;   // 8
  unsigned char brk;        // 0 = no break
};

// Queue request codes, and session states (net/).
constexpr ULONG QREQ_STOP = static_cast<ULONG>(-1);
constexpr ULONG QREQ_TNC = static_cast<ULONG>(-2);
constexpr ULONG QREQ_CLIENT = static_cast<ULONG>(-3);
constexpr ULONG QREQ_NOTICE = static_cast<ULONG>(-4);

constexpr ULONG SS_NORMAL = 0;
constexpr ULONG SS_USER = 1;
constexpr ULONG SS_PASS = 2;
constexpr ULONG SS_REMOTE = 3;

// Every TNC and client line travels through the queue in a heap buffer of kLineBufferBytes,
// collected to at most kLineCollectLimit characters (its line end included), so that CR, LF
// and the zero always fit behind it.
constexpr size_t kLineBufferBytes = 1024;
constexpr size_t kLineCollectLimit = 1021;
constexpr int kPacketOrigins = static_cast<int>(PacketOrigin::kNetwork) + 1;
// Why a line of a session of the APRS-IS port is not relayed, as AprsIsLinesDropped counts
// it: the q construct's verdicts but the one that passes, in their order (aprsis/aprsis.h).
constexpr int kAprsIsDropReasons = 4;

// Slots of the session table unless --max-clients asks for another number (1 to
// kMaxClientsLimit), and the size of the tables that unit tests make.
constexpr int kSessionSlots = 30;
constexpr int kMaxClientsLimit = 1000;
// Session threads beyond the slots: room for the greeting of clients that then find every
// slot taken. A connection beyond slots and margin is closed at once, without a thread.
constexpr int kGreetingThreads = 8;
// Descriptors the server keeps open besides the sockets of its session threads: the standard
// streams, the listeners of every port and address, the link, the uplink, the status page,
// the wake-up descriptors and the files it reads and writes, with room to spare.
constexpr long kOpenFilesBesideClients = 64;

// Intervals that span minutes are settings, so that tests need not wait for them: read from
// VANTOREL_TEST_* by LoadSettings (core/settings.cc, which names every variable) on the main
// thread before any other thread starts; read-only after that.
struct Settings {
  long keepaliveMs;         // APRS-IS keepalive after this much silence (20000)
  long historySaveMs;       // periodic history save interval (600000)
  int serialReadFaults;     // test seam: the first N serial reads fail (0)
  long serialStartDelayMs;  // test seam: ReadCom waits this long before its start signal (0)
  ULONG watchdogTicks;      // console ticks before a watchdog check (1200)
  long expiryPeriodMs;      // history expiry every this many ms of MonotonicMs; 0: when the
                            // local seconds past the minute turn to 0 (0)
  long loginDialogueMs;     // from Ctrl-R to the first password check at most (60000)
  long loginPauseUnitMs;    // the pause before the second refused password of an address;
                            // each later one doubles it, up to 30 times this (1000)
  long loginWindowMs;       // refused passwords of an address count this long (600000)
  long linkRetryMs;         // first pause before a lost link is opened again (5000)
  long uplinkKeepaliveMs;   // the uplink's "#" keepalive after this long without sending (60000)
  long uplinkDeadMs;        // the uplink is dead after this long without a byte (120000)
  long uplinkRetryMs;       // first pause before the uplink reconnects (5000; up to 60 times)
  long uplinkBeaconMs;      // the igate's beacon every this long (1200000)
  long uplinkStableMs;      // a verified connection up this long starts the pauses anew (60000)
  long aprsIsLoginMs;       // a session of the APRS-IS port sends its login line within this
                            // time from its connect, or is closed (30000)
  long notifyStatusMs;      // the service manager gets a STATUS= line this often (60000)
  long rfBeaconFirstMs;     // the first beacon on RF this long after the start (10000)
  long dupeWindowMs;        // the APRS-IS port passes one copy of a line in this time (30000;
                            // 0 in the environment turns the duplicate check off)
  long summaryPeriodMs;     // the console's summary line covers this much of MonotonicMs
                            // (60000; 0 in the environment keeps it)
  long uplinkLoginMs;       // the uplink's server answers the login within this (30000)
  long tncFileWriteMs;      // the writes of init.tnc or restore.tnc take this long at most
                            // in all (10000)
  long statusRequestMs;     // a status page request arrives whole within this from its
                            // connect, or its connection is closed (5000)
  long nonReaderMs;         // a client whose output has waited untaken this long is closed
                            // (120000)
  long nonReaderBytes;      // a client that leaves more than this many bytes untaken is
                            // closed; its socket's send buffer is sized from it (262144)
  long stackReport;         // test seam: 1 makes every session thread report its stack's
                            // high-water mark when it ends (SetThreadStackReport) (0)
};

// What the console prints of the traffic: "each" item as it goes out (the dispatcher's
// "Sent N bytes to N clients" line and every expiry pass), a "summary" line a minute only
// when something happened, or "none" of it. Errors and events (connects, logins) always
// print.
enum class ReportMode { kEach, kSummary, kNone };
struct ConsoleConfig {
  // --report, [console] report; main changes it at a reload while other threads read it
  std::atomic<ReportMode> report{ReportMode::kEach};
  BOOL timestamps = FALSE;  // --timestamps, [console] timestamps: console lines get a time
                            // stamp when the standard output is not a terminal
};

// What the relay did since the last summary line (console_report.h). Relaxed atomics: each
// word counts on its own, and a packet that lands between two takes counts in the next minute.
struct MinuteCounts {
  std::atomic<ULONG> tnc{0};        // TNC lines and KISS frames handed to the clients' walk
  std::atomic<ULONG> clients{0};    // lines typed by TCP clients
  std::atomic<ULONG> datagrams{0};  // UDP datagrams
  std::atomic<ULONG> network{0};    // lines from the APRS-IS network (the igate uplink)
  std::atomic<ULONG> out{0};        // of those, the ones that went to one client at least
  std::atomic<ULONG> rf{0};         // packets the two-way igate sent on RF
};

// The listeners' addresses and the size of the session table.
struct ClientsConfig {
  std::vector<std::string> listen;  // --listen ADDR, [clients] listen: IPv4 or IPv6 literals
                                    // the TCP, UDP and APRS-IS ports bind; empty: every
                                    // IPv4 and IPv6 address
  std::atomic<int> maxClients{30};  // --max-clients N, [clients] max: 1 to kMaxClientsLimit;
                                    // main raises it at a reload, the status threads read it

  // [clients] accept_from: the addresses and prefixes whose client lines and datagrams are
  // relayed; empty: everyone's.
  std::vector<std::string> acceptFrom;
};

// What the operator asked for: the command line over the configuration file
// (app/command_line.cc, config/config_file.cc): [OPTIONS] [DEVICE [PORT]].
struct CommandLine {
  BOOL help = FALSE;            // --help or -h
  BOOL version = FALSE;         // --version
  std::string configFile;       // --config FILE; empty: the installed file when it exists
  BOOL noConfig = FALSE;        // --no-config: read no configuration file
  BOOL checkConfig = FALSE;     // --check-config: check the file (and the line) and exit
  std::string device = "COM2";  // COMn, a device path, or tcp:HOST:PORT
  std::string port = "14579";   // as written; main checks it
  BOOL kiss = FALSE;            // the TNC speaks KISS (--kiss, or a tcp: device)
  ULONG baud = 9600;            // serial speed of either kind of TNC (--baud)
  BOOL tcp = FALSE;             // the device is a KISS TNC over TCP at tcpHost, tcpPort
  std::string tcpHost;
  int tcpPort = 0;
  int aprsisPort = 0;                     // --aprsis-port: the APRS-IS port; 0: none
  std::string igateCall;                  // --igate-call CALL-SSID; empty: no uplink
  std::string igatePasscode;              // --igate-passcode N (digits, or -1)
  std::vector<std::string> igateServers;  // --igate-server HOST:PORT, repeatable, in order
  std::string igateFilter;                // --igate-filter TEXT; empty: none
  std::string igateBeacon;                // --igate-beacon TEXT; empty: none
  BOOL igateTransmit = FALSE;             // --igate-transmit, [igate] transmit
  int txLimitMinute = 6;                  // [igate] tx_limit_1min
  int txLimitFiveMinutes = 10;            // [igate] tx_limit_5min
  std::string txPath = "WIDE1-1";         // [igate] tx_path: of the third-party packets
  std::string rfBeacon;                   // [beacon] rf_text; empty: no beacon on RF
  std::string rfBeaconPath = "WIDE1-1";   // [beacon] rf_path
  int rfBeaconIntervalMin = 30;           // [beacon] rf_interval_min, 10 or more
  std::vector<std::string> listen;        // --listen ADDR, repeatable; empty: every address
  int maxClients = 30;                    // --max-clients N, 1 to 1000
  int maxPerAddress = 0;                  // --max-per-address N, 0 (no limit) to 1000
  std::vector<std::string> acceptFrom;    // [clients] accept_from; empty: everyone
  ReportMode report = ReportMode::kEach;  // --report each|summary|none
  BOOL timestamps = FALSE;                // --timestamps
  std::string statusListen;               // --status ADDR:PORT; empty: no status page
  std::string serverId;                   // --server-id NAME: the server's name
  std::string stationPosition;            // [station] position "LAT LON"; empty: none
  // Only from the configuration file ([login]); unset leaves the environment's pair.
  BOOL hasUserDefault = FALSE;
  std::string userDefault;
  BOOL hasPassDefault = FALSE;
  std::string passDefault;
  std::string packetLog;  // [log] packets: the packet log's path; empty: none
};

// The kinds of TNC link.
enum class LinkKind { kTnc2Serial, kKissSerial, kKissTcp };
// What the link is and how it is opened again.
struct LinkConfig {
  LinkKind kind = LinkKind::kTnc2Serial;
  std::string device;  // as the command line gave it: COMn, a path, or tcp:HOST:PORT
  std::string host;    // kKissTcp: the TNC's host and port
  int port = 0;
  ULONG baud = 9600;  // serial links: bit/s
};

// What the uplink is. No call: no uplink.
struct UplinkConfig {
  std::string call;                  // CALL-SSID of the igate
  std::string passcode;              // its passcode; never shown or logged
  std::vector<std::string> servers;  // HOST:PORT, tried in this order at every connect
  std::string filter;                // sent with the login when not empty
  std::string beacon;                // the beacon's information field; empty: no beacon
  // The way back to the radio (a two-way igate): nothing goes on the air unless transmit.
  BOOL transmit = FALSE;
  int txLimitMinute = 6;        // packets on the air in any 60 s at most
  int txLimitFiveMinutes = 10;  // and in any 300 s
  std::string txPath;           // the path of the third-party packets ("" for none)
  std::string rfBeacon;         // the beacon on RF; empty: none
  std::string rfBeaconPath;     // its path
  long rfBeaconIntervalMs = 0;  // every this long
};

// A point on the earth, when it is known.
struct GeoPosition {
  BOOL known = FALSE;
  double latitude = 0;   // degrees, north positive
  double longitude = 0;  // degrees, east positive
};

// One count by its reason, as the report and the status page show it.
struct NamedCount {
  std::string name;  // the reason as the report words it ("not UI", "bad frames")
  uint64_t count;
};

// ============================================================================================
// Globals, by the room that owns them. Objects behind a reference or a pointer are made on the
// heap and never destroyed: threads may still use them while the process ends.
// ============================================================================================

// -- Server core (core/, app/): written by main before the other threads unless said ---------
extern std::atomic<BOOL> ShutDownServer;      // the stop flag; polled, never waited for
extern std::atomic<int> ServerPort;           // the TCP and UDP port
extern RecursiveMutex* hmtxLog;               // guards the activity log file (WriteLog)
extern std::atomic<ULONG> TotalChars;         // bytes read from the TNC (receive thread)
extern std::atomic<ULONG> TotalLines;         // TNC lines queued (receive thread)
extern std::atomic<ULONG> TotalConnects;      // connections accepted (listeners, sessions)
extern std::atomic<ULONG> MaxConnects;        // most ConnectedClients after a connect notice
extern std::atomic<ULONG> WatchDog;           // TNC line ends since the last watchdog check
extern std::atomic<ULONG> tickcount;          // console ticks since the last line end or check
extern std::atomic<int64_t> ServerStartedAt;  // time(nullptr) at start
extern std::atomic<int64_t> ServerStartedMs;  // MonotonicMs at start
extern const int ttlDefault;                  // 30 minutes
extern const int CountDefault;                // 7
extern char userDefault[5];                   // fallback login user (environment, [login])
extern char passDefault[5];                   // fallback password; never shown
extern const char szServerID[19];             // "OS/2 APRS Server: "
extern const char szJAVAMSG[23];              // "SERVER>JAVA:javaMSG  :"
extern Settings settings;                     // the VANTOREL_TEST_* intervals (LoadSettings)
extern ConsoleConfig& consoleConfig;          // --report, --timestamps
extern ClientsConfig& clientsConfig;          // --listen, --max-clients
extern MinuteCounts minuteCounts;             // the walk counts, the console loop takes

// -- Packet queue and dispatch (queue/) ------------------------------------------------------
extern PacketQueue* hqAsync;  // the packet queue: any producer writes, DeQueue reads
extern std::atomic<uint64_t> PacketsIn[kPacketOrigins];  // items by origin (dispatcher)
extern std::atomic<uint64_t> PacketsOut;                 // items sent whole, per client (the walk)
extern std::atomic<uint64_t> BytesOut;                   // their bytes (the walk)
extern std::atomic<uint64_t> BytesIn;  // bytes from clients and datagrams (their threads)
extern std::atomic<BOOL> ShutdownNoticeExpected;  // main: the dispatcher waits for the notice
extern std::atomic<const void*> ShutdownNotice;   // the queued notice's buffer; null before
extern std::atomic<uint64_t> DupesDropped;        // lines the APRS-IS port left out as duplicates
extern std::atomic<uint64_t> UniquesOut;          // lines the duplicate check passed (dispatcher)

// -- Packet history (history/): guarded by hmtxHistory unless said ----------------------------
extern RecursiveMutex* hmtxHistory;  // guards the list, its anchors and counters
extern std::atomic<History*> pHead;  // oldest entry; read without the lock for emptiness
extern History* pTail;               // newest entry
extern std::atomic<int> ItemCount;   // entries; written under hmtxHistory, read without it
extern ULONG HistoryChanges;         // entries added or removed since start
extern ULONG HistorySavedChanges;    // HistoryChanges when the file last held the list
extern std::atomic<int64_t> HistoryLastSaveAt;   // time(nullptr) of the last whole save, 0 none
extern std::atomic<int> HistoryLastSaveEntries;  // records that save wrote (the savers)

// -- TNC link (tnc/, kiss/) ------------------------------------------------------------------
extern LinkConfig& linkConfig;              // the link; written by main before it opens
extern ComStruct COMx;                      // the one serial port descriptor; filled by AsyncOpen
extern EventSemaphore* _hevStarted;         // posted by ReadCom when it runs (AsyncOpen waits)
extern std::atomic<BOOL> LinkUp;            // the link is open and read (ReadCom, AsyncOpen)
extern std::atomic<ULONG> LinkLosses;       // times the link was lost (ReadCom)
extern std::atomic<ULONG> LinkReturns;      // times it came back (ReopenLink)
extern std::atomic<int64_t> LinkChangedAt;  // time(nullptr) when LinkUp last changed
extern std::atomic<int64_t> LinkLastRxMs;   // MonotonicMs of the last bytes read, 0 none yet

// -- Igate uplink (uplink/) ------------------------------------------------------------------
extern UplinkConfig& uplinkConfig;  // the uplink; written by main before StartUplink; after
                                    // it, call, passcode, servers, filter and beacon change
                                    // only under the uplink's settings lock
                                    // (ChangeUplinkSettings); the transmitter keeps its own
                                    // copy of the beacon on RF (ChangeRfTransmitSettings)

// -- Client network (net/) -------------------------------------------------------------------
extern SessionSlot* sessions;              // the session table; its first SessionSlots serve
extern std::atomic<int> SessionSlots;      // its size (CreateSessionSlots at start-up, raised
                                           // by GrowSessionSlots at a reload)
extern std::atomic<int> ConnectedClients;  // clients counted present; critical section
extern EventSemaphore* NotSending;         // posted while no walk of the table runs
extern RecursiveMutex* hmtxSendFile;       // one text file read for a client at a time
extern std::atomic<int> ServerSocket;      // the first listening TCP socket, -1 when none
extern std::atomic<int> AprsIsPort;        // the APRS-IS port, 0 when none (its listener)
extern std::string& aprsIsServerId;        // this server's name in q constructs and the logresp:
                                           // --server-id, else the igate call, else from the
                                           // host name (main, at start)
extern std::atomic<uint64_t>
    AprsIsLinesDropped[kAprsIsDropReasons];  // lines of APRS-IS port
                                             // sessions not relayed, by the q construct's verdict
                                             // (AprsIsDropReason; the session threads)
extern std::atomic<int> SessionThreads;      // session threads running or starting (listeners
                                             // count one in, the thread itself out)
extern std::atomic<BOOL> SessionsClosed;     // CloseAllSessions has closed the table's sockets
extern EventSemaphore* hevTcpStarted;        // TCPServerThread cleared the stop flag (main waits)

// Lines of the client port and datagrams dropped because their sender is not in accept_from
// (the session threads, the UDP listener).
extern std::atomic<uint64_t> LinesRefused;
extern std::atomic<uint64_t> DatagramsRefused;

// -- Status page (status/) -------------------------------------------------------------------
extern GeoPosition& stationPosition;  // the station's own position: [station] position, else
                                      // that of the igate beacon (main, at start)
extern std::string& statusServerId;   // --server-id; empty: the host name (main, at start)
