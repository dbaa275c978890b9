// The map of the server: every record, every process-wide global and every function, grouped
// by the subsystem that owns it. Definitions of the globals are in globals.cc, in this order.
//
// Lock order (outermost first); no thread takes an earlier lock while holding a later one:
//   hmtxHistory -> critical section (session table) -> a send lock (SendLockFor; one at a time)
//   the history save lock (history_save.cc: one save at a time) -> hmtxHistory
//   hmtxSendFile (held while the welcome file is read) and hmtxLog are never held together
//   with another lock.
//   The status page's locks (status/client_board.cc: the board, the ring of packets heard)
//   are never held together with another lock either; the status threads take no other lock
//   of the server but the uplink's text lock, which the relay never takes.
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
  void* hevPacketRcvd;      // created by SetupComPort, used by nobody else
  void* hevPacketSent;      // created by SetupComPort, used by nobody else
  std::atomic<HFILE> hCOM;  // handle of the open link (platform/serial.h); a new one each time
                            // the link comes back, so writers read it afresh for each write
  ULONG baud;               // 9600, or the speed of --baud
  unsigned char parity;     // 0 = none
  unsigned char stopbits;   // 0 = one stop bit
  unsigned char databits;   // 8
  unsigned char brk;        // 0 = no break
};

// ============================================================================================
// Server core (core/)
// ============================================================================================

// Queue request codes, and session states (net/).
constexpr ULONG QREQ_STOP = static_cast<ULONG>(-1);
constexpr ULONG QREQ_TNC = static_cast<ULONG>(-2);
constexpr ULONG QREQ_CLIENT = static_cast<ULONG>(-3);
constexpr ULONG QREQ_NOTICE = static_cast<ULONG>(-4);

constexpr ULONG SS_NORMAL = 0;
constexpr ULONG SS_USER = 1;
constexpr ULONG SS_PASS = 2;
constexpr ULONG SS_REMOTE = 3;

// Slots of the session table unless --max-clients asks for another number (1 to
// kMaxClientsLimit), and the size of the tables that unit tests make.
constexpr int kSessionSlots = 30;

// -- Stop flag, port and the log --------------------------------------------------------
extern std::atomic<BOOL> ShutDownServer;  // the stop flag; polled, never waited for
extern std::atomic<int> ServerPort;       // TCP and UDP port; written by main before listeners
extern RecursiveMutex* hmtxLog;           // guards the activity log file (WriteLog)

// -- Statistics and watchdog counters (informational, relaxed atomics) ----------------------
extern std::atomic<ULONG> TotalChars;         // bytes read from the serial port (ReadCom)
extern std::atomic<ULONG> TotalLines;         // serial lines queued (ReadCom)
extern std::atomic<ULONG> TotalConnects;      // TCP connections accepted (handed to a session or
                                              // turned away at once by the listener)
extern std::atomic<ULONG> MaxConnects;        // highest ConnectedClients after an announcement
extern std::atomic<ULONG> WatchDog;           // serial line ends since the last watchdog check
extern std::atomic<ULONG> tickcount;          // console ticks since the last line end or check
extern std::atomic<int64_t> ServerStartedAt;  // time(nullptr) at start; written by main first
extern std::atomic<int64_t> ServerStartedMs;  // MonotonicMs at start; written by main first

// -- Defaults and fixed texts --------------------------------------------------------------
extern const int ttlDefault;       // 30 minutes
extern const int CountDefault;     // 7
extern char userDefault[5];        // fallback login user, from VANTOREL_USER_DEFAULT
extern char passDefault[5];        // fallback password, from VANTOREL_PASS_DEFAULT
extern const char szServerID[19];  // "OS/2 APRS Server: "
extern const char szJAVAMSG[23];   // "SERVER>JAVA:javaMSG  :"

// -- Run-time settings read from the environment at start (core/settings.cc) ---------------
// Intervals that span minutes are settings so that tests need not wait for them.
// Environment: VANTOREL_TEST_KEEPALIVE_MS, VANTOREL_TEST_SAVE_INTERVAL_MS,
// VANTOREL_TEST_SERIAL_READ_FAULTS, VANTOREL_TEST_SERIAL_START_DELAY_MS,
// VANTOREL_TEST_WATCHDOG_TICKS, VANTOREL_TEST_EXPIRY_PERIOD_MS, VANTOREL_TEST_LOGIN_DIALOGUE_MS,
// VANTOREL_TEST_LOGIN_PAUSE_UNIT_MS, VANTOREL_TEST_LOGIN_WINDOW_MS,
// VANTOREL_TEST_LINK_RETRY_MS, VANTOREL_TEST_UPLINK_KEEPALIVE_MS, VANTOREL_TEST_UPLINK_DEAD_MS,
// VANTOREL_TEST_UPLINK_RETRY_MS, VANTOREL_TEST_UPLINK_BEACON_MS, VANTOREL_TEST_UPLINK_STABLE_MS,
// VANTOREL_TEST_APRSIS_LOGIN_MS, VANTOREL_TEST_NOTIFY_STATUS_MS,
// VANTOREL_TEST_SUMMARY_PERIOD_MS. Written by LoadSettings on the
// main thread before any other thread starts; read-only after that.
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
  long uplinkStableMs;      // a connection up this long starts the pauses anew (600000)
  long aprsIsLoginMs;       // a session of the APRS-IS port sends its login line within this
                            // time from its connect, or is closed (30000)
  long notifyStatusMs;      // the service manager gets a STATUS= line this often (60000)
  long summaryPeriodMs;     // the console's summary line covers this much of MonotonicMs
                            // (60000; 0 in the environment keeps it)
};
extern Settings settings;

// core/settings.cc
// Reads the environment (VANTOREL_*) into settings, userDefault and passDefault; warns once
// on the error stream for a fallback value that is too long, naming only the variable.
void LoadSettings();

// -- How the console reports, and the client listeners (set by main before any thread) ----
// What the console prints of the traffic: "each" item as it goes out (the dispatcher's
// "Sent N bytes to N clients" line and every expiry pass), a "summary" line a minute only
// when something happened, or "none" of it. Errors and events (connects, logins) always
// print.
enum class ReportMode { kEach, kSummary, kNone };
struct ConsoleConfig {
  ReportMode report = ReportMode::kEach;  // --report, [console] report
  BOOL timestamps = FALSE;  // --timestamps, [console] timestamps: console lines get a time
                            // stamp when the standard output is not a terminal
};
extern ConsoleConfig& consoleConfig;

// -- The console's traffic report (core/console_report.cc) ---------------------------------
// What the relay did since the last summary line: written by the dispatcher, taken (read and
// cleared, one exchange per word) by the console loop. Relaxed atomics: each word counts on
// its own, and a packet that lands between two exchanges is counted in the next minute.
struct MinuteCounts {
  std::atomic<ULONG> tnc{0};        // TNC lines and KISS frames handed to the clients' walk
  std::atomic<ULONG> clients{0};    // lines typed by TCP clients
  std::atomic<ULONG> datagrams{0};  // UDP datagrams
  std::atomic<ULONG> network{0};    // lines from the APRS-IS network (the igate uplink)
  std::atomic<ULONG> out{0};        // of those, the ones that went to one client at least
};
extern MinuteCounts minuteCounts;
// One minute's figures as the summary line shows them.
struct MinuteFigures {
  ULONG tnc, clients, datagrams, network, out;
  int connected;  // clients in the table when the line is made
  int history;    // history entries then
};
// Counts the count items of one walk of the dispatcher that reached clients clients (0: none
// was in the table): packets in by origin, and out when clients > 0; notices are not packets.
// Dispatcher only.
void CountWalkItems(const QueueItem* items, size_t count, int clients);
// The summary line of a minute, without its LF:
// "Last minute: P packets in (T TNC, C clients, D datagrams, N APRS-IS), O out; K clients;
// H history entries". Empty when no packet came in or went out: a quiet minute has no line.
// Pure.
std::string ComposeMinuteSummary(const MinuteFigures& f);
// The console loop's step for the summary: with consoleConfig.report kSummary, once
// settings.summaryPeriodMs has passed since *lastMs (set to nowMs then), takes the minute's
// counts and prints the summary line to out when it is not empty. Other modes do nothing.
// Console loop.
void ReportMinute(FILE* out, int64_t* lastMs, int64_t nowMs);
// The expiry pass's line " Deleted N items": always with report kEach, else only when the
// pass deleted something. Console loop.
void ReportExpiry(FILE* out, int deleted);
// TRUE when the console shows every item as it goes (report kEach): the dispatcher's "Sent"
// lines and the UDP listener's line per datagram. Any thread (consoleConfig is read-only
// once threads run).
BOOL ReportEachItem();
struct ClientsConfig {
  std::vector<std::string> listen;  // --listen ADDR, [clients] listen: IPv4 or IPv6 literals
                                    // the TCP, UDP and APRS-IS ports bind; empty: every
                                    // IPv4 and IPv6 address
  int maxClients = 30;              // --max-clients N, [clients] max: 1 to kMaxClientsLimit
};
constexpr int kMaxClientsLimit = 1000;
extern ClientsConfig& clientsConfig;

