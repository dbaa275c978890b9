// The Linux layer that stands in for the OS/2 services the server was written against:
// threads, semaphores, the critical section, the packet queue, sleep, beep, console keys,
// sockets and the serial device. Every other file includes this header, never pthread,
// termios or socket-option headers. Any thread may call any of these unless noted.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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

// One item as the reader receives it.
struct QueueItem {
  ULONG request;        // request code (QREQ_*), held as the unsigned form of a negative number
  ULONG length;         // bytes of buffer that go to the clients
  void* buffer;         // heap buffer (malloc), or null for a stop item
  bool zeroTerminated;  // the last byte of the item is the zero that ends a TNC or client line
};

// First in, first out; any number of writers, one reader. A write never waits for the
// reader. Nothing is registered under the name; it is only kept for printing.
class PacketQueue {
 public:
  PacketQueue() = default;
  // Appends one item whole. Returns 0, or EPIPE once the queue is closed (nothing queued,
  // the buffer stays with the writer).
  APIRET Write(ULONG request, ULONG length, void* buffer, bool zeroTerminated = false);
  // Removes the oldest item into *item, waiting while the queue is empty. Returns 0, or
  // EPIPE when the queue is closed.
  APIRET Read(QueueItem* item);
  // Like Read, but moves up to max waiting items (at least one) into out, oldest first.
  APIRET ReadSome(std::vector<QueueItem>* out, size_t max);
  // The number of items waiting now.
  size_t Waiting();
  // Discards what is left, freeing the buffers (free), and wakes a waiting reader.
  void Close();

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::deque<QueueItem> items_;
  bool closed_ = false;
};

// ---- Time, sleep and beep (DosSleep, DosBeep) ------------------------------------------

void SleepMs(ULONG ms);
// Milliseconds of a monotonic clock, for intervals and deadlines.
int64_t MonotonicMs();
// Sounds a tone on the console where the kernel offers one; never writes to standard
// output or the error stream and never blocks the caller for the tone's duration.
void Beep(unsigned hz, unsigned ms);

// ---- Shutdown wake-up ------------------------------------------------------------------

// A descriptor that becomes readable, and stays so, once RaiseShutdownSignal is called, so
// that threads waiting in poll for their socket also see the server stopping at once.
int ShutdownSignalFd();
void RaiseShutdownSignal();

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

// Writes text, ": ", the strerror text of errno and a newline to the error stream.
void psock_errno(const char* text);
// The last socket error (errno).
int sock_errno();
// close(2) of a socket.
int soclose(int s);
// The OS/2 would-block code and its Linux equivalent.
constexpr int SOCEWOULDBLOCK = EWOULDBLOCK;
// Ignores SIGPIPE for the process (sends use MSG_NOSIGNAL as well).
void sock_init();
// Switches a socket to non-blocking mode (ioctl FIONBIO). Returns 0 or -1.
int SetNonBlocking(int s);
// Sends all n bytes on a non-blocking socket, waiting for room until deadlineMs of
// MonotonicMs (or at most stallMs without progress when deadlineMs is 0). Returns n, or -1
// with errno set (EWOULDBLOCK or ETIMEDOUT when the time ran out) and *sent the bytes that
// did go out.
long SendWhole(int s, const void* p, size_t n, int64_t deadlineMs, size_t* sent);
