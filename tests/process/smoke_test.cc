// The binary starts and answers --version.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(Program, AnswersVersion) {
  FILE* p = popen(VANTOREL_BINARY " --version", "r");
  ASSERT_NE(nullptr, p);
  char buf[256] = {0};
  // Reading first keeps pclose from closing the pipe on a program still writing.
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  int status = pclose(p);
  (void)n;
  // A wait status: zero only for a normal exit with code 0.
  EXPECT_EQ(0, status);
}