// core/command_line.cc
// What the command line (over the configuration file) asks for: [OPTIONS] [DEVICE [PORT]].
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
  std::vector<std::string> listen;        // --listen ADDR, repeatable; empty: every address
  int maxClients = 30;                    // --max-clients N, 1 to 1000
  ReportMode report = ReportMode::kEach;  // --report each|summary|none
  BOOL timestamps = FALSE;                // --timestamps
  std::string statusListen;               // --status ADDR:PORT; empty: no status page
  std::string serverId;                   // --server-id NAME: the status page's server_id
  // Only from the configuration file ([login]); unset leaves the environment's pair.
  BOOL hasUserDefault = FALSE;
  std::string userDefault;
  BOOL hasPassDefault = FALSE;
  std::string passDefault;
};
// Reads argv into *out, over base when given (the configuration file's values: an option on
// the line replaces the file's value; the first --igate-server or --listen on the line
// replaces the file's whole list), else over the defaults. FALSE, with the reason in *error,
// for an unknown option, a speed that is not one of 1200, 2400, 4800, 9600, 19200, 38400,
// 57600 or 115200, a tcp: device or an --igate-server whose HOST:PORT does not parse, an
// --aprsis-port that is not 1 to 65535, --max-clients not 1 to 1000, --report not each,
// summary or none, --listen that is no IPv4 or IPv6 address, --status that is no ADDR:PORT,
// --server-id that is not 1 to 32 letters, digits, '-', '_' or '.',
// an --igate-call that is no call (1-6 upper-case letters and digits, optional -SSID 1-15) or
// one without --igate-passcode (digits, or -1) or the other way round, or an option without
// its value. --help, -h and --version anywhere win over everything else. With --igate-call
// and no --igate-server, igateServers is {"rotate.aprs2.net:14580"}. With checkIgate FALSE the
// igate's call and passcode are not checked, nor the default server put in (the first look at
// the line, for its --config, before the file can give the rest). Pure; main thread.
BOOL ParseCommandLine(int argc, char** argv, CommandLine* out, std::string* error,
                      const CommandLine* base = nullptr, BOOL checkIgate = TRUE);
// config/config_file.cc
// The configuration file read when neither --config nor --no-config is given and it exists.
extern const char kInstalledConfigFile[];
// Reads the TOML file path into *out (over what *out holds; the caller passes the defaults):
// [tnc] device kiss baud, [clients] port aprsis_port listen max, [igate] call passcode server
// filter beacon, [status] listen server_id, [console] report timestamps, [login] user_default
// pass_default. FALSE, with the reason in *error, when the file cannot be read (not a regular
// file, larger than 1 MB), for a syntax error ("FILE:LINE:COLUMN: what the parser says"), an
// unknown table or key, a value of the wrong type or out of range ("FILE:LINE: what is
// wrong"; a passcode or fallback value is never shown). *holdsSecret tells whether the file
// holds the igate passcode or a fallback password. Main thread, at start-up.
BOOL LoadConfigFile(const char* path, CommandLine* out, BOOL* holdsSecret, std::string* error);

// TRUE when bitsPerSecond is one of the serial speeds offered: 1200, 2400, 4800, 9600, 19200,
// 38400, 57600, 115200. Pure.
BOOL IsSerialSpeed(long bitsPerSecond);
// The mode of a --report word ("each", "summary", "none") into *mode; FALSE for another word.
// Pure.
BOOL ParseReportMode(const char* word, ReportMode* mode);
// TRUE when text is ADDRESS:PORT with an address literal (an IPv6 one in brackets), as a
// listener of its own (the status page) takes it. Pure.
BOOL IsListenPeer(const char* text);
// "" when port (the PORT argument, or the file's port) is 1 to 65535 in digits; else the
// refusal the operator reads: "Specified server port 'P' is not a number.\b" or
// "Specified server port 'P' is out of range (1-65535).". Pure.
std::string PortFault(const std::string& port);
// The port number of digits, or 0 when it is not all digits or is outside 1 to 65535. Pure.
int ServerPortNumber(const char* digits);
// TRUE when text is a server name for the status page: 1 to 32 letters, digits, '-', '_' or
// '.'. Pure.
BOOL ValidServerId(const char* text);
// Reads the HOST:PORT form of an option that names a peer: HOST a name or an IPv4 address,
// an IPv6 address in brackets ("[::1]:8001"), PORT 1 to 65535. FALSE when it does not parse.
BOOL ParsePeer(const char* text, std::string* host, int* port);

// core/log.cc
// Appends "asctime-text  message\n" to "Vantorel.log", opening and closing the file for
// each call under hmtxLog; the message's control bytes are escaped (EscapeConsoleText), since
// log lines carry words from clients. Returns 0, or -1 when the lock, the open or the write
// failed (a failed write is reported on the error stream with its cause). Any thread.
int WriteLog(const char* cp);

// core/console_text.cc
// Text from outside as the console and the log show it, so that it can never drive the
// operator's terminal: every byte below 0x20 and every byte from 0x7F up as "\xNN" (two
// lower-case hex digits: ESC is "\x1b"), every other byte as it is. A backslash stays as it
// is (APRS symbols use it), so "\x1b" in the text itself looks the same as an escaped ESC.
// Only console and log lines are escaped; clients always get the bytes as they came. Pure.
std::string EscapeConsoleText(const char* p, size_t n);
// The same for a zero-terminated text.
std::string EscapeConsoleText(const char* s);
// The bytes of a datagram that its console line shows: all but the datagram's line end, which
// is one CR LF, LF or CR at its very end (the console line's own LF stands for it). Any other
// CR or LF, a second one at the end too, is shown escaped. Pure.
size_t DatagramTextLength(const char* p, size_t n);

// core/server.cc
// The whole program: start-up, console loop, shutdown. Returns 0 or -1 (the exit status).
// SIGINT, SIGTERM and SIGHUP stop it as the key q does; SIGUSR1 prints the statistics as the
// key s does (each handler only sets a flag that the console loop reads).
int ServerMain(int argc, char** argv);
// Writes the statistics report to os and flushes it.
void PrintStats(FILE* os);
// One watchdog step of the console loop: counts the tick and, on a check, warns when fewer
// than two serial line ends were seen. Returns TRUE when it warned (the caller has printed
// the warning and the report through the given streams).
BOOL WatchdogTick(FILE* err, FILE* out);
// TRUE when the console loop runs an expiry pass on a tick at secondsPastMinute whose
// previous tick was at lastSec.
BOOL ExpiryDue(int lastSec, int secondsPastMinute);
// Seconds since local midnight of a time_t, brought into 0..86399.
long TimeOfDay(long long t);
// Formats a duration in seconds as "%H:%M:%S" after bringing it into 0..86399.
void FormatConnectTime(long seconds, char* out, size_t outSize);

