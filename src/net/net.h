// The client network: the session table and client output, the listeners, the client
// sessions, remote control and its login, the UDP listener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "aprs/aprs.h"
#include "core/globals.h"
#include "filter/filter.h"

// net/session_table.cc
// Open files a server with a table of clients slots needs: a socket for every session thread
// (the slots and kGreetingThreads) and kOpenFilesBesideClients. Pure.
long OpenFilesNeeded(int clients);
// The most clients (1 to kMaxClientsLimit) that openFiles descriptors serve, as
// OpenFilesNeeded counts them; 1 when they serve none. Pure.
int ClientsServable(long openFiles);
// Puts the capacity slots of table (at least count; 0: count) in the free state and makes count
// (1 to kMaxClientsLimit; the unit tests' tables are kSessionSlots) the table's size
// (SessionSlots): the slots beyond it wait for GrowSessionSlots. Main thread at start-up,
// before any listener starts.
void CreateSessionSlots(SessionSlot* table, int count = kSessionSlots, int capacity = 0);
// Raises the table's size (SessionSlots) to count, at most to the capacity of
// CreateSessionSlots; never lowers it, so no client in a slot is dropped. The listeners and the
// walk take the new size from their next loop over the table on. Returns the size now. Waits for
// NotSending, then works in the critical section. Main thread, at a reload.
int GrowSessionSlots(int count);
// Enters the connected socket s in the lowest free slot, with the APRS-IS mark aprsIs and the
// mark of the APRS-IS port aprsIsPort (which implies aprsIs) and the session's serial number
// (its lines carry it as QueueItem::sender; 0: none) and, for a session of the APRS-IS port,
// its filter (the slot owns it from then on: whoever frees the slot deletes it), and counts
// it in ConnectedClients. Returns
// TRUE, or FALSE (nothing changed) when all SessionSlots slots are taken: the sessions of both
// ports share them. The table is not searched for s first. Waits for NotSending, then changes the
// table in the critical section. Session threads.
BOOL AddSession(int s, BOOL aprsIs = FALSE, BOOL aprsIsPort = FALSE, uint32_t serial = 0,
                SessionFilter* filter = nullptr);
// Frees the first slot that holds s (none when no slot does) and lowers ConnectedClients by
// one, never below 0. Always TRUE. Waits for NotSending, then works in the critical section.
BOOL DeleteSession(int s);
// At shutdown: shuts down and closes every socket in the table, frees the slots and sets
// SessionsClosed; ConnectedClients is left as it is. Waits for NotSending, then works in the
// critical section. Main thread.
void CloseAllSessions();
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
// What the walk keeps for a session of the APRS-IS port: its filter (empty: every line), its
// message routes (what reaches it whatever its filter) and its login call. Made by the session
// thread at the login; from AddSession on its slot owns it and deletes it when the slot is
// freed (DeleteSession, FreeSessionSlot, CloseAllSessions). The walk alone touches the routes.
struct SessionFilter {
  Filter filter;
  MessageRoutes routes;
  char ownCall[32] = {};
};
// Puts *fresh in place of the filter in the slot of s, in the critical section, so that no walk
// is halfway through it; *fresh gets the old one. FALSE (nothing changed) when s has no slot
// with a filter. Session threads.
BOOL SwapSessionFilter(int s, Filter* fresh);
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
// one deadline, 100 ms after the walk began (its WalkBudget). A client whose send does not finish
// in time is closed as a client that does not read (CloseNonReader); one whose send fails
// otherwise is reported ("SendToAllClients()"), shut down (its session closes it) and its slot
// freed. Either still counts in the report lines. Then one report line "Sent %4d bytes to %3d
// clients" per item with report kEach (they are flushed once the queue is empty), and the walk
// counted for the summary (CountWalkItems) in every mode. A session that logged in the APRS-IS way
// gets an item marked zeroTerminated without its last byte. A session of the APRS-IS port gets an
// item's wide form where it has one (wideLength), else what an APRS-IS session gets; every notice
// (origin kNotice) as a comment line, "# " and its text without szJAVAMSG and szServerID; and
// not the items marked notForAprsIs, nor those it sent itself (sender, its slot's serial); a
// client that gets none of the items is passed by. With decoded (the items' packets as
// DecodeAprs read what the APRS-IS port gets of them; notices without a header) a session of
// the APRS-IS port with a filter gets the packets that pass it (Filter::Matches, with
// positions) or that its message routes take (MessageRoutes::Takes), and its own lines are
// noted in its routes (NoteSentFrom). The pieces are built once
// per walk for each kind of client in the table, into buffers kept from walk to walk. A table
// with more than 64 clients present is walked by the dispatcher and walk helpers together (one
// more for every 64 clients, at most 15 and one less than the processors, started on the first
// such walk): each
// takes every (helpers + 1)-th slot, and the walk ends when all of them have; a client's items
// still go in order, and the report lines count the clients of all. What a client got whole is
// added to its slot (pktsTx, bytesTx), and once per walk to PacketsOut and BytesOut. count 0
// does nothing. Resets
// NotSending for the walk and holds the critical section through it; takes each client's send lock
// (SendLockFor) around its sends. Dispatcher only.
void SendItemsToAllClients(const QueueItem* items, size_t count,
                           const AprsPacket* decoded = nullptr,
                           const PositionTable* positions = nullptr);
