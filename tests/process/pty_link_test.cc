// Process tests of a TNC on a pseudo-terminal that goes away: by its /dev/pts path it is never
// opened again (the kernel gives the number to the next terminal made, another program's), and
// the server serves its clients on without a TNC.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fixture.h"
#include "net_client.h"

namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PtyLink, DevPtsPathIsNotOpenedAgainAndClientsAreKept) {
  for (bool kiss : {false, true}) {
    SCOPED_TRACE(kiss ? "KISS" : "TNC2");
    ServerOptions options;
    if (kiss) options.flags = {"--kiss"};
    options.env = {"VANTOREL_TEST_LINK_RETRY_MS=100"};
    options.files["init.tnc"] = "MONITOR ON\n";
    ServerProcess server(options);
    ASSERT_TRUE(server.Start()) << server.Err();
    ASSERT_EQ(0u, server.devicePath().rfind("/dev/pts/", 0)) << server.devicePath();
    int client = Join(server.port(), 1);
    ASSERT_GE(client, 0);
    std::string atTnc;
    EXPECT_TRUE(ReadUntil(server.tnc(), "MONITOR ON\r", &atTnc, 5000));

    server.HangUpTnc();
    // Another program makes a terminal at once: it mostly gets the number just freed.
    int other = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, grantpt(other));
    ASSERT_EQ(0, unlockpt(other));
    const std::string said = "TNC link " + server.devicePath() +
                             ": a pseudo-terminal is not opened again after it went away; the "
                             "server runs on without a TNC until restarted\n";
    ASSERT_TRUE(server.WaitErr(said, 10000)) << server.Err();
    SendAll(client, "meanwhile\r");
    EXPECT_EQ(Relayed("meanwhile"), Receive(client, Relayed("meanwhile")));
    // Many retry periods: the server never opens the other program's terminal.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    char byte;
    EXPECT_EQ(-1, read(other, &byte, 1)) << "the server wrote to " << ptsname(other);
    close(client);
    EXPECT_EQ(0, server.Stop());
    EXPECT_EQ(-1, read(other, &byte, 1)) << "the server wrote to " << ptsname(other);
    close(other);
    EXPECT_EQ(1u, Count(server.Err(), said)) << server.Err();
    EXPECT_EQ(std::string::npos, server.Out().find("TNC link back")) << server.Out();
  }
}

}  // namespace