// ============================================================================================
// Packet queue and dispatch (queue/)
// ============================================================================================

// Every TNC and client line travels through the queue in a heap buffer of kLineBufferBytes,
// collected to at most kLineCollectLimit characters (its line end included), so that CR, LF
// and the zero always fit behind it.
constexpr size_t kLineBufferBytes = 1024;
constexpr size_t kLineCollectLimit = 1021;

extern PacketQueue* hqAsync;  // the packet queue; created by main at start, closed at the end

// What went through the relay, for the status page and the metrics (relaxed atomics).
constexpr int kPacketOrigins = static_cast<int>(PacketOrigin::kNetwork) + 1;
extern std::atomic<uint64_t> PacketsIn[kPacketOrigins];  // items by origin (dispatcher)
extern std::atomic<uint64_t> PacketsOut;  // items sent whole to a client, per client (walk)
extern std::atomic<uint64_t> BytesOut;    // their bytes (walk)
extern std::atomic<uint64_t> BytesIn;     // bytes received from TCP clients and as datagrams
                                          // (session threads, UDP listener)

// queue/dispatcher.cc
// A fresh line buffer of kLineBufferBytes (malloc); asserts "buf != NULL". The line's
// producer owns it until the queue write succeeds. Any producer thread.
char* NewLineBuffer();
// Queues a copy of the zero-terminated text cp as a QREQ_NOTICE item; returns the queue's
// result code. Asserts "msgbuf != NULL".
APIRET BroadcastString(const char* cp);
// The dispatcher thread: reads every item, counts it by origin (PacketsIn), offers TNC lines
// to the history and to the ring of packets heard (NoteHeardPacket) and sends every item to
// all clients. Items waiting together (up to 128) go to the clients in one walk of
// the session table, in queue order. vp is not used.
void DeQueue(void* vp);
// Composes the connect or disconnect notice into out (256 bytes):
// szJAVAMSG szServerID peer " connected. " n " users online.\r\n".
void ComposeConnectNotice(char* out, size_t outSize, const char* peer, int clients);
void ComposeDisconnectNotice(char* out, size_t outSize, const char* peer, int clients);
// Queues the shutdown notice (main, at shutdown) and records its buffer in ShutdownNotice.
APIRET QueueShutdownNotice();
// Set by main just before the stop flag: a shutdown notice is on its way, and the dispatcher
// goes on handling items until it has sent it.
extern std::atomic<BOOL> ShutdownNoticeExpected;
// The buffer of the queued shutdown notice (null until it is queued); the dispatcher knows the
// notice by it.
extern std::atomic<const void*> ShutdownNotice;

// ============================================================================================
// Packet history (history/)
// ============================================================================================

// -- The list and its anchors -------------------------------------------------------------
extern RecursiveMutex* hmtxHistory;  // guards pHead, pTail, ItemCount, the counters and the nodes
extern std::atomic<History*> pHead;  // oldest entry; read without the lock for emptiness
extern History* pTail;               // newest entry
extern std::atomic<int> ItemCount;   // history entries; written under hmtxHistory
extern ULONG HistoryChanges;         // entries added or removed since start; hmtxHistory
extern ULONG HistorySavedChanges;    // HistoryChanges when the file last held the list
                                     // (ReadHistory, a whole save); hmtxHistory
extern std::atomic<int64_t> HistoryLastSaveAt;   // time(nullptr) of the last whole save, 0 none
extern std::atomic<int> HistoryLastSaveEntries;  // records that save wrote (relaxed; savers)

// history/matching.cc (no state, no lock; any thread)
// TRUE when line contains ">" ref "," anywhere (a packet to ref with a digipeater path, also
// inside the information field).
BOOL CmpDest(const char* line, const char* ref);
// TRUE when s begins with the name call followed directly by ">". A call of more than 14
// characters never matches; an empty call matches every line that begins with ">".
BOOL callsign(const char* s, const char* call);
// TRUE when s1 begins with the source call of s2 and ">". The source call of s2 must end within
// its first 10 characters (so 9 characters at most), else the result is FALSE.
BOOL CompareSourceCalls(const char* s1, const char* s2);
// Stores the time-to-live (minutes) and the duplicate allowance of the packet line buf:
// ttlDefault and CountDefault, or 120 and 30 for source "QX7RBN-9", 5760 and 15 for "QZ8VM-9".
void GetMaxAgeAndCount(const char* buf, int* MaxAge, int* MaxCount);

// history/history_list.cc
// Makes the history empty (pHead, pTail null, ItemCount 0, the index empty) without freeing
// any entry. Main thread, once at start-up, before ReadHistory.
void CreateHistoryList();
// Offers the zero-terminated packet line vp to the history. Lines without ">", to ID or CQ
// with a path, and those holding ":ack" or ":ACK" are dropped before any lock. Otherwise a
// copy becomes the newest entry with ttl (minutes) and maxcount (allowance), and the duplicate
// walk deletes at most one older entry. A line that cannot be stored for want of memory is
// dropped. Takes hmtxHistory (re-entrant). Dispatcher; main thread through ReadHistory.
void AddHistoryItem(const void* vp, int ttl, int maxcount);
// Unlinks the entry hp and drops its line (freed once no replay holds it). Null is ignored.
// The caller holds hmtxHistory.
void DeleteHistoryItem(History* hp);
// One expiry pass: lowers every ttl by one and deletes the entries at 0 or below. Returns the
// number deleted; 0 at once, without the lock, when the history is empty. Takes hmtxHistory.
// Console loop, once a minute.
int DeleteOldItems();
// The duplicate walk for the newest entry, whose line is cp: over the older entries with the
// same first 5 characters, newest first, lowers the allowance of each of the same source call
// and deletes the first that repeats cp's information or whose allowance is used up. Only
// AddHistoryItem calls it, holding hmtxHistory.
void RemoveDups(const char* cp);

// One entry of a history snapshot: its numbers as they were, and its line, which the
// snapshot holds (history/line_buffer.h), so that it outlives the entry.
struct HistoryRecord {
  int ttl;
  int count;
  const char* data;
};
// Takes a snapshot of the list under hmtxHistory, oldest first, sharing every line (no copy);
// *changes (may be null) gets HistoryChanges as of the snapshot. Returns the number of records
// (0: *records is null). The replay and the saves, which then work holding no lock.
size_t TakeHistorySnapshot(HistoryRecord** records, ULONG* changes);
// Lets go of a snapshot's lines and frees it.
void DropHistorySnapshot(HistoryRecord* records, size_t count);

// history/history_file.cc
// Replays the history to the connected non-blocking socket session, oldest first, each line
// exactly as stored, and returns the number of lines in the replay (0 for an empty history,
// taking no lock). Holds hmtxHistory only to take a snapshot that shares the stored lines, and
// sends holding no lock. A client that takes nothing for 5 seconds, or a failed write, is a
// failed replay: a beep, "writev() error in SendHistory()" on the error stream, and the socket
// is shut down in both directions (never closed: the caller owns it). Client session thread,
// before the client enters the session table.
int SendHistory(int session);
// SendHistory with the time without progress after which the replay fails (milliseconds).
int ReplayHistory(int session, long stallMs);
// Reads the records of the file name back through AddHistoryItem, holding hmtxHistory. A line
// is cut at 252 characters or at a zero byte (the rest of that line is skipped) and gets CR LF
// back. Reading ends at a record whose numbers are not readable int values. When it ended so
// with anything but white space left (or a read failed), the file is renamed to name ".bad"
// (replacing an older one), so that no save can lose the rest, and "ReadHistory: record N of
// NAME cannot be read; ..." goes to err (the error stream); a last record without its LF is
// read as a whole one. Returns the number of records read, also those the history drops; 0 when
// the file cannot be opened. Counts the history as saved (HistorySavedChanges) unless the file
// was renamed. Main thread at start-up (hmtxHistory may still be null then).
int ReadHistory(const char* name, FILE* err = stderr);