// Sends the text s (without its zero) to session whole, waiting at most 5000 ms in all for
// room. Returns the bytes sent, or -1 (errno kept) with nothing else done. Takes the socket's
// send lock (SendLockFor) for the writes only, never while it waits for room. Any session thread.
int SendSessionStr(int session, const char* s);
// Sends the text file szName to session: reads its first 64 KB (65536 bytes) into memory under
// hmtxSendFile (requested for 5000 ms) and releases it before a byte is sent; a longer file is
// cut there, and a line that the cut splits is not sent (WarnLargeWelcomeFile warns at
// start-up). The lines (NextWelcomeLine) go with no pause between them, up to 16 in a gather
// write as the client's room allows, each line whole: a client that stops reading has whole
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

// net/nonreader_watch.cc
// A client that does not read is closed once the oldest byte it has not taken has waited
// longer than settings.nonReaderMs, or once the kernel holds more than settings.nonReaderBytes
// for it (its send buffer is sized from that figure, SetSendBuffer, so the kernel's part is
// bounded). Bytes in the client's own receive buffer count as taken: the server cannot see
// them.
// What the watch keeps of one client's output: marks of the stream sent to it, oldest first,
// each saying that every byte before end (counted from the connect) was handed to the kernel by
// timeMs. While the client has taken fewer than end bytes, the oldest byte it has not taken
// has waited since timeMs at least.
struct OutputAge {
  static constexpr int kMarks = 8;
  struct Mark {
    int64_t timeMs;
    uint64_t end;
  };
  Mark marks[kMarks];
  int count = 0;           // marks in use
  bool checked = false;    // DoesNotRead has seen bytes held since they were last all taken
  uint64_t delivered = 0;  // what the peer had taken at that check
};
// Brings age up to date with what the kernel says at nowMs (milliseconds of a monotonic clock):
// delivered, the bytes the peer has taken since the connect, and held, the bytes still held
// for it. Marks the peer has passed are dropped; a new one is taken when none is left, or when
// the newest is spacingMs old or more and bytes were sent after it (at most kMarks). Returns how
// long the oldest byte held has waited at least, in milliseconds: 0 when nothing is held (the
// marks are cleared then). Never more than the true wait; less by about one spacingMs and the
// time between two calls (two spacings after all kMarks were in use). Pure.
int64_t OutputWaitedMs(OutputAge* age, int64_t nowMs, uint64_t delivered, uint64_t held,
                       int64_t spacingMs);
// TRUE when the client whose output age follows does not read, by what the kernel says at
// nowMs (delivered and held as for OutputWaitedMs, held above 0): its oldest byte held has
// waited longer than maxWaitMs (marks maxWaitMs / kMarks apart), or more than maxHeld bytes are
// held and it has taken less than maxHeld / 8 since the previous call (a client that is draining
// a burst, a large history at its connect for one, is not closed for its bytes). Updates age.
// Pure.
bool DoesNotRead(OutputAge* age, int64_t nowMs, uint64_t delivered, uint64_t held, uint64_t maxHeld,
                 int64_t maxWaitMs);
