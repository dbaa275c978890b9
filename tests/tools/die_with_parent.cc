// die_with_parent: starts a program for the process tests so that it cannot outlive the test
// process that started it, however that process ends (a crash, a time-out's SIGKILL).
//
//   die_with_parent [--group] [--private-network] PARENT_PID PROGRAM [ARG...]
//
// PARENT_PID is the pid of the process that starts this one. The kernel sends this process
// SIGKILL when that parent ends; should the parent have ended before that was set up, this
// process ends at once. PROGRAM (looked up in PATH) then takes this process's place by exec:
// its pid is the one the parent started, and the parent-death signal stays with it through
// further launchers that exec (prlimit, env).
//
// --private-network: the program runs in a network namespace of its own, with its loopback
//   interface up, so that it may bind any port, however busy that port is on the machine.
// --group: for a program that starts programs of its own (a script). This process leads a new
//   process group, starts the program in it and stays as its parent: when the test process
//   ends it kills the whole group; otherwise it ends when the program ends, with the program's
//   exit status or by the program's signal. A signal sent to the group reaches the program; this
//   process ignores it and waits on.
//
// Exit status 125 when a step of its own fails (the namespace, the fork), 127 when PROGRAM
// cannot be started; a message on the error stream names the call and the cause.
#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kOwnStepFailed = 125;
constexpr int kCannotStart = 127;
// With --group, the signal the kernel sends this process when the parent ends: one that
// nobody sends to the group.
constexpr int kGroupParentDeathSignal = SIGUSR2;

[[noreturn]] void Fail(int status, const char* call, const char* object) {
  fprintf(stderr, "die_with_parent: %s %s: %s\n", call, object, strerror(errno));
  _exit(status);
}

// A network namespace of this process's own with the loopback interface up.
void EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) Fail(kOwnStepFailed, "unshare", "CLONE_NEWNET");
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) Fail(kOwnStepFailed, "socket", "AF_INET");
  struct ifreq lo;
  memset(&lo, 0, sizeof lo);
  strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &lo) != 0) Fail(kOwnStepFailed, "SIOCGIFFLAGS", "lo");
  lo.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &lo) != 0) Fail(kOwnStepFailed, "SIOCSIFFLAGS", "lo");
  close(s);
}

// Sets the parent-death signal, then ends this process if the parent is gone already (it may
// have ended before the signal was set, and then no signal comes).
void DieWithParent(pid_t parent, int signal) {
  if (prctl(PR_SET_PDEATHSIG, signal) != 0) Fail(kOwnStepFailed, "prctl", "PR_SET_PDEATHSIG");
  if (getppid() != parent) raise(SIGKILL);
}

[[noreturn]] void Exec(char** argv) {
  execvp(argv[0], argv);
  Fail(kCannotStart, "exec", argv[0]);
}

void KillGroup(int) { kill(0, SIGKILL); }
void Ignore(int) {}

// --group: leads a process group, runs the program in it and mirrors how it ends.
[[noreturn]] void RunGroup(pid_t parent, char** argv) {
  setpgid(0, 0);
  // Caught rather than ignored: the program starts with the default actions (exec resets
  // caught signals, but ignored ones would stay ignored in the program).
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = Ignore;
  const int waitedOut[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  for (int sig : waitedOut) sigaction(sig, &action, nullptr);
  action.sa_handler = KillGroup;
  sigaction(kGroupParentDeathSignal, &action, nullptr);
  DieWithParent(parent, kGroupParentDeathSignal);

  pid_t child = fork();
  if (child < 0) Fail(kOwnStepFailed, "fork", argv[0]);
  if (child == 0) Exec(argv);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) Fail(kOwnStepFailed, "waitpid", argv[0]);
  }
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  int sig = WTERMSIG(status);
  signal(sig, SIG_DFL);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  sigprocmask(SIG_UNBLOCK, &just, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  bool group = false;
  bool privateNetwork = false;
  int at = 1;
  for (; at < argc && strncmp(argv[at], "--", 2) == 0; ++at) {
    if (strcmp(argv[at], "--group") == 0) {
      group = true;
    } else if (strcmp(argv[at], "--private-network") == 0) {
      privateNetwork = true;
    } else {
      break;
    }
  }
  char* end = nullptr;
  long parent = at < argc ? strtol(argv[at], &end, 10) : 0;
  if (at + 1 >= argc || end == argv[at] || *end != '\0' || parent <= 1) {
    fprintf(stderr,
            "usage: die_with_parent [--group] [--private-network] PARENT_PID PROGRAM [ARG...]\n");
    return 2;
  }
  char** program = argv + at + 1;
  if (privateNetwork) EnterPrivateNetwork();
  if (group) RunGroup(static_cast<pid_t>(parent), program);
  DieWithParent(static_cast<pid_t>(parent), SIGKILL);
  Exec(program);
}