// history/history_save.cc
// Saves the history to the file name, oldest first, each entry as "ttl count line" byte for
// byte. Takes a snapshot under hmtxHistory (sharing the stored lines) and writes it holding
// no history lock, into name ".tmp" in the same directory, flushed to disk and then renamed
// over name, so that name always holds a whole save. On a failed step the temporary file is
// removed, name keeps what it held, and a message naming the call, the file and the error goes
// to the error stream. After the rename, a failed fsync of the directory is reported so too,
// but the save stands. Whatever stands at name ".tmp" (a left-over file, a planted link) is
// removed first and the temporary file is made afresh (never through a link), mode 0600 until
// the rename; name then has the mode the old file had, or 0666 less the creation mask. Returns the
// number of records handed to the file (all of them unless a write failed on the way); 0 when the
// history is empty (name is not touched) or the temporary file cannot be made. One save at a time:
// waits for a periodic save in progress. Main thread at shutdown; the history saver.
int SaveHistory(const char* name);
// The periodic step: SaveHistory when an entry was added or removed since the last save that
// was written whole (or since ReadHistory), silently. Returns the records written, 0 when there
// was nothing to save. The history saver; tests.
int SaveHistoryIfChanged(const char* name);
// Starts the history saver, a thread that calls SaveHistoryIfChanged(name) every
// settings.historySaveMs milliseconds (none is started when that is 0). name must stay valid.
// Returns the thread number, 0 when none was started, -1 when it could not be started. Main,
// once, right after the dispatcher.
int StartHistorySaver(const char* name);
// Stops the history saver: waits for a save in progress; no periodic save starts after the
// return. Harmless when the saver never started. Main, at shutdown, before the final save.
void StopHistorySaver();

// ============================================================================================
// TNC link (tnc/): a TNC2 text or KISS TNC on a serial device, or a KISS TNC over TCP
// ============================================================================================

// The kinds of link.
enum class LinkKind { kTnc2Serial, kKissSerial, kKissTcp };
// What the link is and how it is opened again. Written by main before the link opens;
// read-only after.
struct LinkConfig {
  LinkKind kind = LinkKind::kTnc2Serial;
  std::string device;  // as the command line gave it: COMn, a path, or tcp:HOST:PORT
  std::string host;    // kKissTcp: the TNC's host and port
  int port = 0;
  ULONG baud = 9600;  // serial links: bit/s
};
// Never destroyed: the receive thread may still read it while the process ends.
extern LinkConfig& linkConfig;

extern ComStruct COMx;                 // the one serial port descriptor; filled by AsyncOpen
extern EventSemaphore* _hevStarted;    // posted by ReadCom when it runs (AsyncOpen waits)
extern std::atomic<ULONG> tidReadCom;  // thread number of ReadCom; nothing reads it
// The link's state, for the statistics (relaxed atomics; written by ReadCom and AsyncOpen).
extern std::atomic<BOOL> LinkUp;            // open and read
extern std::atomic<ULONG> LinkLosses;       // times the link was lost
extern std::atomic<ULONG> LinkReturns;      // times it came back
extern std::atomic<int64_t> LinkChangedAt;  // time(nullptr) when LinkUp last changed (SetLinkUp)
extern std::atomic<int64_t> LinkLastRxMs;   // MonotonicMs of the last bytes read from the TNC,
                                            // 0 before the first (the link's receive thread)

// tnc/serial_port.cc
// Opens the TNC's device ("COMn" is /dev/ttyS(n-1), anything else a path), sets it up, starts
// ReadCom and waits up to 500 ms for its start signal. Returns 0; -1 when the device cannot
// be opened (message, beep); -2 when the set-up failed (the port stays open); -3 when ReadCom
// gave no start signal. Main thread, once at start-up.
int AsyncOpen(const char* szPort);
// Prints the handle and line settings, creates the port's two semaphores, sets 9600 bit/s,
// the line control (8N1, raw, no break) and DTR and RTS on. Returns 0 or the first failed
// step's errno value. Called by AsyncOpen.
int SetupComPort(ComStruct* COM);
// Closes the port once; a read waiting in ReadCom returns at once, and every later WriteCom
// or close on the handle fails with EBADF. Always 0. Main thread at shutdown, or ReadCom.
int AsyncClose();
// How long one WriteCom may wait for the TNC to take its text, in milliseconds.
constexpr long kTncWriteDeadlineMs = 2000;
// Writes the zero-terminated text cp (without the zero) to the TNC in one call; nothing is
// added. A TNC that takes the text not within kTncWriteDeadlineMs gets what fitted and the
// result is ETIMEDOUT (the caller reports it). Returns 0 or the errno value (ETIMEDOUT; EIO
// when the TNC hung up; EBADF once the port is closed). Any thread, no lock.
APIRET WriteCom(HFILE hCom, const char* cp);
// Starts ReadCom on a KISS TCP link: connects once to linkConfig's host and port, and when
// that fails ReadCom begins by trying again, as for a lost link. Returns 0, or -3 when ReadCom
// gave no start signal. Main thread, once at start-up, in place of AsyncOpen.
int OpenTcpLink();
// tnc/receive_thread.cc
// The link's receive thread. On a TNC2 link it cuts the TNC's bytes into lines and queues each
// one of 3 or more characters as a QREQ_TNC item (text, CR, LF, zero); on a KISS link it
// decodes the TNC's frames (KissReceive). vp is &COMx. Ends at shutdown. A TNC2 link is lost
// after 21 failed reads in a row, a KISS link at its first failed read or end of stream:
// ReadCom then closes it and reopens it (ReopenLink), and goes on reading once it is back.
// Started by AsyncOpen or OpenTcpLink.
void ReadCom(void* vp);
// tnc/link.cc
// After the link was lost for reason: says "TNC link lost: REASON; trying again in N s" on the
// error stream and in the log, and tries to open it again (a fresh name look-up for a TCP
// link) after settings.linkRetryMs, then after twice as long each time, at most 12 times as
// long, until it is open; then says "TNC link back: DEVICE" on standard output and in the
// log, sends init.tnc again on a serial link, and returns TRUE with COMx.hCOM the new handle.
// FALSE at the shutdown signal. ReadCom.
BOOL ReopenLink(const std::string& reason);
// Opens the link of linkConfig once: a serial device set to COMx's line settings without a
// word on the console, or a TCP connection. Returns the handle, or 0 with the reason in *why.
HFILE OpenLinkOnce(std::string* why);
// Sets LinkUp and, when it changes, LinkChangedAt. ReadCom and ReopenLink.
void SetLinkUp(BOOL up);
// The link's lines of the statistics report, after the history line: its state and how often
// it came back (none for a TNC2 link that was never lost, so that its report stays as it
// was), then the KISS counters on a KISS link.
void PrintLinkStats(FILE* os);
// tnc/command_files.cc
// Sends the command file szName to the TNC: Ctrl-C, then each line that is not a comment
// with CR, 250 ms after each. A write that misses WriteCom's deadline ends the sending with
// "SendFiletoTNC: write to the TNC timed out after 2000 ms; the rest of NAME is skipped" on
// the error stream; other write errors are ignored. Returns 0, or -1 when the file cannot be
// opened (nothing is sent). Main thread.
int SendFiletoTNC(HFILE hCom, const char* szName);
// tnc/tnc_internal.h holds the pieces that the unit tests reach: SerialDevicePath,
// LineReceiver, ReadCommandLine.

// ============================================================================================
// KISS and AX.25 codec (kiss/)
// ============================================================================================

