// Threads, event semaphores, re-entrant mutexes, the critical section, the packet queue,
// sleep, clock, beep and the shutdown wake-up descriptor.
#include <fcntl.h>
#include <linux/kd.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"

namespace {

// How long a failed assertion waits for the console's writer before its own line.
constexpr long kAssertionDrainMs = 2000;

}  // namespace

void AssertionFailed(const char* cond, const char* source, int line) {
  // What the console buffer holds goes out first, and the report itself then goes straight
  // out: the abort follows at once.
  DrainConsole(kAssertionDrainMs);
  fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", cond, source, line);
  fflush(stderr);
  abort();
}

// ---- Threads -------------------------------------------------------------------------

namespace {

struct ThreadStart {
  ThreadFunc fn;
  void* arg;
  bool measured;  // paint the stack first and report its high-water mark at the end
};

constexpr unsigned char kStackPaint = 0xA5;
// Left unpainted below the top of the painter's own frame: its locals, the red zone below them
// and the calls it makes.
constexpr size_t kPaintClearance = 1024;
std::atomic<bool> stackReport{false};

// The lowest address of the calling thread's stack and its size (null when unknown).
void* StackBounds(size_t* size) {
  pthread_attr_t attr;
  void* low = nullptr;
  *size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
  if (pthread_attr_getstack(&attr, &low, size) != 0) low = nullptr;
  pthread_attr_destroy(&attr);
  return low;
}

// Fills the calling thread's stack below the caller's frame with kStackPaint. Byte by byte
// through a volatile pointer, and out of the sanitizers' sight: this memory is nobody's yet.
__attribute__((noinline, no_sanitize("address", "thread"))) void PaintStack() {
  size_t size = 0;
  auto* low = static_cast<unsigned char*>(StackBounds(&size));
  auto* frame = static_cast<unsigned char*>(__builtin_frame_address(0));
  if (low == nullptr || frame < low + kPaintClearance) return;
  for (volatile unsigned char* p = low; p < frame - kPaintClearance; ++p) *p = kStackPaint;
}

// The bytes of the calling thread's stack touched since PaintStack, from entry (the frame the
// thread's function was called from) down to the lowest byte that lost the pattern. *room:
// all the stack below entry. What lies above entry (the thread's own records and its static
// TLS, which a ThreadSanitizer build makes hundreds of KiB) is no one's to use up.
__attribute__((noinline, no_sanitize("address", "thread"))) size_t StackUsed(
    const unsigned char* entry, size_t* room) {
  size_t size = 0;
  auto* low = static_cast<unsigned char*>(StackBounds(&size));
  *room = 0;
  if (low == nullptr || entry < low || entry > low + size) return 0;
  *room = static_cast<size_t>(entry - low);
  volatile unsigned char* p = low;
  while (p < entry && *p == kStackPaint) ++p;
  return static_cast<size_t>(entry - p);
}

void* ThreadTrampoline(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  if (!start.measured) {
    start.fn(start.arg);
    return nullptr;
  }
  const auto* entry = static_cast<const unsigned char*>(__builtin_frame_address(0));
  PaintStack();
  start.fn(start.arg);
  size_t room = 0;
  size_t used = StackUsed(entry, &room);
  fprintf(stderr, "Thread stack: %zu of %zu bytes used\n", used, room);
  fflush(stderr);
  return nullptr;
}

std::atomic<int> next_thread_number{1};

// Starts the thread with a stack of exactly stack bytes.
int StartDetached(ThreadFunc fn, size_t stack, void* arg, bool measured) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stack);
  auto* start = new ThreadStart{fn, arg, measured};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, ThreadTrampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    errno = rc;
    return -1;
  }
  return next_thread_number.fetch_add(1);
}

}  // namespace

int StartThread(ThreadFunc fn, unsigned stackBytes, void* arg) {
  // The OS/2 stack sizes are far too small for sanitizer builds; never go below 256 KiB.
  size_t stack = stackBytes < 256 * 1024 ? 256 * 1024 : stackBytes;
  return StartDetached(fn, stack, arg, false);
}

int StartThreadWithStack(ThreadFunc fn, size_t stackBytes, void* arg) {
  size_t stack = stackBytes * kSanitizerStackScale;
  size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);
  if (stack < least) stack = least;
  return StartDetached(fn, stack, arg, stackReport.load());
}

void SetThreadStackReport(bool on) { stackReport.store(on); }

void LimitHeapArenas() { mallopt(M_ARENA_MAX, kHeapArenas); }

// ---- Event semaphore -----------------------------------------------------------------

EventSemaphore::EventSemaphore(bool posted) : posted_(posted), post_count_(posted ? 1 : 0) {}

APIRET EventSemaphore::Post() {
  std::lock_guard<std::mutex> hold(mutex_);
  ++post_count_;
  if (posted_) return EALREADY;
  posted_ = true;
  posted_cv_.notify_all();
  return 0;
}

