// The serial device layer: handles of our own over the kernel's descriptors, termios set-up,
// reads that wait with poll, whole writes, and a close that is safe while another thread
// reads. Run by the main thread (open, set-up, command files, close), the serial receive
// thread (reads, close after read errors) and client sessions (writes).
#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace {

// One open device. fd and wakeFd stay open until the port is closed and no call uses it.
struct Port {
  int fd;
  int wakeFd;    // eventfd, made readable by SerialClose to wake a waiting read or write
  int users;     // calls inside the layer on this port right now
  bool closing;  // SerialClose was called; new calls are refused
};

// Heap objects never destroyed: a thread may still use the layer while the process ends.
std::mutex& TableMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::unordered_map<HFILE, Port*>& Table() {
  static auto* t = new std::unordered_map<HFILE, Port*>;
  return *t;
}
HFILE next_handle = 1;  // guarded by TableMutex; only ever counts up

void Destroy(Port* port) {
  close(port->fd);
  close(port->wakeFd);
  delete port;
}

// Finds an open port and counts the caller as its user, or returns null.
Port* Acquire(HFILE handle) {
  std::lock_guard<std::mutex> hold(TableMutex());
  auto it = Table().find(handle);
  if (it == Table().end() || it->second->closing) return nullptr;
  it->second->users++;
  return it->second;
}

// Ends a use; the last user of a closed port closes its descriptors.
void Release(HFILE handle, Port* port) {
  bool last = false;
  {
    std::lock_guard<std::mutex> hold(TableMutex());
    port->users--;
    if (port->closing && port->users == 0) {
      Table().erase(handle);
      last = true;
    }
  }
  if (last) Destroy(port);
}

// Holds one use of a port for the length of a call.
class PortUse {
 public:
  explicit PortUse(HFILE handle) : handle_(handle), port_(Acquire(handle)) {}
  ~PortUse() {
    if (port_ != nullptr) Release(handle_, port_);
  }
  PortUse(const PortUse&) = delete;
  PortUse& operator=(const PortUse&) = delete;
  Port* get() const { return port_; }

 private:
  HFILE handle_;
  Port* port_;
};

APIRET ErrnoResult() { return errno != 0 ? static_cast<APIRET>(errno) : EIO; }

speed_t SpeedCode(ULONG bitsPerSecond) {
  switch (bitsPerSecond) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      return B0;
  }
}

// Waits until fd has the events of want, or the port is being closed, or timeoutMs ran
// out. Returns 0 and the events of fd in *revents (0 on time-out), or EBADF when woken by
// a close, or the errno value of a failed poll.
APIRET WaitFor(const Port* port, short want, long timeoutMs, short* revents) {
  struct pollfd fds[2] = {{port->fd, want, 0}, {port->wakeFd, POLLIN, 0}};
  int rc = poll(fds, 2, timeoutMs < 0 ? -1 : static_cast<int>(timeoutMs));
  *revents = 0;
  if (rc < 0) return errno == EINTR ? 0 : ErrnoResult();
  if (fds[1].revents != 0) return EBADF;
  *revents = fds[0].revents;
  return 0;
}

}  // namespace

APIRET SerialOpen(const char* path, HFILE* handle) {
  // The descriptor stays non-blocking: every read and write waits in poll with its own time
  // limit, so a device that takes no more bytes can never hold a write beyond its deadline.
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrnoResult();
  return SerialAdopt(fd, handle);
}

APIRET SerialAdopt(int fd, HFILE* handle) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    APIRET rc = ErrnoResult();
    close(fd);
    return rc;
  }
  std::lock_guard<std::mutex> hold(TableMutex());
  HFILE h = next_handle++;
  Table()[h] = new Port{fd, wakeFd, 0, false};
  *handle = h;
  return 0;
}

APIRET SerialSetBitRate(HFILE handle, ULONG bitsPerSecond) {
  PortUse use(handle);
  if (use.get() == nullptr) return EBADF;
  speed_t speed = SpeedCode(bitsPerSecond);
  if (speed == B0) return EINVAL;
  struct termios t;
  if (tcgetattr(use.get()->fd, &t) != 0) return ErrnoResult();
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (tcsetattr(use.get()->fd, TCSANOW, &t) != 0) return ErrnoResult();
  return 0;
}