// kiss/kiss.h, pure code (no threads, no I/O, no globals, no heap), holds the contracts:
// KissDeframer (a KISS byte stream fed in pieces to data frames, with its KissCounters),
// KissWrap and kKissExit (the way to the TNC), DecodeAx25 (an AX.25 frame to its TNC2 line in a
// Tnc2Line, or an Ax25Verdict the caller counts; Ax25VerdictName) and EncodeTnc2 (a TNC2 line to
// an AX.25 UI frame, or a reason text for the client).

// kiss/kiss_link.cc
// Reads the KISS link h until it fails or the server stops: every data frame that decodes to
// an APRS packet is queued as a QREQ_TNC item of origin kKissFrame: its line up to the first
// NUL of the information, CR, LF, zero, for the clients and the history, and the whole line
// (to its first CR or LF, 8-bit clean) as the raw packet. Frames dropped, lines cut and
// packets per port are counted (PrintKissStats). FALSE at the shutdown; TRUE with the reason
// in *why when the link failed. ReadCom.
BOOL KissReceive(HFILE h, std::string* why);
// Sends the TNC2 line (length characters) as one KISS data frame to port 0 of the link. FALSE
// with *why a short reason when it is no packet that may be sent (EncodeTnc2) or the link did
// not take it within kTncWriteDeadlineMs. Session threads (remote control).
BOOL SendPacketToTnc(const char* line, size_t length, std::string* why);
// The KISS counters of the statistics report. Main thread.
void PrintKissStats(FILE* os);
// One count by its reason, as the status page shows it.
struct NamedCount {
  std::string name;  // the reason as the report words it ("not UI", "bad frames")
  uint64_t count;
};
// The KISS link's drop counts by reason (frames not decoded, lines too long, bad and other
// frames), in the report's order. Relaxed reads; any thread.
std::vector<NamedCount> KissDropCounts();

// ============================================================================================
// Igate uplink to APRS-IS (uplink/)
// ============================================================================================

// What the uplink is; written by main before StartUplink, read-only after. No call: no uplink.
struct UplinkConfig {
  std::string call;                  // CALL-SSID of the igate
  std::string passcode;              // its passcode; never shown or logged
  std::vector<std::string> servers;  // HOST:PORT, tried in this order at every connect
  std::string filter;                // sent with the login when not empty
  std::string beacon;                // the beacon's information field; empty: no beacon
};
// Never destroyed: the uplink thread may still read it while the process ends.
extern UplinkConfig& uplinkConfig;

// uplink/gate_rules.h holds the rules of what is gated and how (GatePacket, GateVerdict).
// uplink/uplink.cc
// Starts the uplink thread when uplinkConfig has a call: it connects to the first server that
// answers (a fresh look-up each time), logs in ("user CALL pass N vers vantorel VERSION[ filter
// F]"), gates only after "# logresp CALL verified", says "Igate: connected to SERVER (NAME),
// gating as CALL" or that the server answers unverified, sends the packets handed to it that
// GatePacket lets through, hands the network's other lines to the clients (origin kNetwork),
// sends a keepalive after settings.uplinkKeepaliveMs without sending and the beacon at each
// connect and every settings.uplinkBeaconMs, counts the link dead after settings.uplinkDeadMs
// without a byte, and reconnects after every loss ("Igate: connection to SERVER lost: REASON;
// trying again in N s") after a pause from settings.uplinkRetryMs doubling to 60 times that,
// with up to a quarter more at random, starting anew after a connection up for
// settings.uplinkStableMs. Returns the thread number, 0 when there is no uplink, -1 when it
// cannot start. Main thread, after the dispatcher.
int StartUplink();
// Hands a radio packet (origin kTnc2Line or kKissFrame; others are ignored) to the uplink as
// the link delivered it: its raw bytes are copied into the uplink's queue (at most 1000; the
// oldest goes when full, counted), or counted as dropped when the uplink is not verified. Never
// waits for the uplink. The dispatcher, after the clients have the packet.
void OfferToUplink(const QueueItem& item);
// The uplink's lines of the statistics report: its state, server, time up, packets gated,
// every drop reason's count, lines from the network. Nothing without an uplink. Main thread.
void PrintUplinkStats(FILE* os);
// What the status page shows of the uplink.
struct UplinkStatus {
  BOOL configured;      // there is an uplink (an igate call)
  const char* state;    // "off", "connecting", "logging in", "verified", "unverified"
  BOOL up;              // verified or unverified: logged in
  std::string server;   // HOST:PORT of the current or last server, empty before the first
  std::string name;     // that server's name from its logresp, empty before it
  long long upSeconds;  // since the login answer while up, else 0
  uint64_t gated;       // packets gated
  uint64_t connects;
  uint64_t fromNetwork;             // lines from the network to the clients
  std::vector<NamedCount> dropped;  // by reason, the report's words
};
// Reads the uplink's figures. Takes only the uplink's text lock, which the dispatcher never
// takes. Any thread.
UplinkStatus ReadUplinkStatus();

// ============================================================================================
// Service manager notification (notify/)
// ============================================================================================

// notify/notify.cc: sd_notify messages to systemd; nothing is sent while NOTIFY_SOCKET is
// unset or empty. All on the main thread; the state they keep is the console loop's own.
// Reads NOTIFY_SOCKET and WATCHDOG_USEC (with WATCHDOG_PID, as sd_watchdog_enabled does) once;
// nowMs (MonotonicMs) starts the watchdog and status intervals. Main, before NotifyReady.
void NotifyOpen(int64_t nowMs);
// "READY=1" and a first status line: the listeners and the link are up. Main, after
// "Server start".
void NotifyReady();
// One console tick: "WATCHDOG=1" when WATCHDOG_USEC was set and a third of it has passed since
// the last ping, and "STATUS=N clients, M packets from the TNC" every settings.notifyStatusMs
// (ConnectedClients, TotalLines). nowMs is MonotonicMs. The console loop.
void NotifyTick(int64_t nowMs);
// "STOPPING=1": the orderly shutdown begins. Main, first thing of the shutdown.
void NotifyStopping();

// ============================================================================================
// Client network (net/)
// ============================================================================================

// -- The session table and the locks of client output --------------------------------------
extern SessionSlot* sessions;              // SessionSlots slots made by main; changed in the
                                           // critical section after NotSending was seen posted
extern std::atomic<int> SessionSlots;      // slots of the table (kSessionSlots, or what
                                           // --max-clients asks for); CreateSessionSlots
                                           // writes it at start-up, before any session thread
extern std::atomic<int> ConnectedClients;  // clients counted present; critical section
extern EventSemaphore* NotSending;         // posted while no walk of the session table runs
extern ULONG ulNScnt;                      // post count of NotSending's last reset (dispatcher)
extern RecursiveMutex* hmtxSendFile;       // one text file sent to a client at a time
extern std::atomic<int> ServerSocket;      // the first listening TCP socket, -1 when none
                                           // could be bound (TCPServerThread)
extern std::atomic<int> AprsIsPort;        // the APRS-IS port, 0 when there is none; written by
                                           // StartAprsIsListener before its listener starts
extern std::atomic<int> SessionThreads;    // session threads running or being started, of both
                                           // ports: a listener counts one in, the thread
                                           // itself out

// Session threads beyond the slots: room for the greeting of clients that then find every
// slot taken. A connection beyond slots and margin is closed at once, without a thread.
constexpr int kGreetingThreads = 8;
// Descriptors the server keeps open besides the sockets of its session threads: the standard
// streams, the listeners of every port and address, the link, the uplink, the status page,
// the wake-up descriptors and the files it reads and writes, with room to spare.
constexpr long kOpenFilesBesideClients = 64;

