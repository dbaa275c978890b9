// The Linux layer that stands in for the OS/2 services the server was written against:
// threads, semaphores, the critical section, the packet queue, sleep, beep, data files,
// console keys, sockets and the serial device. Every other file includes this header, never
// pthread, termios or socket-option headers. Any thread may call any of these unless noted.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
typedef uint32_t ULONG;
typedef uint32_t APIRET;  // 0 for success, otherwise an errno value
typedef int HFILE;        // serial device handle of this layer; never reused within a run

// A time limit in milliseconds for the waits below; kWaitForever waits without limit.
constexpr long kWaitForever = -1;

// Always-on assertion: prints the condition, the source name and the line, then aborts.
#define VASSERT(cond)                                          \
  do {                                                         \
    if (!(cond)) AssertionFailed(#cond, "Vantorel", __LINE__); \
  } while (0)
[[noreturn]] void AssertionFailed(const char* cond, const char* source, int line);

// ---- Threads (_beginthread / _endthread) ----------------------------------------------

using ThreadFunc = void (*)(void*);

// Starts fn(arg) on a new detached thread. stackBytes is the size the server asked for; the
// layer may give more (sanitizer builds need it). Returns a positive thread number, or -1
// when the thread could not be started.
int StartThread(ThreadFunc fn, unsigned stackBytes, void* arg);
// Starts fn(arg) on a new detached thread whose stack is stackBytes (bytes, as the caller
// measured its deepest call with a margin), multiplied by kSanitizerStackScale in a sanitizer
// build and never below the system's minimum: for the threads there are many of, where every
// page counts. Only the pages the thread touches are resident. Returns a positive thread
// number, or -1 when the thread could not be started.
int StartThreadWithStack(ThreadFunc fn, size_t stackBytes, void* arg);
// How much larger the stacks of StartThreadWithStack are in this build: the sanitizers' frames
// and run-time take several times the stack of a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSanitizerStackScale = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kSanitizerStackScale = 8;
#else
constexpr size_t kSanitizerStackScale = 1;
#endif
#else
constexpr size_t kSanitizerStackScale = 1;
#endif
// With on, every thread StartThreadWithStack starts afterwards fills its stack with a pattern
// first and, when it ends, writes "Thread stack: USED of SIZE bytes used" to the error stream:
// the high-water mark of its stack below the frame its function was called from, and all the
// stack there is below that frame (the thread's records and static TLS above it not counted),
// for tests and measurements. Main, before the listeners start.
void SetThreadStackReport(bool on);
// Keeps the heap to kHeapArenas arenas (mallopt M_ARENA_MAX) in place of glibc's eight per
// processor. With a thread per client, the default gives each group of a few session threads
// an arena of its own, and each arena keeps the pages its threads' greetings touched; the
// session threads allocate seldom, and the small blocks they and the relay's threads take
// come from a cache of each thread's own without the arena's lock. Main, at the start.
constexpr int kHeapArenas = 2;
void LimitHeapArenas();

// ---- Event semaphore (DosCreateEventSem, DosPostEventSem, DosResetEventSem, ...) -----

// Posted or reset, with the count of posts since the last reset. Post wakes every waiter.
class EventSemaphore {
 public:
  explicit EventSemaphore(bool posted);
  // Posts the semaphore. Returns 0, or EALREADY when it was posted already (the post is
  // still counted).
  APIRET Post();
  // Resets it and stores the posts counted since the last reset in *postCount (may be
  // null). Returns 0, or EALREADY when it was reset already.
  APIRET Reset(ULONG* postCount);
  // Waits until it is posted, at most timeoutMs (kWaitForever: no limit). Returns 0 when
  // posted, ETIMEDOUT when the time ran out.
  APIRET Wait(long timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable posted_cv_;
  bool posted_;
  ULONG post_count_;
};

// ---- Mutex semaphore (DosCreateMutexSem, DosRequestMutexSem, DosReleaseMutexSem) ----

// Re-entrant for its owner: each Request needs its own Release.
class RecursiveMutex {
 public:
  // Waits at most timeoutMs (kWaitForever: no limit). Returns 0, or ETIMEDOUT.
  APIRET Request(long timeoutMs);
  // Returns 0, or EPERM when the caller does not own it.
  APIRET Release();

 private:
  // Built on a plain mutex and a condition variable: the thread sanitizer follows these exactly.
  std::mutex mutex_;
  std::condition_variable released_;
  std::thread::id owner_;
  unsigned depth_ = 0;
};

// The calls the server makes on a mutex handle. A null handle (a mutex not created yet, as
// while the history is read at start-up) returns EINVAL and does nothing.
APIRET RequestMutex(RecursiveMutex* mutex, long timeoutMs);
APIRET ReleaseMutex(RecursiveMutex* mutex);

// ---- Process-wide critical section (DosEnterCritSec / DosExitCritSec) -----------------

// One lock that excludes session-table changes from each other and from a walk over the
// table. Not re-entrant.
void EnterCritSec();
void ExitCritSec();

// ---- Queue (DosCreateQueue, DosWriteQueue, DosReadQueue, DosCloseQueue) -----------------

// Where a queue item came from.
enum class PacketOrigin : unsigned char {
  kUnknown,     // written without saying (tests)
  kTnc2Line,    // a line of a TNC in text monitor mode
  kKissFrame,   // an AX.25 frame of a KISS TNC, decoded to text
  kClientLine,  // a line a TCP client typed
  kDatagram,    // a UDP datagram
  kNotice,      // a notice of the server itself
  kNetwork,     // a line from the APRS-IS network (the igate uplink): never gated back up
};

// One item as the reader receives it.
struct QueueItem {
  ULONG request;        // request code (QREQ_*), held as the unsigned form of a negative number
  ULONG length;         // bytes of buffer that go to the clients
  void* buffer;         // heap buffer (malloc), or null for a stop item
  bool zeroTerminated;  // the last byte of the item is the zero that ends a TNC or client line
  PacketOrigin origin = PacketOrigin::kUnknown;
  // A radio packet (kTnc2Line, kKissFrame) as the link delivered it, up to its first CR or LF,
  // before any 7-bit rule or cut at a zero byte: rawLength bytes at rawOffset in buffer (often
  // the start of what goes to the clients, when the two agree). 0 for other origins.
  ULONG rawOffset = 0;
  ULONG rawLength = 0;
  // What the sessions of the APRS-IS port get of the item when it differs from the clients'
  // line: wideLength bytes at wideOffset in buffer, CR LF included (a line with 8-bit bytes
  // that the clients get with bit 7 cleared, a datagram with its q construct). 0: they get the
  // clients' line, without its zero.
  ULONG wideOffset = 0;
  ULONG wideLength = 0;
  // The sessions of the APRS-IS port do not get the item: a duplicate, or a datagram that is
  // no packet.
  bool notForAprsIs = false;
  // A line of a verified APRS-IS session: it goes up the igate uplink too, in its wide form.
  bool toUplink = false;
  // The session that sent the line (its serial number, 0: none): the line never goes back to
  // it when that is an APRS-IS session.
  uint32_t sender = 0;
};

// First in, first out; any number of writers, one reader. A write never waits for the
// reader. Nothing is registered under the name; it is only kept for printing.
class PacketQueue {
 public:
  PacketQueue() = default;
  // Appends one item whole. Returns 0, or EPIPE once the queue is closed (nothing queued,
  // the buffer stays with the writer).
  APIRET Write(ULONG request, ULONG length, void* buffer, bool zeroTerminated = false);
  // The same for an item with every field given.
  APIRET Write(const QueueItem& item);
  // Removes the oldest item into *item, waiting while the queue is empty. Returns 0, or
  // EPIPE when the queue is closed.
  APIRET Read(QueueItem* item);
  // The number of items waiting now.
  size_t Waiting();
  // What the waiting items hold, in bytes: each one's length and kItemOverheadBytes for its
  // place in the queue and its heap block, so that empty items count too. Read without the
  // queue's lock (a writer's guard against a flood); any thread.
  size_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // Discards what is left, freeing the buffers (free), and wakes a waiting reader.
  void Close();

  static constexpr size_t kItemOverheadBytes = 64;

 private:
  static size_t Charge(const QueueItem& item) { return item.length + kItemOverheadBytes; }

  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::deque<QueueItem> items_;
  std::atomic<size_t> bytes_{0};  // Bytes(); changed under mutex_
  bool closed_ = false;
};

// ---- Time, sleep and beep (DosSleep, DosBeep) ------------------------------------------

void SleepMs(ULONG ms);
// Milliseconds of a monotonic clock, for intervals and deadlines.
int64_t MonotonicMs();
// Sounds a tone on the console where the kernel offers one; never writes to standard
// output or the error stream and never blocks the caller for the tone's duration.
void Beep(unsigned hz, unsigned ms);

// ---- Files the operator keeps (fopen of a data file) -----------------------------------

// Why OpenRegularFile gave no stream.
enum class FileRefusal {
  kNone,        // opened
  kCannotOpen,  // the open failed as fopen's would (no such file, no permission, ...)
  kNotRegular,  // a FIFO, a device, a directory, a socket: never read
  kTooBig,      // a regular file of more than the caller's limit: never read
};
// Opens the file name for reading as fopen(name, "r") does, but only when it is a regular
// file (a link to one counts) of at most maxBytes bytes. The open itself never waits: a FIFO
// without a writer or a device does not hold the caller. Returns the stream (the caller
// closes it with fclose), or null with the reason in *refusal.
FILE* OpenRegularFile(const char* name, long long maxBytes, FileRefusal* refusal);
// The process's file creation mask (umask), read without changing it; 077 when the kernel
// does not show it.
unsigned FileCreationMask();

// ---- Replacing a file whole (fopen "wb" of a file the server rewrites) ------------------

// What a replacement came to (FileReplacement::Commit).
enum class ReplaceResult {
  kReplaced,    // the target is the new file, on disk
  kNotDurable,  // the target is the new file, but its directory could not be flushed to disk:
                // a crash may still bring the old file back. failedCall() says why.
  kFailed,      // the target is untouched and the temporary file is removed
};

// A new content for the file target, written into target ".tmp" in the same directory and
// renamed over target only once it is whole and on disk, so that target always holds either
// its old content or all of the new one, even after a kill or a power cut at any moment.
// Whatever stands at the temporary name (a file left by a killed run, a link planted there)
// is removed first; the temporary file is then made afresh, never through a link, mode 0600
// (the server's user only) while it is written. Commit gives it the mode the old target had,
// or, when there was none, that of any new file (0666 less the creation mask). Writes go
// through a buffer of the object's own. The first call that fails is kept with the file it
// acted on and its errno; every later step then does nothing but clean up, and nothing of a
// replacement that failed or was abandoned stays on disk. One thread at a time per object;
// one replacement of a target at a time.
class FileReplacement {
 public:
  FileReplacement() = default;
  // Abandons the replacement unless it was committed.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Makes target ".tmp"; once per object, and target must stay valid until Commit or Abandon.
  // FALSE when it could not be made: failedCall() is "malloc", "unlink" (of what stood at the
  // name) or "open".
  BOOL Open(const char* target);
  // Appends length bytes at data to the new content (buffered; length 0 is allowed). FALSE
  // once any step failed ("write": the disk is full, say).
  BOOL Write(const void* data, size_t length);
  // Flushes the buffer, gives the file the target's mode, flushes it to disk (fsync), closes
  // it, renames it over the target and flushes the directory (fsync). A failure up to the
  // rename removes the temporary file and gives kFailed; once the rename is done, a failed
  // open or fsync of the directory gives kNotDurable. Once per object, after Open; kFailed at
  // once after a failed step or Abandon.
  ReplaceResult Commit();
  // Closes and removes the temporary file; the target stays as it is. Harmless after a
  // failure, after Commit or without Open.
  void Abandon();

  // TRUE while no step has failed.
  BOOL ok() const { return failedCall_ == nullptr; }
  // The first call that failed ("open", "write", "fsync", "rename", ...), null while all
  // went well; the file it acted on (the temporary file or the target's directory); its errno.
  const char* failedCall() const { return failedCall_; }
  const std::string& failedFile() const { return failedFile_; }
  int failedError() const { return failedError_; }

 private:
  void Fail(const char* call, const std::string& file, int error);
  void Flush();

  const char* target_ = nullptr;
  std::string tmp_;
  int fd_ = -1;
  bool made_ = false;  // the temporary file exists and is ours to remove
  bool committed_ = false;
  char* buf_ = nullptr;
  size_t used_ = 0;
  const char* failedCall_ = nullptr;
  std::string failedFile_;
  int failedError_ = 0;
};

// The calls of a replacement that make it durable. The server uses the real fsync and rename;
// a test may put its own in place to make any of them fail with the errno it likes (the
// fsync of the file comes first, then the rename, then the fsync of the directory).
struct FileReplaceCalls {
  int (*fsync)(int fd);  // 0, or -1 with errno set
  int (*rename)(const char* from, const char* to);
};
// Puts calls in place (null: the real ones). Tests only; call it while no replacement is
// committing.
void SetFileReplaceCalls(const FileReplaceCalls* calls);

// ---- Open-file limit (no OS/2 counterpart: the system gave every process room enough) ------

// Raises the soft limit of open files of the process (RLIMIT_NOFILE) to wanted, or as far as
// the hard limit allows when that is lower; never lowers it. Returns the soft limit in effect
// afterwards (LONG_MAX for no limit) with the hard limit in *hard, or -1 when the limits
// cannot be read. Main thread, at start-up and when a reload raises the client limit.
long RaiseOpenFileLimit(long wanted, long* hard);

// ---- Shutdown wake-up ------------------------------------------------------------------

// A descriptor that becomes readable, and stays so, once RaiseShutdownSignal is called, so
// that threads waiting in poll for their socket also see the server stopping at once.
int ShutdownSignalFd();
void RaiseShutdownSignal();
// Sleeps ms milliseconds, or less when the shutdown signal is raised first. TRUE when the
// whole time went by, FALSE at the shutdown signal.
BOOL SleepUnlessShutdown(ULONG ms);

// ---- Console output: its buffer, its writer thread and its time stamps --------------------

// The local time stamp a console line begins with: "YYYY-MM-DD HH:MM:SS " (20 characters).
constexpr size_t kConsoleStampLength = 20;
// Appends the n bytes at p to *out with stamp before every line begins: before p when
// *atLineStart, and after every LF that is not the last byte. *atLineStart is left telling
// whether the next byte begins a line. Pure.
void StampLines(const char* p, size_t n, const char* stamp, bool* atLineStart, std::string* out);
// n in decimal with a comma between each group of three digits: "1,203", "12", "1,000,000".
// Pure.
std::string ThousandsText(uint64_t n);

// The room of the console's buffer, in bytes (ConsoleBuffer). A flood with a line per item
// writes some 100 bytes an item, so this holds about ten thousand items' lines: a reader that
// pauses for a moment (a pipe read by a test, a journal that catches up) loses none, and one
// that stops costs the server no more than this.
constexpr size_t kConsoleBufferBytes = 1024 * 1024;
// A line not ended yet is held until its end comes, up to this many bytes; longer, it goes out
// as it is and its end follows as a piece of its own.
constexpr size_t kConsoleHeldLineBytes = 64 * 1024;
// Each piece in the buffer counts this much beside its bytes, so that empty and short lines
// are bounded too.
constexpr size_t kConsolePieceOverheadBytes = 64;

// The console's bounded buffer: what any thread writes to standard output (stream 1) and the
// error stream (stream 2), kept as whole lines in the order in which they came, with the time
// each came and whether it is stamped, until one writer takes it out. Adding never waits for
// the writer: a line that does not fit is dropped and counted, and the writer then puts
// "console: N lines not shown" (ThousandsText; "1 line" for one) on that stream where the
// lost lines would have been, before the first line that came after them or, when none came,
// once the buffer runs empty. Any thread may call any member; one lock of its own, a leaf,
// guards the state, and WriteWaiting holds a second one (the writer's) around its writes.
class ConsoleBuffer {
 public:
  // Writes the n bytes at p to stream (1 or 2); false when they could not be written (they
  // are then lost: the console has nowhere else to put them).
  using Sink = bool (*)(void* context, int stream, const char* p, size_t n);

  explicit ConsoleBuffer(size_t capacityBytes);
  ConsoleBuffer(const ConsoleBuffer&) = delete;
  ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;

  // Adds the n bytes at p written to stream, at time at (seconds of time()), to be stamped
  // when stamp. The lines up to the last LF are queued as one piece; bytes after it are held
  // until their line ends (EndPartialLines sends them on sooner). FALSE when the piece did not
  // fit in capacityBytes (with what the writer has taken and not written yet): its lines are
  // dropped and counted. Never waits for the writer.
  BOOL Add(int stream, const char* p, size_t n, BOOL stamp, int64_t at);
  // Queues the held bytes of lines not ended yet as they are.
  void EndPartialLines();
  // Waits at most timeoutMs (kWaitForever: no limit) until there is something to write.
  // TRUE when there is.
  BOOL WaitForLines(long timeoutMs);
  // Takes all that waits and writes it through sink: each piece with its stamps, and the
  // lines about lost ones, a stream's run of pieces in writes of about 64 KiB at most, the
  // room of each free again once it is written. Writers take turns (the writer's lock);
  // adders never wait for it.
  void WriteWaiting(Sink sink, void* context);
  // Waits at most timeoutMs (kWaitForever: no limit) until nothing waits to be written (what
  // comes meanwhile counts too) and no write is in progress. A line still held for its end
  // does not count (EndPartialLines first). TRUE when so.
  BOOL WaitUntilWritten(long timeoutMs);
  // Lines dropped since the buffer was made.
  uint64_t Dropped();

 private:
  // Lines lost on one stream, and the stamp of the last of them.
  struct Lost {
    uint64_t lines = 0;
    bool stamp = false;
    int64_t at = 0;
  };
  struct Piece {
    int stream;  // 1 or 2
    bool stamp;
    int64_t at;
    Lost lostBefore[2];  // lines lost on each stream just before this piece
    std::string text;
  };
  // Queues text, or drops and counts it. Holding lock_.
  bool Queue(int stream, std::string text, bool stamp, int64_t at);
  // The stamp of second at, in the writer's cache. Holding writeLock_.
  const char* StampOf(int64_t at);

  const size_t capacity_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Piece> pieces_;            // guarded by lock_
  std::string held_[2];                 // lines not ended yet, per stream; guarded by lock_
  bool heldStamp_[2] = {};              // guarded by lock_
  int64_t heldAt_[2] = {};              // guarded by lock_
  Lost pending_[2];                     // lost since the last piece queued; guarded by lock_
  size_t bytes_ = 0;                    // queued and in the writer's hand; guarded by lock_
  bool writing_ = false;                // a WriteWaiting has taken pieces; guarded by lock_
  uint64_t dropped_ = 0;                // guarded by lock_
  std::mutex writeLock_;                // one WriteWaiting at a time
  bool atLineStart_[2] = {true, true};  // guarded by writeLock_
  int64_t stampSecond_ = -1;            // guarded by writeLock_
  char stampText_[kConsoleStampLength + 8] = "";  // guarded by writeLock_
};

// Puts in place of stdout and stderr streams that write into the console's buffer
// (ConsoleBuffer, kConsoleBufferBytes); stdout stays line-buffered on a terminal and fully
// buffered otherwise, stderr unbuffered. Until StartConsoleWriter the calling thread writes
// what it wrote out itself before it goes on (the start-up lines are out before any thread
// runs); at exit the buffer is drained (DrainConsole). Main thread, once, before any other
// thread starts and before anything was written. FALSE (nothing changed) when a stream could
// not be made.
BOOL OpenConsoleStreams();
// Starts the console's writer thread: from then on a thread that writes a line only queues it,
// and never waits for the console, a terminal or the journal. TRUE when it runs; FALSE (the
// writes stay direct) before OpenConsoleStreams or when the thread could not start. Main
// thread, once, before the threads that relay start.
BOOL StartConsoleWriter();
// Stamps on the console lines or not, from the next line written on: the local time of the
// moment the line was written, "YYYY-MM-DD HH:MM:SS ". Only when standard output is not a
// terminal (a file, a pipe, a journal; a terminal's reader sees the time). Any thread.
void SetConsoleStamps(BOOL on);
// Flushes stdout and stderr and waits at most timeoutMs until the writer has written all that
// the buffer holds; from then on writes are direct again, as before StartConsoleWriter. When
// the time runs out (a reader that no longer reads), later lines are dropped instead, so that
// the process can end. TRUE when everything went out. Main thread at shutdown, at exit and
// before an assertion's abort; never the writer thread.
BOOL DrainConsole(long timeoutMs);

// ---- Console keys (_kbhit / _getch) ----------------------------------------------------

// Prepares standard input: a terminal goes to non-canonical mode without echo (restored at
// every exit); anything else is read byte by byte as keys. Call once from the main thread.
void ConsoleKeysOpen();
// TRUE when a key is waiting. Never blocks. After end of input there are no more keys.
BOOL KeyWaiting();
// Reads one key without echo (call after KeyWaiting said TRUE); -1 at end of input.
int ReadKey();
// Puts a terminal back as ConsoleKeysOpen found it. Safe to call more than once.
void ConsoleKeysRestore();

// ---- Sockets ---------------------------------------------------------------------------
// Every socket call of the server goes through these; no other file includes the socket,
// poll or gather-write headers.

// Writes text, ": ", the strerror text of errno and a newline to the error stream.
void psock_errno(const char* text);
// The last socket error (errno).
int sock_errno();
// close(2) of a socket.
int soclose(int s);
// Ignores SIGPIPE for the process (sends use MSG_NOSIGNAL as well).
void sock_init();
// Switches a socket to non-blocking mode (ioctl FIONBIO). Returns 0 or -1.
int SetNonBlocking(int s);
// Shuts s down in both directions; the owner still closes it. The result of shutdown(2).
int ShutdownSocket(int s);

// What a wait for sockets saw (WaitReadable, WaitListeners, WaitReadableAny).
enum class WaitResult { kReady, kTimedOut, kShutdown, kFailed };
// What a listener receives.
enum class ListenerKind { kStream, kDatagram };
// The step at which OpenListener failed.
enum class ListenerStep { kNone, kSocket, kBind };
// The longest queue of connection requests the system lets a listener keep (SOMAXCONN).
extern const int kSystemListenBacklog;
// Room for the text of any peer address and its zero: the longest IPv6 address text
// (INET6_ADDRSTRLEN).
constexpr size_t kAddressTextBytes = 46;
// Opens a close-on-exec, non-blocking socket of the given kind bound to port (its low 16 bits)
// on address, an IPv4 or IPv6 literal ("0.0.0.0": every local IPv4 address, "::": every IPv6
// one). An IPv6 socket takes IPv6 only (IPV6_V6ONLY), so that IPv4 has a socket of its own. A
// stream socket may bind a port that connections of an earlier run still hold while they close
// (SO_REUSEADDR), and listens with the given backlog. Returns the socket, or -1 with errno set
// and *failedAt naming the step (after a failed bind the socket is closed; an address that is
// no literal fails at kSocket with EINVAL). A host without IPv6 fails an IPv6 address at
// kSocket with EAFNOSUPPORT, or at kBind with EADDRNOTAVAIL.
int OpenListener(ListenerKind kind, const char* address, int port, int backlog,
                 ListenerStep* failedAt);
// Waits, without a time limit, until at least one of the count listening sockets has a
// connection or a datagram waiting (or an error to report), and returns early with kShutdown
// once the shutdown signal is raised. On kReady, ready[i] (count entries) tells which. A wait
// interrupted by a signal returns kTimedOut with no socket ready; kFailed: the wait itself
// failed (errno set).
WaitResult WaitListeners(const int* sockets, size_t count, bool* ready);
// As WaitListeners, for any sockets that may have bytes to read (or an end or error to
// report), at most timeoutMs (-1: no limit): kTimedOut with none ready when the time ran out.
WaitResult WaitReadableAny(const int* sockets, size_t count, bool* ready, int timeoutMs);
// Accepts the next connection on the listening socket, close-on-exec and with TCP keepalive
// (SetKeepAlive; a failure to set it is reported on the error stream and the connection is
// kept); the connection itself blocks. Returns the connected socket, or -1 with errno set
// (EWOULDBLOCK when no connection is waiting on a listener of OpenListener).
int AcceptConnection(int listener);
// Turns on TCP keepalive for the connected socket s: the first probe after 60 s without
// traffic, then one every 10 s, and after 3 unanswered probes the connection fails (its next
// receive or send reports ETIMEDOUT), so that a client whose host vanished frees its slot
// within about 90 s. Returns 0, or -1 with errno set.
int SetKeepAlive(int s);
// Opens a TCP connection to host (a name, or an IPv4 or IPv6 address) and port: looks the
// name up afresh and tries each of its addresses in turn, each for at most timeoutMs, giving
// up at once at the shutdown signal. The connection is close-on-exec, blocking, with
// keepalive (SetKeepAlive). Returns the socket, or -1 with the reason in *why (errno set
// when a connect failed).
int ConnectStream(const char* host, int port, int timeoutMs, std::string* why);
// TRUE when text is an IPv4 address ("0.0.0.0", "192.0.2.1") or an IPv6 address ("::",
// "2001:db8::1"), written without brackets. Pure.
BOOL IsAddressLiteral(const char* text);
// The bytes of the address literal text (network order) into out (16 bytes): 4 for IPv4, 16
// for IPv6 (a mapped one as written, ::ffff:a.b.c.d), 0 when it is neither. Pure.
int AddressLiteralBytes(const char* text, unsigned char* out);
// The text of the IPv6 address bytes (16, network order) into out (outSize bytes;
// kAddressTextBytes hold any): an IPv4-mapped address (::ffff:a.b.c.d) as the plain dotted
// a.b.c.d, so that an IPv4 peer reads the same whichever socket took it, any other as
// inet_ntop writes it. Empty when out is too small. Pure.
void IPv6AddressText(const unsigned char* bytes, char* out, size_t outSize);
// The peer's address text into out (outSize bytes, kAddressTextBytes for any peer): dotted for
// IPv4, IPv6AddressText for IPv6; empty when it cannot be read or the peer is neither.
void PeerAddressText(int s, char* out, size_t outSize);
// Receives one datagram into buf (at most n bytes, the rest of a longer one is lost) and the
// sender's address text (as PeerAddressText writes it) into from (fromSize bytes). Never waits:
// -1 with EWOULDBLOCK when none is waiting. Returns its length, or -1 with errno set.
long ReceiveDatagram(int s, void* buf, size_t n, char* from, size_t fromSize);
// Receives what is waiting on s, at most n bytes. Returns the count, 0 when the peer closed
// the connection, or -1 with errno set (EWOULDBLOCK on a non-blocking socket with nothing
// waiting).
long ReceiveBytes(int s, void* buf, size_t n);
// As ReceiveBytes, without taking the bytes: they are still there for the next receive, and it
// never waits (MSG_PEEK, MSG_DONTWAIT).
long PeekBytes(int s, void* buf, size_t n);
// Waits until s has bytes (or an end or error to report), at most timeoutMs (-1: no limit),
// and returns early with kShutdown once the shutdown signal is raised. kFailed: the wait
// itself failed (errno set).
WaitResult WaitReadable(int s, int timeoutMs);

// A descriptor that one thread raises to wake another's WaitSocketOrWake: an eventfd.
// Returns it, or -1 with errno set.
int NewWakeFd();
void RaiseWakeFd(int fd);
// Lowers it again after a wake-up.
void ClearWakeFd(int fd);
// What WaitSocketOrWake saw, as bits.
constexpr unsigned kWaitSocket = 1;    // s has bytes, an end or an error
constexpr unsigned kWaitWoken = 2;     // wakeFd was raised
constexpr unsigned kWaitShutdown = 4;  // the shutdown signal
constexpr unsigned kWaitWritable = 8;  // s has room for a send, an end or an error
// Waits at most timeoutMs (-1: no limit) for wakeFd, the shutdown signal or s: what want asks
// of s, kWaitSocket (bytes to read) and/or kWaitWritable (room to send); s is not watched when
// it is -1 or want is 0. Returns what it saw, 0 when the time ran out (or the wait was
// interrupted).
unsigned WaitSocketOrWake(int s, int wakeFd, int timeoutMs, unsigned want = kWaitSocket);

// Bytes that s can surely take now in one send without cutting it short: the room left in
// its send buffer, less a margin for what the kernel charges the buffer for its own
// bookkeeping. *empty tells that nothing is queued on it, so that any one piece fits. When
// the room cannot be read, SIZE_MAX: the send itself then reports what is wrong.
size_t SendRoom(int s, bool* empty);

// Bytes sent on s that its peer has not taken yet (SIOCOUTQ), or -1 when they cannot be read.
long long SocketSendQueued(int s);
// Bytes of the TCP connection s that its peer has acknowledged since the connect (TCP_INFO's
// bytes acked): whatever is written to s and has left SocketSendQueued is counted here. -1
// when they cannot be read (not a TCP socket).
long long SocketBytesDelivered(int s);
// Bounds the kernel's send buffer of s to bytes (SO_SNDBUF; the kernel doubles the figure for
// its own bookkeeping, and keeps it within its own minimum and maximum), so that what a peer
// that stops reading can hold there is bounded too. Returns 0, or -1 with errno set.
int SetSendBuffer(int s, int bytes);
// Asks for a kernel receive buffer of bytes for s (SO_RCVBUF, within the kernel's maximum),
// so that a burst of datagrams waits there rather than being dropped. Returns 0, or -1 with
// errno set.
int SetReceiveBuffer(int s, int bytes);

// The clock of the socket sends and their wait for room. The server uses the real one; a
// test may put its own in place to see every deadline a send waits for.
struct SocketClock {
  int64_t (*nowMs)();  // milliseconds of a monotonic clock
  // Waits until s can take bytes (or has an error to report), at most until deadlineMs of
  // nowMs, and with watchShutdown returns early once the shutdown signal is raised. Returns
  // kReady, kTimedOut or kShutdown.
  WaitResult (*waitWritable)(int s, int64_t deadlineMs, bool watchShutdown);
};
// Puts clock in place (null: the real clock, MonotonicMs and poll). Tests only; call it while
// no send is in progress.
void SetSocketClock(const SocketClock* clock);
// The socket clock's time now, in milliseconds.
int64_t SocketClockMs();
// Waits on the socket clock until s can take bytes, at most until deadlineMs. FALSE when
// the time ran out.
bool WaitWritable(int s, int64_t deadlineMs);

// One piece of a gather send.
struct SendPiece {
  const void* data;
  size_t length;
};
// When SendPieces gives up, and how it begins a piece.
struct SendLimits {
  int64_t deadlineMs = 0;       // give up at this time of the socket clock (0: no deadline)
  long stallMs = 0;             // give up after this long without a byte going out (0: never)
  bool wholePieces = false;     // begin a piece only when s has room for all of it (or is
                                // empty), so that a reader that stops gets whole pieces only
  bool stopAtShutdown = false;  // give up once the shutdown signal is raised
  // A lock the caller holds once around the call: released during every wait for room that
  // falls between whole pieces and taken again before the next write, so that a slow reader
  // never holds it. While a piece is begun it stays held, so nothing comes between its bytes.
  // Null: whatever the caller holds stays held throughout.
  RecursiveMutex* releaseWhileWaiting = nullptr;
};
// Sends the count pieces on s in order, each one whole, in as few gather writes as the room
// allows, going on after partial writes and waiting for room within limits (with neither
// limit, a send that would have to wait fails at once); never blocks in a send. Returns 0 when
// everything went out, or -1 with errno set: ETIMEDOUT when a limit ran out, ECANCELED at the
// shutdown signal, or the send's own error. Empty pieces are skipped. The caller holds whatever
// lock orders sends on s.
int SendPieces(int s, const SendPiece* pieces, size_t count, const SendLimits& limits);
// One gather write of the count pieces on s that never waits: s takes what its buffer has room
// for, in order, possibly cutting a piece (at most 1024 pieces are looked at). Returns the bytes
// taken, 0 when s has no room now, or -1 with errno set on the send's own error. The caller
// holds whatever lock orders sends on s.
long SendSome(int s, const SendPiece* pieces, size_t count);
