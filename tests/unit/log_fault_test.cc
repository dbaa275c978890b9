// Unit test of the activity log on a full disk: the line is lost and the failure is reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/globals.h"
#include "core/log.h"

namespace {

TEST(ActivityLog, AWriteThatFailsIsReportedAndTheNextLineTriesAgain) {
  char tmpl[] = "/tmp/vantorel-unit-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  char old[4096];
  ASSERT_NE(nullptr, getcwd(old, sizeof old));
  ASSERT_EQ(0, chdir(tmpl));
  RecursiveMutex* saved = hmtxLog;
  hmtxLog = new RecursiveMutex;

  // The open succeeds; the write fails as on a full disk.
  ASSERT_EQ(0, symlink("/dev/full", "Vantorel.log"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, WriteLog("lost"));
  EXPECT_EQ("WriteLog: write Vantorel.log: No space left on device\n",
            testing::internal::GetCapturedStderr());
  ASSERT_EQ(0, unlink("Vantorel.log"));
  EXPECT_EQ(0, WriteLog("again"));

  delete hmtxLog;
  hmtxLog = saved;
  ASSERT_EQ(0, chdir(old));
  ASSERT_EQ(0, system((std::string("rm -rf ") + tmpl).c_str()));
}

}  // namespace
