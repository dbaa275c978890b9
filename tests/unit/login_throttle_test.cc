// The pauses after refused passwords and the count of refusals per address over the window.
#include <gtest/gtest.h>

#include <string>

#include "core/globals.h"
#include "net/net.h"

namespace {

TEST(LoginThrottle, PauseDoublesFromTheSecondRefusalUpToThirtyUnits) {
  const struct {
    int earlier;
    int64_t pauseMs;
  } cases[] = {{0, 0},     {1, 1000},  {2, 2000},  {3, 4000},   {4, 8000},
               {5, 16000}, {6, 30000}, {7, 30000}, {40, 30000}, {-1, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.pauseMs, RefusalPauseMs(c.earlier, 1000)) << c.earlier;
  EXPECT_EQ(0, RefusalPauseMs(3, 0));
}

TEST(LoginThrottle, RefusalsCountPerAddressWithinTheWindow) {
  ForgetRefusals();
  const long window = 600000;
  NoteRefusal("192.0.2.1", 1000, window);
  NoteRefusal("192.0.2.1", 2000, window);
  NoteRefusal("192.0.2.2", 2000, window);
  EXPECT_EQ(2, RecentRefusals("192.0.2.1", 3000, window));
  EXPECT_EQ(1, RecentRefusals("192.0.2.2", 3000, window));
  EXPECT_EQ(0, RecentRefusals("192.0.2.3", 3000, window));
  EXPECT_EQ(1, RecentRefusals("192.0.2.1", 1000 + window, window));  // the first has gone
  EXPECT_EQ(0, RecentRefusals("192.0.2.1", 2000 + window, window));
  // Many refusals keep the count at its cap, which is past the longest pause.
  for (int i = 0; i < 100; ++i) NoteRefusal("192.0.2.9", 5000 + i, window);
  int kept = RecentRefusals("192.0.2.9", 6000, window);
  EXPECT_GE(kept, 7);
  EXPECT_EQ(30000, RefusalPauseMs(kept, 1000));
}

// Refusals from more addresses than the table keeps push out the address refused longest ago,
// never one refused recently.
TEST(LoginThrottle, ManyAddressesPushOutTheOldestOnly) {
  ForgetRefusals();
  const long window = 600000;
  NoteRefusal("oldest", 1, window);
  for (int i = 0; i < 5000; ++i) {
    std::string address = "a";
    address += std::to_string(i);
    NoteRefusal(address.c_str(), 10 + i, window);
  }
  EXPECT_EQ(0, RecentRefusals("oldest", 6000, window));
  EXPECT_EQ(1, RecentRefusals("a4999", 6000, window));
  ForgetRefusals();
}

}  // namespace