// Clears the watch of slot i (0 to SessionSlots - 1) for a session that enters it. Holding the
// critical section.
void ResetOutputWatch(int i);
// Closes the client in slot i as one that does not read: "ADDRESS does not read; closed" on
// standard output, the socket shut down (what the kernel holds still goes, whole items, and
// the end after them, to a peer that takes it), the slot freed (FreeSessionSlot; its session sees
// the end, closes the socket and leaves in the normal way, its disconnect notice included). Nothing
// for a free slot. Holding the critical section: the walk (a send that did not finish in time)
// and CloseNonReaders.
void CloseNonReader(int i);
// The console loop's check, called on every tick (nowMs: MonotonicMs); it works once a second
// (a tenth of settings.nonReaderMs when that is shorter, 20 ms at least): in the critical
// section, for every client in the table, reads what the kernel holds for it
// (SocketSendQueued; nothing held clears its watch) and, when it holds some, what the peer
// has taken (SocketBytesDelivered), and closes the client (CloseNonReader) when DoesNotRead
// says so with settings.nonReaderBytes and settings.nonReaderMs. A client with nothing held
// costs one ioctl per check. Main thread.
void CloseNonReaders(int64_t nowMs);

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
// The TCP listener thread: binds ServerPort with SO_REUSEADDR on the listen addresses
// (OpenListenerSockets; says "Server listening on port N" and ListenAddressesText), listens
// with the system's longest backlog, waits on all its sockets and starts a TCPSessionThread
// for every accepted connection, at once. While SessionSlots + kGreetingThreads session
// threads run (38 with the 30 slots of the default: the slots and the greetings of clients
// that find them taken; the sessions of both ports count once logged in), or while the limit of
// SetMaxPerAddress of sessions from its address run (both ports count, those waiting for their
// login too), a new connection gets "Max users exceeded, disconnecting"
// if its socket takes it at once and is closed without a thread, with one line on the error
// stream and the log a second at most (for both listeners together). Sets ShutDownServer when
// it cannot start (ReportListenerFailure). At the shutdown signal it closes its sockets and
// says "Ending TCP server thread" on the error stream. p is not used.
void TCPServerThread(void* p);
// The listener of the APRS-IS port: the same as TCPServerThread on AprsIsPort (the same
// addresses, the same limit per address), with an AprsIsSessionThread for every connection,
// and "# Max users exceeded, disconnecting" for one turned away at once. Its sessions wait for
// their login apart from the session threads, 30 at once at most (a further one is turned away
// at once), and join the shared limit of session threads with their login
// (EnterSessionThreads). When it
// cannot bind, "APRS-IS port N: bind: REASON; the server runs on without it" goes to the error
// stream ("APRS-IS port N on ADDRESS: ..." when the failure is named) and the thread ends; the
// stop flag is never touched. p is not used.
void AprsIsServerThread(void* p);
// Starts AprsIsServerThread on port (1..65535) and waits up to 1000 ms for it to have bound
// the port or failed. TRUE when it listens. Main thread, once, after the main listeners.
BOOL StartAprsIsListener(int port);
// A session of the APRS-IS port whose login was taken moves from the sessions waiting for their
// login to the session threads: TRUE; FALSE, with nothing changed, when all SessionSlots +
// kGreetingThreads are taken (the session is then turned away as when the table is full).
// Session threads.
BOOL EnterSessionThreads();
// Counts an ending session thread out, as its last step: of those waiting for their login
// (waitingForLogin TRUE: the APRS-IS port before EnterSessionThreads) or of the session threads.
void LeaveSessionThreads(BOOL waitingForLogin);
// Counts an ending session of address (the listener's text of its peer) out of the sessions per
// address, once per session. Session threads.
void CountAddressOut(const char* address);
// Sets the most sessions from one address at once, both ports together (0 or less: no limit);
// sessions beyond a lowered limit stay, and the next one waits until they are below it. Main
// thread, at the start and at a reload.
void SetMaxPerAddress(int sessions);