APIRET EventSemaphore::Reset(ULONG* postCount) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (postCount != nullptr) *postCount = post_count_;
  post_count_ = 0;
  if (!posted_) return EALREADY;
  posted_ = false;
  return 0;
}

APIRET EventSemaphore::Wait(long timeoutMs) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (timeoutMs < 0) {
    posted_cv_.wait(hold, [this] { return posted_; });
    return 0;
  }
  bool ok =
      posted_cv_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return posted_; });
  return ok ? 0 : ETIMEDOUT;
}

// ---- Mutex semaphore -----------------------------------------------------------------

APIRET RecursiveMutex::Request(long timeoutMs) {
  std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> hold(mutex_);
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return 0;
  }
  auto free = [this] { return depth_ == 0; };
  if (timeoutMs < 0) {
    released_.wait(hold, free);
  } else if (!released_.wait_for(hold, std::chrono::milliseconds(timeoutMs), free)) {
    return ETIMEDOUT;
  }
  owner_ = me;
  depth_ = 1;
  return 0;
}

APIRET RecursiveMutex::Release() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return EPERM;
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    released_.notify_one();
  }
  return 0;
}

APIRET RequestMutex(RecursiveMutex* mutex, long timeoutMs) {
  if (mutex == nullptr) return EINVAL;
  return mutex->Request(timeoutMs);
}

APIRET ReleaseMutex(RecursiveMutex* mutex) {
  if (mutex == nullptr) return EINVAL;
  return mutex->Release();
}

// ---- Critical section ----------------------------------------------------------------

namespace {
// Heap object never destroyed: threads may still use it while the process exits.
std::mutex& CritSecMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
}  // namespace

void EnterCritSec() { CritSecMutex().lock(); }
void ExitCritSec() { CritSecMutex().unlock(); }

// ---- Queue ---------------------------------------------------------------------------

APIRET PacketQueue::Write(ULONG request, ULONG length, void* buffer, bool zeroTerminated) {
  QueueItem item;
  item.request = request;
  item.length = length;
  item.buffer = buffer;
  item.zeroTerminated = zeroTerminated;
  return Write(item);
}

APIRET PacketQueue::Write(const QueueItem& item) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (closed_) return EPIPE;
  items_.push_back(item);
  bytes_.fetch_add(Charge(item), std::memory_order_relaxed);
  not_empty_.notify_one();
  return 0;
}

APIRET PacketQueue::Read(QueueItem* item) {
  std::unique_lock<std::mutex> hold(mutex_);
  not_empty_.wait(hold, [this] { return closed_ || !items_.empty(); });
  if (closed_) return EPIPE;
  *item = items_.front();
  items_.pop_front();
  bytes_.fetch_sub(Charge(*item), std::memory_order_relaxed);
  return 0;
}

size_t PacketQueue::Waiting() {
  std::lock_guard<std::mutex> hold(mutex_);
  return items_.size();
}

void PacketQueue::Close() {
  std::lock_guard<std::mutex> hold(mutex_);
  closed_ = true;
  for (QueueItem& item : items_) free(item.buffer);
  items_.clear();
  bytes_.store(0, std::memory_order_relaxed);
  not_empty_.notify_all();
}

// ---- Time, sleep and beep ------------------------------------------------------------

void SleepMs(ULONG ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Beep(unsigned hz, unsigned ms) {
  // KDMKTONE starts the tone and returns at once; it works only on a virtual console that
  // this process may use. Anywhere else (a pseudo-terminal, a service) there is no tone.
  static std::atomic<int> console{-2};
  int fd = console.load();
  if (fd == -2) {
    int opened = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    int expected = -2;
    if (!console.compare_exchange_strong(expected, opened)) {
      if (opened >= 0) close(opened);
    }
    fd = console.load();
  }
  if (fd < 0 || hz == 0) return;
  unsigned long arg = ((unsigned long)ms << 16) | (1193180 / hz);
  ioctl(fd, KDMKTONE, arg);  // fails harmlessly where the console has no speaker
}

// ---- Shutdown wake-up ----------------------------------------------------------------

namespace {
int ShutdownFd() {
  static int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}
}  // namespace

int ShutdownSignalFd() { return ShutdownFd(); }

BOOL SleepUnlessShutdown(ULONG ms) {
  int64_t end = MonotonicMs() + static_cast<int64_t>(ms);
  for (;;) {
    int64_t left = end - MonotonicMs();
    if (left <= 0) return TRUE;
    struct pollfd pfd = {ShutdownFd(), POLLIN, 0};
    int rc = poll(&pfd, 1, static_cast<int>(left));
    if (rc > 0) return FALSE;
    if (rc < 0 && errno != EINTR) {
      SleepMs(static_cast<ULONG>(left));  // cannot watch the signal: a plain sleep
      return TRUE;
    }
  }
}

void RaiseShutdownSignal() {
  uint64_t one = 1;
  // The counter never drops back to zero (nobody reads it), so the descriptor stays readable.
  ssize_t rc = write(ShutdownFd(), &one, sizeof one);
  (void)rc;
}