// net/session_table.cc
// Open files a server with a table of clients slots needs: a socket for every session thread
// (the slots and kGreetingThreads) and kOpenFilesBesideClients. Pure.
long OpenFilesNeeded(int clients);
// The most clients (1 to kMaxClientsLimit) that openFiles descriptors serve, as
// OpenFilesNeeded counts them; 1 when they serve none. Pure.
int ClientsServable(long openFiles);
// Puts the count slots of table (count 1 to kMaxClientsLimit; the unit tests' tables are
// kSessionSlots) in the free state and makes count the table's size (SessionSlots). Main
// thread at start-up, before any listener starts.
void CreateSessionSlots(SessionSlot* table, int count = kSessionSlots);
// Enters the connected socket s in the lowest free slot, with the APRS-IS mark aprsIs and the
// mark of the APRS-IS port aprsIsPort (which implies aprsIs), and counts it in
// ConnectedClients. Returns TRUE, or FALSE (nothing changed) when all SessionSlots slots are
// taken: the sessions of both ports share them. The table is not searched for s first. Waits for
// NotSending, then changes the table in the critical section. Session threads.
BOOL AddSession(int s, BOOL aprsIs = FALSE, BOOL aprsIsPort = FALSE);
// Frees the first slot that holds s (none when no slot does) and lowers ConnectedClients by
// one, never below 0. Always TRUE. Waits for NotSending, then works in the critical section.
BOOL DeleteSession(int s);
// At shutdown: shuts down and closes every socket in the table, frees the slots and sets
// SessionsClosed; ConnectedClients is left as it is. Waits for NotSending, then works in the
// critical section. Main thread.
void CloseAllSessions();
// Set by CloseAllSessions inside the critical section. A session whose DeleteSession came
// after it no longer owns its socket (it may have been closed with the table) and must not
// close it.
extern std::atomic<BOOL> SessionsClosed;
// A session that ends on the stop flag hands its socket to CloseAllSessions: it passes the
// critical section once, so that its last use of the socket is ordered before the close
// there, and never touches the socket again. Session threads.
void LeaveSocketToShutdown(int s);
// The number of slots in the session table (SessionSlots): every loop over the table runs to
// it. Any thread.
int SessionSlotCount();
// Frees slot i (0 to SessionSlots - 1) without counting: the walk, after a failed send, holding the
// critical section. ConnectedClients goes down when the session itself calls DeleteSession.
void FreeSessionSlot(int i);
// Takes the session s out of the relay (paused TRUE: the walk passes its slot by) or puts it
// back, in the critical section, so that no walk is halfway through it; a session keeps its
// slot and its count throughout. Putting it back restarts its keepalive timing. FALSE when s
// is not in the table. Session threads.
BOOL PauseRelay(int s, BOOL paused);
// Marks the slot that holds s as an APRS-IS session. FALSE when s is not in the table.
// Session threads; the critical section.
BOOL MarkAprsIsSession(int s);
// MonotonicMs of the last item the walk sent to s (or of its entry, when none went yet), or 0
// when s is not in the table. Session threads; reads the slots without a lock.
int64_t LastSendToSession(int s);

// net/client_output.cc
// What a full server tells a client before it closes the connection: "Max users exceeded,
// disconnecting" and CR LF, as a comment line ("# " before it) for a client of the APRS-IS
// port. Pure.
const char* FullServerText(BOOL aprsIsPort);
// The lock held around every send on the client socket s, so that the sends of the walk and of
// the session thread never mix: one of 256, chosen by the socket number, so that the walk
// helpers rarely wait for each other. Never destroyed; re-entrant. Any thread.
RecursiveMutex* SendLockFor(int s);
// Sends the n bytes at p (not null) to every socket in the table as one item, as
// SendItemsToAllClients does. Dispatcher only.
void SendToAllClients(const void* p, int n);
// Sends the count items (buffers not null), in order, to every socket in the table, slot 0 to
// SessionSlots - 1, in one walk: each client gets them one right after the other in as few gather
// writes as its room allows, each item whole or not at all; all waits for room in the walk end at
// one deadline, 100 ms after the walk began (its WalkBudget). A client whose send fails or does not
// finish in time is reported ("SendToAllClients()"), shut down (its session closes it) and its slot
// freed; it still counts in the report lines. Then one report line "Sent %4d bytes to %3d clients"
// per item with report kEach (they are flushed once the queue is empty), and the walk counted
// for the summary (CountWalkItems) in every mode. A session that logged in the APRS-IS way gets
// an item marked zeroTerminated without its last byte; a session of the APRS-IS port gets that too,
// and every notice (origin kNotice) as a comment line, "# " before it. The pieces are built once
// per walk for each kind of client in the table, into buffers kept from walk to walk. A table of
// more than 64 slots is walked by the dispatcher and walk helpers together (one more for every
// 64 slots, at most 15 and one less than the processors, started on the first such walk): each
// takes every (helpers + 1)-th slot, and the walk ends when all of them have; a client's items
// still go in order, and the report lines count the clients of all. What a client got whole is
// added to its slot (pktsTx, bytesTx), and once per walk to PacketsOut and BytesOut. count 0
// does nothing. Resets
// NotSending for the walk and holds the critical section through it; takes each client's send lock
// (SendLockFor) around its sends. Dispatcher only.
void SendItemsToAllClients(const QueueItem* items, size_t count);
// Sends the text s (without its zero) to session whole, waiting at most 5000 ms in all for
// room. Returns the bytes sent, or -1 (errno kept) with nothing else done. Takes the socket's
// send lock (SendLockFor) for the writes only, never while it waits for room. Any session thread.
int SendSessionStr(int session, const char* s);
// Sends the text file szName to session: reads its first 64 KB (65536 bytes) into memory under
// hmtxSendFile (requested for 5000 ms) and releases it before a byte is sent; a longer file is
// cut there, and a line that the cut splits is not sent (WarnLargeWelcomeFile warns at
// start-up). The lines (NextWelcomeLine) go with no pause between them, in as few gather
// writes as the client's room allows, each line whole: a client that stops reading has whole
// lines only. The send lock is held for the writes only, never while the send waits for room. A
// send that fails, or makes no progress for 5000 ms, is reported ("SendFileToClient()") and
// the socket shut down (not closed); nothing more is sent. With asComments (a session of the
// APRS-IS port) every line goes as a comment line, "# " before it. Returns 0, or -1 when the
// mutex or the file cannot be had. Session threads.
int SendFiletoClient(int session, const char* szName, BOOL asComments = FALSE);
// Reads the next line of a welcome file from bytes[*at] up to n and appends it to *Text as a
// client gets it: its text up to the LF without any CR, followed by CR LF; empty lines are
// passed over. *at moves past the line's LF. FALSE, with *Text as it was, when no LF follows
// (a last line without LF is not delivered). Pure.
BOOL NextWelcomeLine(const char* bytes, size_t n, size_t* at, std::string* Text);
// Warns once on the error stream when the file name holds more than the 64 KB that
// SendFiletoClient sends of it; nothing when it is smaller or missing. Main thread, at
// start-up.
void WarnLargeWelcomeFile(const char* name);

// net/listen_addresses.cc
// The sockets of one listener, one for each address it binds, in the order of the addresses.
struct ListenerSockets {
  std::vector<int> sockets;
  std::vector<std::string> addresses;  // the address literal each socket is bound to
};
// The address a listener could not bind, and why.
struct ListenerFailure {
  std::string address;                      // the literal that failed
  ListenerStep step = ListenerStep::kNone;  // the call that failed (socket or bind)
  int error = 0;                            // its errno value
  BOOL named = FALSE;  // the report names the address: it was asked for (--listen), or it is
                       // the IPv6 one of the default pair
};
// Opens a kind socket on port (OpenListener, with backlog for a stream) for every address of
// clientsConfig.listen in order, or, when the list is empty, for "0.0.0.0" and "::". A host
// without IPv6 (the "::" socket fails with EAFNOSUPPORT or its bind with EADDRNOTAVAIL) is no
// failure of the default pair: the listener goes on with IPv4 alone, and "No IPv6 on this
// host (STEP: REASON); the server listens on IPv4 only" goes to the error stream once per run
// for all listeners. Returns TRUE with *out filled; FALSE with *failure set (and errno) at the
// first address that failed, after closing the sockets opened before it (*out empty). Listener
// threads.
BOOL OpenListenerSockets(ListenerKind kind, int port, int backlog, ListenerSockets* out,
                         ListenerFailure* failure);
