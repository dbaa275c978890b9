// Nothing a test starts outlives it: when a test process is killed, the servers and helpers it
// started (through SpawnGuarded) end with it. Each case runs this test binary again as a
// stand-in test process that starts something and is then killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

extern char** environ;

namespace {

// In the stand-in's environment: the case it plays.
constexpr char kStandInVariable[] = "VANTOREL_TEST_STAND_IN";
// The stand-in's line on its standard output, then the pid that must end with it and the
// directory to remove afterwards ("-" for none).
constexpr char kStartedText[] = "stand-in started: ";
constexpr int kStepTimeoutMs = 30000;
// How long a killed program may take to go: the kernel kills it at once, a sanitizer build's
// exit may take a moment.
constexpr int kEndTimeoutMs = 20000;

// True once process pid has ended: there is no such process, or only a zombie that its new
// parent has not reaped yet (PID 1 of a container may never reap it).
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return true;
  char state = line[paren + 2];
  return state == 'Z' || state == 'X';
}

// The stand-in's part: starts what the case names, says what must end with it and waits to be
// killed. Returns only when the start failed (with a test failure).
void PlayStandIn(const std::string& what) {
  std::unique_ptr<ServerProcess> server;
  pid_t pid = -1;
  std::string dir = "-";
  if (what == "ScriptAndItsChild") {
    // A shell started as a group, and a program that the shell starts.
    int out[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    SpawnSetup setup;
    setup.out = out[1];
    setup.group = true;
    std::string failure;
    pid_t shell = SpawnGuarded({"sh", "-c", "sleep 600 & echo \"$!\"; wait"}, setup, &failure);
    close(out[1]);
    ASSERT_GT(shell, 0) << failure;
    std::string said;
    ASSERT_TRUE(ReadUntil(out[0], "\n", &said, kStepTimeoutMs)) << said;
    pid = atoi(said.c_str());
  } else {
    ServerOptions options;
    if (what == "ServerBehindALauncher") options.launcher = {"prlimit", "--nofile=512", "--"};
    server = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server->Start()) << server->Err();
    pid = server->pid();
    dir = server->dir();
  }
  ASSERT_GT(pid, 0);
  printf("%s%d %s\n", kStartedText, static_cast<int>(pid), dir.c_str());
  fflush(stdout);
  for (;;) pause();
}

class ParentDeath : public testing::TestWithParam<std::string> {};

TEST_P(ParentDeath, WhatAKilledTestProcessStartedEndsWithIt) {
  if (const char* role = getenv(kStandInVariable)) {
    PlayStandIn(role);
    return;
  }
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kStandInVariable) + "=" + GetParam());
  int out[2];
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  SpawnSetup setup;
  setup.out = out[1];
  setup.env = &env;
  std::string failure;
  pid_t standIn = SpawnGuarded(
      {self, std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, setup,
      &failure);
  close(out[1]);
  ASSERT_GT(standIn, 0) << failure;

  std::string said;
  bool started = ReadUntil(out[0], kStartedText, &said, kStepTimeoutMs);
  std::string line = started ? said.substr(said.find(kStartedText)) : "";
  started = started && (line.find('\n') != std::string::npos ||
                        ReadUntil(out[0], "\n", &line, kStepTimeoutMs));
  close(out[0]);
  ASSERT_TRUE(started) << "the stand-in did not start its " << GetParam() << "; its output:\n"
                       << said;
  std::istringstream fields(line.substr(strlen(kStartedText)));
  pid_t pid = -1;
  std::string dir;
  fields >> pid >> dir;
  ASSERT_GT(pid, 0) << line;
  ASSERT_FALSE(Gone(pid)) << "the " << GetParam() << " ended before the stand-in was killed";

  kill(standIn, SIGKILL);
  int status = 0;
  waitpid(standIn, &status, 0);
  bool ended = WaitFor([&] { return Gone(pid); }, kEndTimeoutMs);
  EXPECT_TRUE(ended) << "the " << GetParam() << " (pid " << pid
                     << ") runs on after the test process that started it was killed";
  if (!ended) kill(pid, SIGKILL);
  std::error_code ignored;
  if (dir != "-") std::filesystem::remove_all(dir, ignored);
}

INSTANTIATE_TEST_SUITE_P(Fixture, ParentDeath,
                         testing::Values("Server", "ServerBehindALauncher", "ScriptAndItsChild"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