APIRET SerialSetLineControl(HFILE handle, unsigned char dataBits, unsigned char parity,
                            unsigned char stopBits, unsigned char transmitBreak) {
  PortUse use(handle);
  if (use.get() == nullptr) return EBADF;
  tcflag_t size;
  switch (dataBits) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    case 8:
      size = CS8;
      break;
    default:
      return EINVAL;
  }
  if (parity > 4 || (stopBits != 0 && stopBits != 2) || transmitBreak > 1) return EINVAL;
  int fd = use.get()->fd;
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return ErrnoResult();
  cfmakeraw(&t);  // keeps the bit rate
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= size | CLOCAL | CREAD;
  if (parity != 0) t.c_cflag |= PARENB;
  if (parity == 1 || parity == 3) t.c_cflag |= PARODD;
  if (parity >= 3) t.c_cflag |= CMSPAR;
  if (stopBits == 2) t.c_cflag |= CSTOPB;
  t.c_cc[VMIN] = 1;  // a read after poll said readable returns what is there
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return ErrnoResult();
  // No break is the line's resting state; only an asked-for break is sent.
  if (transmitBreak != 0 && ioctl(fd, TIOCSBRK) != 0) return ErrnoResult();
  return 0;
}

APIRET SerialSetModemControl(HFILE handle, unsigned char onMask, unsigned char offMask,
                             uint16_t* comError) {
  if (comError != nullptr) *comError = 0;
  PortUse use(handle);
  if (use.get() == nullptr) return EBADF;
  int on = ((onMask & 1) ? TIOCM_DTR : 0) | ((onMask & 2) ? TIOCM_RTS : 0);
  int off = ((offMask & 1) ? TIOCM_DTR : 0) | ((offMask & 2) ? TIOCM_RTS : 0);
  if (on != 0 && ioctl(use.get()->fd, TIOCMBIS, &on) != 0) return ErrnoResult();
  if (off != 0 && ioctl(use.get()->fd, TIOCMBIC, &off) != 0) return ErrnoResult();
  return 0;
}

APIRET SerialRead(HFILE handle, void* buffer, ULONG len, ULONG* got, long timeoutMs) {
  *got = 0;
  PortUse use(handle);
  if (use.get() == nullptr) return EBADF;
  if (len == 0) return 0;
  short revents;
  APIRET rc = WaitFor(use.get(), POLLIN, timeoutMs, &revents);
  if (rc != 0) return rc;
  if (revents == 0) return 0;               // time-out: no byte
  if ((revents & POLLIN) == 0) return EIO;  // hang-up or device error without data
  ssize_t n = read(use.get()->fd, buffer, len);
  if (n > 0) {
    *got = static_cast<ULONG>(n);
    return 0;
  }
  if (n == 0) return EIO;  // readable but nothing: the far end is gone
  if (errno == EINTR || errno == EAGAIN) return 0;
  return ErrnoResult();
}

APIRET SerialWrite(HFILE handle, const void* buffer, ULONG len, ULONG* written, long timeoutMs) {
  if (written != nullptr) *written = 0;
  PortUse use(handle);
  if (use.get() == nullptr) return EBADF;
  const char* p = static_cast<const char*>(buffer);
  const int64_t deadline = timeoutMs < 0 ? 0 : MonotonicMs() + timeoutMs;
  ULONG done = 0;
  while (done < len) {
    ssize_t n = write(use.get()->fd, p + done, len - done);
    if (n > 0) {
      done += static_cast<ULONG>(n);
      if (written != nullptr) *written = done;
      continue;
    }
    if (n == 0) return EIO;  // a device that takes nothing without saying why
    if (errno != EINTR && errno != EAGAIN) return ErrnoResult();
    // The output buffer is full: wait for room, within what is left of the time limit.
    long left = kWaitForever;
    if (timeoutMs >= 0) {
      left = static_cast<long>(deadline - MonotonicMs());
      if (left <= 0) return ETIMEDOUT;
    }
    short revents;
    APIRET rc = WaitFor(use.get(), POLLOUT, left, &revents);
    if (rc != 0) return rc;
    if ((revents & (POLLERR | POLLHUP)) != 0 && (revents & POLLOUT) == 0) return EIO;
  }
  return 0;
}

APIRET SerialClose(HFILE handle) {
  Port* now = nullptr;
  {
    std::lock_guard<std::mutex> hold(TableMutex());
    auto it = Table().find(handle);
    if (it == Table().end() || it->second->closing) return EBADF;
    Port* port = it->second;
    port->closing = true;
    uint64_t one = 1;
    ssize_t rc = write(port->wakeFd, &one, sizeof one);
    (void)rc;
    if (port->users == 0) {
      Table().erase(it);
      now = port;
    }
  }
  if (now != nullptr) Destroy(now);
  return 0;
}