// Reports failure of the listener thread on port on the error stream: psock_errno with
// socketText or bindText (the failed step), then, when failure.named, "THREAD: cannot listen on
// ADDRESS port N".
void ReportListenerFailure(const char* thread, const char* socketText, const char* bindText,
                           const ListenerFailure& failure, int port);
// What a listener's start line adds for the addresses: "" when none were asked for (every
// address), else " at " and the --listen addresses separated by ", ". Pure but for
// clientsConfig.
std::string ListenAddressesText();

// net/tcp_listener.cc
// Posted by TCPServerThread right after it cleared ShutDownServer, so that main starts the
// UDP listener (which may set the flag) only after that. Created reset by main.
extern EventSemaphore* hevTcpStarted;
// The TCP listener thread: binds ServerPort with SO_REUSEADDR on the listen addresses
// (OpenListenerSockets; says "Server listening on port N" and ListenAddressesText), listens
// with the system's longest backlog, waits on all its sockets and starts a TCPSessionThread
// for every accepted connection, at once. While SessionSlots + kGreetingThreads session
// threads run (38 with the 30 slots of the default: the slots and the greetings of clients
// that find them taken; the sessions of both ports count) a new connection gets "Max users
// exceeded, disconnecting"
// if its socket takes it at once and is closed without a thread, with one line on the error
// stream and the log a second at most (for both listeners together). Sets ShutDownServer when
// it cannot start (ReportListenerFailure). At the shutdown signal it closes its sockets and
// says "Ending TCP server thread" on the error stream. p is not used.
void TCPServerThread(void* p);
// The listener of the APRS-IS port: the same as TCPServerThread on AprsIsPort (the same
// addresses, the same shared limit of session threads), with an AprsIsSessionThread for every
// connection, and "# Max users exceeded, disconnecting" for one turned away at once. When it
// cannot bind, "APRS-IS port N: bind: REASON; the server runs on without it" goes to the error
// stream ("APRS-IS port N on ADDRESS: ..." when the failure is named) and the thread ends; the
// stop flag is never touched. p is not used.
void AprsIsServerThread(void* p);
// Starts AprsIsServerThread on port (1..65535) and waits up to 1000 ms for it to have bound
// the port or failed. TRUE when it listens. Main thread, once, after the main listeners.
BOOL StartAprsIsListener(int port);

// net/client_session.cc
// What a session thread keeps about its client; only that thread touches it.
struct ClientSession {
  // The peer's address text (PeerAddressText), empty when it could not be read.
  char szPeer[kAddressTextBytes];
  int session;             // the connected socket, owned and finally closed by this thread
  long starttime;          // time of day at connect, seconds since local midnight
  ULONG State;             // SS_NORMAL, SS_USER, SS_PASS or SS_REMOTE
  char szUser[16];         // user name typed in the login dialogue
  char szPass[16];         // password typed in the login dialogue; wiped after each check
  BOOL inTable;            // the session entered the table (it keeps its slot to the end)
  BOOL loginClosed;        // a line other than an empty or comment line came: a login line
                           // that comes now is late
  BOOL ending;             // the session ends once the bytes in hand are handled: a send to the
                           // client failed, or too many passwords were refused
  int64_t dialogueEndsMs;  // MonotonicMs at which the login dialogue ends unless a password
                           // is checked first; 0 outside the dialogue and after its first
                           // check
  int refusals;            // passwords refused in this session
  // The session's own record of its login, kept while it is out of the table too (the login
  // dialogue of remote control); its slot's mark is set from it whenever it enters.
  BOOL aprsIs;         // logged in the APRS-IS way: lines without the zero, keepalives
  int64_t lastTextMs;  // MonotonicMs of the last text this thread itself sent (logresp,
                       // keepalive); the walk's sends are in the slot (SessionSlot::lastSendMs)
};
// Line collection of a session: a fresh 1024-byte heap buffer per line and the count of
// characters stored in it (the CR included, at most 1021).
struct LineCollector {
  char* buf;
  int BytesRead;
};
// What one received byte did to the line being collected.
enum class LineEvent {
  kMore,   // stored (or dropped past 1021 characters); the line goes on
  kLine,   // CR: buf holds the characters, CR, LF and a zero; the line's length in
           // characters without its end is BytesRead - 1
  kLfEnd,  // LF: the collection is dropped
  kCtrlD,  // Ctrl-D: the collection is dropped and the session ends
  kCtrlR,  // Ctrl-R: the collection is dropped, the login dialogue starts
  kCtrlQ,  // Ctrl-Q: the collection is dropped, remote control ends
};
// Masks the byte to 7 bits, stores it while fewer than 1021 characters are stored, and tells
// what it did. lc->buf must hold 1024 bytes. Pure; the session thread.
LineEvent CollectByte(LineCollector* lc, unsigned char raw);
// Sends text to the session's client; a failed send marks the session as ending, and nothing
// more is sent to it. The session thread.
void SendToSession(ClientSession* cs, const char* text);
// Handles n bytes received from the client: collects them into lines (lc), queues each line
// completed in SS_NORMAL as a QREQ_CLIENT item (its buffer goes with it; lc gets a new one),
// except the "#" lines of an APRS-IS session and every line that reads as an APRS-IS login
// (FindAprsIsLogin): that one is the session's login, answered, while only empty lines,
// comment lines and control bytes came before it, else dropped with the console line
// "ADDRESS sent a login line late; dropped"; it is never queued. Hands the other states' lines
// and Ctrl-R and Ctrl-Q to remote control. Returns FALSE at a Ctrl-D or once the session is
// ending (the bytes after it are not handled; lc->buf stays the caller's), else TRUE. The
// session thread.
BOOL HandleClientBytes(ClientSession* cs, LineCollector* lc, const unsigned char* bytes, size_t n);
// The session thread of one accepted client; p carries the socket handle as an integer.
void TCPSessionThread(void* p);
// The session thread of one client of the APRS-IS port (p as for TCPSessionThread): an
// APRS-IS session from its first byte. It sends "# vantorel VERSION" at once; the first line
// that holds more than control bytes must be a login (ParseAprsIsLogin, after control bytes
// only) within settings.aprsIsLoginMs of the connect, else the client gets a "#" line that
// says why and is closed (a console line says so; the line is never shown or logged). Then,
// in this order: the logresp, a "#" line that filters are accepted and not applied when the
// login asked for one, the history replay, the welcome file as "#" lines, and the entry into
// the table (marked as an APRS-IS session of this port) with the connect notice; bytes that
// came after the login line are handled then. From there on it is a session like any other,
// remote control included.
void AprsIsSessionThread(void* p);

