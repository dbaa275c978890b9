// Process tests of a quiet channel with the report modes summary and none: the watchdog says
// once that the TNC went quiet and once that its traffic came back, without the statistics,
// and the missing optional files are named once at start, not at every connect or the stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fixture.h"
#include "net_client.h"

namespace {

// A watchdog period of 10 console ticks, about a second.
const char kShortWatchdog[] = "VANTOREL_TEST_WATCHDOG_TICKS=10";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(QuietChannel, SaidOnceWhenItStartsAndOnceWhenTrafficReturns) {
  for (const char* mode : {"summary", "none"}) {
    SCOPED_TRACE(mode);
    ServerOptions options;
    options.flags = {"--report", mode};
    options.env = {kShortWatchdog};
    ServerProcess server(options);
    ASSERT_TRUE(server.Start()) << server.Err();
    EXPECT_NE(std::string::npos,
              server.Out().find("Optional files not found or not readable: welcome.txt, "
                                "init.tnc, restore.tnc (the server runs without them)\n"))
        << server.Out();
    ASSERT_TRUE(server.WaitErr("No TNC activity for 1 s\n", 10000)) << server.Err();
    // Two clients connect while the channel is quiet: the missing welcome file is not said.
    int first = Join(server.port(), 1);
    ASSERT_GE(first, 0);
    int second = Join(server.port(), 2);
    ASSERT_GE(second, 0);
    // At least three more watchdog periods of silence, which would each have repeated the
    // line in the mode each.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));

    SendAll(server.tnc(), "QUIET>APRS:>back on the air\r");
    EXPECT_EQ(Relayed("QUIET>APRS:>back on the air"),
              Receive(second, Relayed("QUIET>APRS:>back on the air")));
    ASSERT_TRUE(server.WaitErr("TNC traffic again\n", 10000)) << server.Err();
    close(first);
    close(second);
    EXPECT_EQ(0, server.Stop());

    std::string err = server.Err();
    std::string spell = err.substr(0, err.find("TNC traffic again\n"));
    EXPECT_EQ(1u, Count(spell, "No TNC activity for 1 s\n")) << err;
    EXPECT_EQ(std::string::npos, err.find("No serial port activity.")) << err;
    EXPECT_EQ(std::string::npos, err.find("Can't open")) << err;
    EXPECT_EQ(std::string::npos, server.Out().find("Total characters")) << server.Out();
  }
}

// With the files there, nothing is said of them; over TCP the command files are not named.
TEST(QuietChannel, OnlyMissingOptionalFilesAreNamed) {
  ServerOptions options;
  options.flags = {"--report", "summary"};
  options.files["welcome.txt"] = "Welcome\n";
  options.files["restore.tnc"] = "KISS OFF\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_NE(std::string::npos,
            server.Out().find("Optional files not found or not readable: init.tnc (the server "
                              "runs without them)\n"))
      << server.Out();
  EXPECT_EQ(0, server.Stop());
  EXPECT_EQ(std::string::npos, server.Err().find("Can't open")) << server.Err();
}

}  // namespace