// What a listener hands the session thread it starts; the thread takes it over and deletes it.
struct AcceptedConnection {
  int socket;                    // the accepted socket
  char peer[kAddressTextBytes];  // its peer's address text (PeerAddressText), counted in the
                                 // sessions of that address until CountAddressOut
};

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
  // A session of the APRS-IS port: its lines are relayed by the rules of an APRS-IS server.
  BOOL aprsIsPort;
  BOOL verified;                 // its login's passcode is the call's
  char loginCall[32];            // the call it logged in as
  uint32_t serial;               // its number among the sessions since start (QueueItem::sender)
  BOOL dropSaid;                 // it was told once that a line of it was not relayed
  uint64_t linesQueued;          // its lines queued for the relay (the client board's pktsRx)
  BOOL refuseLines;              // its address is not in accept_from (SenderAccepted): its
                                 // lines are dropped and counted (LinesRefused), not relayed
  BOOL refusalSaid;              // the console was told once that its lines are dropped
  SessionFilter* sessionFilter;  // a session of the APRS-IS port: its filter and message
                                 // routes, made at the login; its slot's from AddSession on
                                 // (inTable), and no more this thread's to touch
  BOOL addressCounted;           // it is counted in the sessions of its address (until
                                 // CountAddressOut as it ends)
  BOOL waitingForLogin;          // a session of the APRS-IS port before its login is taken:
                                 // counted among those waiting, not among the session threads
};
// Line collection of a session: a fresh 1024-byte heap buffer per line (null until
// HandleClientBytes takes it at the line's first byte) and the count of characters stored in
// it (the CR included, at most 1021).
struct LineCollector {
  char* buf;
  int BytesRead;
  bool keepHighBits = false;  // bytes are stored as received (a session of the APRS-IS port);
                              // else with bit 7 cleared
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
// Masks the byte to 7 bits (unless lc->keepHighBits), stores it while fewer than 1021
// characters are stored, and tells what it did. lc->buf must hold 1024 bytes. Pure; the
// session thread.
LineEvent CollectByte(LineCollector* lc, unsigned char raw);
// Sends text to the session's client; a failed send marks the session as ending, and nothing
// more is sent to it. The session thread.
void SendToSession(ClientSession* cs, const char* text);
// Handles n bytes received from the client: collects them into lines (lc), queues each line
// completed in SS_NORMAL as a QREQ_CLIENT item (its buffer goes with it; lc->buf is null
// until the next byte, which takes a new one: lc->buf may be null on entry),
// except the "#" lines of an APRS-IS session and every line that reads as an APRS-IS login
// (a line of a session of the APRS-IS port goes by RelayAprsIsLine instead)
// (FindAprsIsLogin): that one is the session's login, answered, while only empty lines,
// comment lines and control bytes came before it, else dropped with the console line
// "ADDRESS sent a login line late; dropped"; it is never queued. Hands the other states' lines
// and Ctrl-R and Ctrl-Q to remote control. The lines queued are counted in cs->linesQueued and
// on the client board (one BoardClientCountLines for the call). Returns FALSE at a Ctrl-D or
// once the session is ending (the bytes after it are not handled; lc->buf stays the caller's),
// else TRUE. The session thread.
BOOL HandleClientBytes(ClientSession* cs, LineCollector* lc, const unsigned char* bytes, size_t n);
// A line (L characters at line, 8-bit bytes kept, no line end) of a session of the APRS-IS
// port, in SS_NORMAL: relayed when QConstructClientLine passes it, as a QREQ_CLIENT item of
// the line with its q construct (bit 7 cleared, CR LF and a zero, for the clients; every byte
// as received, CR LF, as its wide form for the APRS-IS port and the uplink), marked with the
// session's serial as its sender and to go up the uplink, and counted in cs->linesQueued. Else
// it is counted by its reason (AprsIsLinesDropped), and the first time in the session the
// client gets a comment line: "# unverified login: lines are not accepted", or "# line
// dropped: REASON". The session thread.
void RelayAprsIsLine(ClientSession* cs, const char* line, int L);
// The lines of APRS-IS port sessions not relayed, by reason (QVerdictName's words), for the
// status page and the report. Any thread.
std::vector<NamedCount> AprsIsDropCounts();
// The session thread of one accepted client; p is the listener's AcceptedConnection, which
// the thread deletes. Its last steps count it out of the sessions of its address and of the
// session threads (LeaveSessionThreads).
void TCPSessionThread(void* p);
// The session thread of one client of the APRS-IS port (p as for TCPSessionThread): an
// APRS-IS session from its first byte. It sends "# vantorel VERSION" at once; the first line
// that holds more than control bytes must be a login (ParseAprsIsLogin, after control bytes
// only) within settings.aprsIsLoginMs of the connect, else the client gets a "#" line that
// says why and is closed (a console line says so; the line is never shown or logged). A login
// with a fault (LoginFault) is refused the same way: "# Login refused: ..." (LoginRefusalText)
// and the console line "ADDRESS login refused: REASON; closed". Then, in this order: the
// logresp ("verified" when the passcode is the call's, "server" aprsIsServerId), the move from
// the sessions waiting for their login to the session threads (EnterSessionThreads; when all
// are taken, "# Max users exceeded, disconnecting" and the end), the history replay, the
// welcome file as "#" lines, and the entry into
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
// nothing meanwhile), one check of an address at a time (TakeCheckTurn: parallel sessions from
// one address wait for each other's pauses), and a client that goes while its session waits
// ends the session at once; the fifth refusal of a session ends it after its answer. A line for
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
// Waits until no other password check of address is in flight, then takes the turn (TRUE).
// While it waits, giveUp is asked every pollMs milliseconds; when it says so the wait ends
// with FALSE and no turn taken. Each turn taken is ended with EndCheckTurn. Session threads.
BOOL TakeCheckTurn(const char* address, const std::function<bool()>& giveUp, long pollMs);
void EndCheckTurn(const char* address);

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