// net/remote_control.cc
// Ctrl-R: takes the session out of the relay, sends the reply, State = SS_USER, and the
// dialogue ends after settings.loginDialogueMs unless a password is checked first. Ignored
// while the dialogue waits for its first password (dialogueEndsMs set).
void RemoteCtrlR(ClientSession* cs);
// Ctrl-Q, and the end of a dialogue whose time ran out: outside SS_NORMAL puts the session
// back into the relay, State = SS_NORMAL, reply.
void RemoteCtrlQ(ClientSession* cs);
// A completed line (buf: its L characters, CR, LF, zero) while State is not SS_NORMAL: the
// user name, the password, or a line for the TNC. A password is checked against
// "password.txt"; a refusal is counted for the client's address (NoteRefusal) and written to
// the console and the log as "ADDRESS remote-control login refused". Every answer waits
// first the pause that the address's earlier refusals give (RefusalPauseMs; the session reads
// nothing meanwhile), and the fifth refusal of a session ends it after its answer. A line for
// the TNC that it does not take within WriteCom's deadline is dropped with "RemoteLine: write
// to the TNC timed out after 2000 ms; the line is dropped" on the error stream.
void RemoteLine(ClientSession* cs, char* buf, int L);
// TRUE when the file fname holds the pair szUser, szPass (first two words of a line that is
// not a comment; only the first 252 characters of a line count, and the rest of a longer
// line is never a line of its own), or, when it cannot be opened, when they equal
// userDefault and passDefault (never when those are empty). A file that is not a regular
// file of at most 1 MiB is never read (the open does not wait for a FIFO) and counts as one
// that cannot be opened, with one warning on the error stream per run. The password is
// compared in constant time for the stored length. Any session thread.
BOOL checkpass(const char* fname, const char* szUser, const char* szPass);
// Writes one warning to the error stream when the file name can be read by users other than
// the server's own user and group. Main thread, at start-up.
void WarnPasswordFilePermissions(const char* name);

// net/login_throttle.cc
// Refused passwords per client address (text; the empty address counts as one), shared by all
// sessions, a mutex inside. At most 4096 addresses are kept, 16 refusals each.
// The pause before the answer to a password check after earlierRefusals refusals of the same
// address: none after none, then unitMs, doubling with each one more, at most 30 * unitMs.
int64_t RefusalPauseMs(int earlierRefusals, long unitMs);
// Refusals of address in the windowMs before nowMs.
int RecentRefusals(const char* address, int64_t nowMs, long windowMs);
// Counts a refusal of address at nowMs.
void NoteRefusal(const char* address, int64_t nowMs, long windowMs);
// Forgets every refusal. Tests.
void ForgetRefusals();

// net/aprs_is.cc
// What a login line "user CALL pass CODE vers NAME VERSION ..." tells. The passcode and any
// filter are never kept.
struct AprsIsLogin {
  char call[32];      // CALL, cut to 31 characters
  char software[64];  // NAME and VERSION as the line gives them, blank-separated; may be empty
  BOOL filter;        // a word after the passcode is "filter" (any case): the client asked for
                      // a filter, which the server accepts and does not apply
};

// What FindAprsIsLogin returns for a line that does not read as a login.
constexpr size_t kNoLogin = static_cast<size_t>(-1);
// Where in line (length characters) a login begins: the first "user" (any case) at the start
// or after a byte that is no letter or digit, followed by a word and the word "pass" (any
// case), words separated by blanks or tabs, whatever the words hold. kNoLogin when none. Such
// a line holds a passcode and is never relayed.
size_t FindAprsIsLogin(const char* line, size_t length);
// TRUE when line (length characters, without its line end) begins with a login, as
// FindAprsIsLogin finds it at 0. *out then holds the call and, when the fourth word after
// "user" is "vers" (any case), the words after it up to a word "filter" as the software name
// and version (else empty), and filter tells whether a word after the passcode is "filter".
BOOL ParseAprsIsLogin(const char* line, size_t length, AprsIsLogin* out);

// "# logresp CALL unverified, server vantorel\r\n" into out; returns its length.
size_t ComposeLogresp(char* out, size_t outSize, const char* call);

// "# vantorel VERSION\r\n" (the version --version prints) into out; returns its length.
size_t ComposeKeepalive(char* out, size_t outSize);

// net/udp_listener.cc
// The UDP listener thread: relays every datagram on ServerPort of the listen addresses
// (OpenListenerSockets; the sockets with datagrams waiting take turns) at most 256 bytes, as
// received, as a QREQ_CLIENT item, and with report kEach shows it on standard output as
// "ADDRESS: TEXT", the text without its line end and escaped (DatagramTextLength,
// EscapeConsoleText). A datagram is dropped while the relay is far behind: with report kEach
// while the queue holds 64 items, else while it holds more than 1 MiB (PacketQueue::Bytes);
// the error stream says when dropping begins and how many went when it ends. Sets
// ShutDownServer when it cannot start (ReportListenerFailure). Ends at the shutdown signal.
// p is not used.
void UDPServerThread(void* p);

// ============================================================================================
// Status page (status/): its own HTTP listener and threads, never in the relay's way
// ============================================================================================

// status/client_board.cc
// What the page and the console key c show of one client, written by its session thread.
struct BoardClient {
  int socket;           // the client's socket: its key on the board
  char addr[64];        // the peer's address as the session has it
  int port;             // the listener's port it came to (ServerPort or AprsIsPort)
  int64_t connectedAt;  // time(nullptr) at its connect
  BOOL entered;         // in the session table (only those are shown)
  char username[32];    // the call of its APRS-IS login; empty without one
  char software[64];    // the login's software name and version; empty without one
  ULONG remote;         // its remote-control state, SS_NORMAL to SS_REMOTE
  long long obufQ;      // ReadClientBoard: bytes in its send queue (SocketSendQueued)
};
// The session threads keep the board: a client is put on it at its connect, marked when it
// enters the table, given its login call and software, its remote-control state (a state
// only, never a name or a typed line), and taken off before its socket is closed. Each call
// takes the board's own lock for a copy; the walk and the dispatcher never take it.
void BoardClientConnect(int socket, const char* addr, BOOL aprsIsPort);
void BoardClientEntered(int socket);
void BoardClientLogin(int socket, const char* call, const char* software);
void BoardClientRemote(int socket, ULONG state);
void BoardClientLeave(int socket);
// The clients in the table, in connect order, each with its send queue read while it is still
// on the board. Status threads, the console.
std::vector<BoardClient> ReadClientBoard();
// A remote-control state as a word: "off" (SS_NORMAL), "login" (SS_USER, SS_PASS), "on"
// (SS_REMOTE). Pure.
const char* RemoteControlWord(ULONG state);
// The console key c: "N clients connected", then one line per client: address, port, the
// time of day of its connect, its login call (or "-"), escaped. Main thread.
void PrintClients(FILE* os);

// The last packets heard on the radio, for the page.
constexpr size_t kHeardPackets = 20;
constexpr size_t kHeardTextBytes = 512;  // a longer packet is shown cut there
struct HeardPacket {
  int64_t at;        // time(nullptr) when it was heard
  std::string text;  // the line up to its first CR, LF or zero
};
// Keeps the line (length bytes at most) as the newest of the last kHeardPackets, under the
// ring's own lock, held for one copy of at most kHeardTextBytes. It only tries the lock: while
// a reader holds it, the line is left out of the ring and the dispatcher goes on at once. The
// dispatcher.
void NoteHeardPacket(const char* line, size_t length);
// The packets kept, oldest first; the ring's lock is held for one copy of it. Any thread.
std::vector<HeardPacket> ReadHeardPackets();
// Empties the ring. Tests.
void ForgetHeardPackets();

// The name the status page gives the server (server_id) when there is no igate call:
// --server-id, [status] server_id; empty: the host name. Set by main before the status page
// starts; read-only after that.
extern std::string& statusServerId;

// status/status_server.cc (status/status.h holds the snapshot and the texts made from it)
// Listens for the status page on listen (ADDR:PORT, an IPv6 address in brackets) with a
// listener thread and two workers of its own: GET and HEAD of "/" (the page), "/status.json"
// and "/metrics"; 405 for other methods, 404 for other paths. A connection gets one request
// of at most 16 KB and 5 s in all, then is closed; connections beyond the two in work and
// four waiting are closed at once. Prints "Status page on http://LISTEN/" and returns TRUE;
// when it cannot bind, "Status page LISTEN: bind: REASON; the server runs on without it" goes
// to the error stream and the result is FALSE. Main thread, once, after the listeners.
BOOL StartStatusServer(const std::string& listen);
