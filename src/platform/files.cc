// Files the operator keeps beside the server, opened so that a file of the wrong kind can
// neither hold nor swamp the caller, the creation mask that new files get, a file replaced
// whole through a temporary beside it, and the limit of open files. Any thread.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// Where the kernel shows this process's creation mask without changing it.
constexpr char kStatusFile[] = "/proc/self/status";
// The mask assumed when it cannot be read: new files for the server's user only.
constexpr unsigned kPrivateMask = 077;

}  // namespace

FILE* OpenRegularFile(const char* name, long long maxBytes, FileRefusal* refusal) {
  *refusal = FileRefusal::kCannotOpen;
  // O_NONBLOCK: opening a FIFO without a writer, or a device, does not wait.
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > maxBytes) {
    *refusal = S_ISREG(st.st_mode) ? FileRefusal::kTooBig : FileRefusal::kNotRegular;
    close(fd);
    return nullptr;
  }
  // Reads of a regular file never wait for a writer; the flag is cleared all the same, so
  // that the stream behaves as one of fopen.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  *refusal = FileRefusal::kNone;
  return f;
}

unsigned FileCreationMask() {
  // umask(2) can only read the mask by setting it, which would race with the threads that
  // create files; the kernel's status file shows it as it is.
  FILE* f = fopen(kStatusFile, "re");
  if (f == nullptr) return kPrivateMask;
  unsigned mask = kPrivateMask;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned value;
    if (sscanf(line, "Umask: %o", &value) == 1) {
      mask = value & 0777;
      break;
    }
  }
  fclose(f);
  return mask;
}

namespace {

// The temporary file of a replacement is readable by the server's user only until the rename;
// a target made afresh gets the mode of any new file (less the creation mask).
constexpr mode_t kTemporaryMode = 0600;
constexpr mode_t kNewFileMode = 0666;
// The write buffer of a replacement.
constexpr size_t kReplaceBufferBytes = 1 << 16;

const FileReplaceCalls kRealReplaceCalls = {fsync, rename};
std::atomic<const FileReplaceCalls*> replace_calls{&kRealReplaceCalls};

// The mode of the target after a replacement: the old file's, or what a file made afresh
// gets.
mode_t TargetMode(const char* target) {
  struct stat old;
  if (stat(target, &old) == 0) return old.st_mode & 07777;
  return kNewFileMode & ~static_cast<mode_t>(FileCreationMask());
}

// The directory that holds name, for the fsync that makes the rename durable.
std::string DirectoryOf(const char* name) {
  const char* slash = strrchr(name, '/');
  if (slash == nullptr) return ".";
  if (slash == name) return "/";
  return std::string(name, static_cast<size_t>(slash - name));
}

}  // namespace

void SetFileReplaceCalls(const FileReplaceCalls* calls) {
  replace_calls.store(calls != nullptr ? calls : &kRealReplaceCalls);
}

FileReplacement::~FileReplacement() { Abandon(); }

BOOL FileReplacement::Open(const char* target) {
  VASSERT(target_ == nullptr);  // one replacement per object
  target_ = target;
  tmp_ = std::string(target) + ".tmp";
  buf_ = static_cast<char*>(malloc(kReplaceBufferBytes));
  if (buf_ == nullptr) {
    Fail("malloc", tmp_, ENOMEM);
    return FALSE;
  }
  // Made afresh and never through a link, so that the replacement writes nothing but its own
  // file; whatever stands at the name already is removed first.
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  fd_ = open(tmp_.c_str(), kCreate, kTemporaryMode);
  if (fd_ < 0 && errno == EEXIST) {
    if (unlink(tmp_.c_str()) != 0) {
      Fail("unlink", tmp_, errno);
      return FALSE;
    }
    fd_ = open(tmp_.c_str(), kCreate, kTemporaryMode);
  }
  if (fd_ < 0) {
    Fail("open", tmp_, errno);
    return FALSE;
  }
  made_ = true;
  return TRUE;
}

BOOL FileReplacement::Write(const void* data, size_t length) {
  if (!ok()) return FALSE;
  VASSERT(fd_ >= 0);  // opened and not yet committed
  const char* p = static_cast<const char*>(data);
  while (ok() && length > 0) {
    if (used_ == kReplaceBufferBytes) Flush();
    size_t take = kReplaceBufferBytes - used_;
    if (take > length) take = length;
    memcpy(buf_ + used_, p, take);
    used_ += take;
    p += take;
    length -= take;
  }
  return ok();
}

void FileReplacement::Flush() {
  size_t done = 0;
  while (ok() && done < used_) {
    ssize_t rc = write(fd_, buf_ + done, used_ - done);
    if (rc > 0) {
      done += static_cast<size_t>(rc);
    } else if (rc < 0 && errno == EINTR) {
      continue;
    } else {
      Fail("write", tmp_, rc < 0 ? errno : ENOSPC);
    }
  }
  used_ = 0;
}

ReplaceResult FileReplacement::Commit() {
  VASSERT(target_ != nullptr && !committed_);  // one Commit, after Open
  committed_ = true;
  if (!ok() || fd_ < 0) {  // a failed step, or abandoned
    Abandon();
    return ReplaceResult::kFailed;
  }
  const FileReplaceCalls* calls = replace_calls.load();
  Flush();
  // The final mode before the fsync, so that the fsync puts it on disk with the content.
  if (ok() && fchmod(fd_, TargetMode(target_)) != 0) Fail("fchmod", tmp_, errno);
  if (ok() && calls->fsync(fd_) != 0) Fail("fsync", tmp_, errno);
  if (close(fd_) != 0) Fail("close", tmp_, errno);
  fd_ = -1;
  if (ok() && calls->rename(tmp_.c_str(), target_) != 0) Fail("rename", tmp_, errno);
  if (!ok()) {
    Abandon();
    return ReplaceResult::kFailed;
  }
  // The temporary name is gone: nothing is left to remove, whatever comes now.
  made_ = false;
  Abandon();
  // The rename is on disk only once the directory is.
  std::string dir = DirectoryOf(target_);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    Fail("open", dir, errno);
    return ReplaceResult::kNotDurable;
  }
  if (calls->fsync(dfd) != 0) Fail("fsync", dir, errno);
  close(dfd);
  return ok() ? ReplaceResult::kReplaced : ReplaceResult::kNotDurable;
}

void FileReplacement::Abandon() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (made_) {
    unlink(tmp_.c_str());
    made_ = false;
  }
  free(buf_);
  buf_ = nullptr;
  used_ = 0;
}

void FileReplacement::Fail(const char* call, const std::string& file, int error) {
  if (!ok()) return;
  failedCall_ = call;
  failedFile_ = file;
  failedError_ = error;
}

namespace {

long LimitValue(rlim_t v) {
  return v == RLIM_INFINITY || v > static_cast<rlim_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(v);
}

}  // namespace

long RaiseOpenFileLimit(long wanted, long* hard) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  *hard = LimitValue(lim.rlim_max);
  long soft = LimitValue(lim.rlim_cur);
  if (soft >= wanted) return soft;
  rlim_t raised = static_cast<rlim_t>(wanted < *hard ? wanted : *hard);
  if (raised <= lim.rlim_cur) return soft;
  lim.rlim_cur = raised;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return soft;
  return LimitValue(raised);
}
