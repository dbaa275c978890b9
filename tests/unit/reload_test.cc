// The settings a reload compares: which keys differ between two readings, and which of them
// a reload puts in force.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "core/globals.h"

namespace {

// The changes as "key" for a live one and "key (restart)" for one that waits.
std::vector<std::string> Names(const std::vector<SettingChange>& changes) {
  std::vector<std::string> names;
  for (const SettingChange& c : changes) {
    names.push_back(std::string(c.name) + (c.live ? "" : " (restart)"));
  }
  return names;
}

TEST(Reload, ChangedSettingsNamesEachKeyThatDiffersAndWhetherItIsLive) {
  struct Case {
    void (*change)(CommandLine* line);
    std::vector<std::string> names;
    // The other way round, from the changed line back, when it is not the same.
    std::vector<std::string> back = {"same"};
  } cases[] = {
      {[](CommandLine*) {}, {}},
      {[](CommandLine* l) { l->report = ReportMode::kSummary; }, {"console.report"}},
      {[](CommandLine* l) { l->igateFilter = "m/50"; }, {"igate.filter"}},
      {[](CommandLine* l) { l->igatePasscode = "-1"; }, {"igate.passcode"}},
      {[](CommandLine* l) { l->igateServers.push_back("b.example:14580"); }, {"igate.server"}},
      {[](CommandLine* l) { l->igateBeacon = ">new text"; }, {"igate.beacon"}},
      {[](CommandLine* l) { l->maxPerAddress = 8; }, {"clients.max_per_address"}},
      {[](CommandLine* l) { l->igateCall = "N0CALL-9"; }, {"igate.call"}},
      {[](CommandLine* l) { l->rfBeacon = "!4237.14N/07120.83W&"; }, {"beacon.rf_text"}},
      {[](CommandLine* l) { l->rfBeaconPath = ""; }, {"beacon.rf_path"}},
      {[](CommandLine* l) { l->rfBeaconIntervalMin = 60; }, {"beacon.rf_interval_min"}},
      {[](CommandLine* l) { l->statusListen = "127.0.0.1:1"; }, {"status.listen"}},
      // The client limit goes up while the server runs, and down at a restart.
      {[](CommandLine* l) { l->maxClients = 31; }, {"clients.max"}, {"clients.max (restart)"}},
      {[](CommandLine* l) { l->maxClients = 29; }, {"clients.max (restart)"}, {"clients.max"}},
      // The igate turned off (and on, the other way): every key of its login waits.
      {[](CommandLine* l) {
         l->igateCall.clear();
         l->igatePasscode.clear();
         l->igateServers.clear();
       },
       {"igate.call (restart)", "igate.passcode (restart)", "igate.server (restart)"}},
      {[](CommandLine* l) { l->device = "/dev/ttyUSB1"; }, {"tnc.device (restart)"}},
      {[](CommandLine* l) { l->kiss = TRUE; }, {"tnc.kiss (restart)"}},
      {[](CommandLine* l) { l->baud = 1200; }, {"tnc.baud (restart)"}},
      {[](CommandLine* l) { l->port = "14580"; }, {"clients.port (restart)"}},
      {[](CommandLine* l) { l->aprsisPort = 14580; }, {"clients.aprsis_port (restart)"}},
      {[](CommandLine* l) { l->listen = {"::1"}; }, {"clients.listen (restart)"}},
      {[](CommandLine* l) { l->igateTransmit = TRUE; }, {"igate.transmit (restart)"}},
      {[](CommandLine* l) { l->txPath = ""; }, {"igate.tx_path (restart)"}},
      {[](CommandLine* l) { l->serverId = "other"; }, {"status.server_id (restart)"}},
      {[](CommandLine* l) { l->timestamps = TRUE; }, {"console.timestamps"}},
      {[](CommandLine* l) { l->passDefault = "pw"; }, {"login.pass_default (restart)"}},
      // Several at once come in the file's order, whatever order they were made in.
      {[](CommandLine* l) {
         l->report = ReportMode::kNone;
         l->device = "tcp:127.0.0.1:8001";
         l->igateFilter = "r/1/2/3";
       },
       {"tnc.device (restart)", "igate.filter", "console.report"}},
  };
  CommandLine was;
  was.igateCall = "N0CALL-10";
  was.igatePasscode = "13023";
  was.igateServers = {"a.example:14580"};
  for (const Case& c : cases) {
    CommandLine now = was;
    c.change(&now);
    EXPECT_EQ(c.names, Names(ChangedSettings(was, now)));
    // The comparison goes both ways.
    const std::vector<std::string>& back =
        c.back == std::vector<std::string>{"same"} ? c.names : c.back;
    EXPECT_EQ(back, Names(ChangedSettings(now, was)));
  }
}

// A key that is live for other changes says why this one waits; the keys that always wait, and
// the live changes, say nothing.
TEST(Reload, AChangeThatWaitsWhereItsKeyIsLiveOtherwiseSaysWhy) {
  CommandLine was;
  was.igateCall = "N0CALL-10";
  was.igatePasscode = "13023";
  CommandLine now = was;
  now.maxClients = 10;
  now.igateCall.clear();
  now.igatePasscode.clear();
  now.device = "/dev/ttyUSB1";
  std::vector<SettingChange> changes = ChangedSettings(was, now);
  ASSERT_EQ(4u, changes.size());
  EXPECT_EQ(nullptr, changes[0].why);  // tnc.device
  EXPECT_STREQ("a client limit is lowered by a restart only; the clients connected stay",
               changes[1].why);
  EXPECT_STREQ("an igate is turned on or off by a restart only", changes[2].why);
  EXPECT_STREQ("an igate is turned on or off by a restart only", changes[3].why);
  for (const SettingChange& c : ChangedSettings(now, was)) {
    if (c.live) {
      EXPECT_EQ(nullptr, c.why) << c.name;
    }
  }
}

}  // namespace
