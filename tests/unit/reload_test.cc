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
  } cases[] = {
      {[](CommandLine*) {}, {}},
      {[](CommandLine* l) { l->report = ReportMode::kSummary; }, {"console.report"}},
      {[](CommandLine* l) { l->igateFilter = "m/50"; }, {"igate.filter"}},
      {[](CommandLine* l) { l->igatePasscode = "-1"; }, {"igate.passcode"}},
      {[](CommandLine* l) { l->igateServers.push_back("b.example:14580"); }, {"igate.server"}},
      {[](CommandLine* l) { l->igateBeacon = ">new text"; }, {"igate.beacon"}},
      {[](CommandLine* l) { l->device = "/dev/ttyUSB1"; }, {"tnc.device (restart)"}},
      {[](CommandLine* l) { l->kiss = TRUE; }, {"tnc.kiss (restart)"}},
      {[](CommandLine* l) { l->baud = 1200; }, {"tnc.baud (restart)"}},
      {[](CommandLine* l) { l->port = "14580"; }, {"clients.port (restart)"}},
      {[](CommandLine* l) { l->aprsisPort = 14580; }, {"clients.aprsis_port (restart)"}},
      {[](CommandLine* l) { l->listen = {"::1"}; }, {"clients.listen (restart)"}},
      {[](CommandLine* l) { l->maxClients = 31; }, {"clients.max (restart)"}},
      {[](CommandLine* l) { l->igateCall = "N0CALL-9"; }, {"igate.call (restart)"}},
      {[](CommandLine* l) { l->statusListen = "127.0.0.1:1"; }, {"status.listen (restart)"}},
      {[](CommandLine* l) { l->timestamps = TRUE; }, {"console.timestamps"}},
      {[](CommandLine* l) { l->passDefault = "pw"; }, {"login.pass_default (restart)"}},
      {[](CommandLine* l) { l->rfBeaconIntervalMin = 60; }, {"beacon.rf_interval_min (restart)"}},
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
    EXPECT_EQ(c.names, Names(ChangedSettings(now, was)));
  }
}

}  // namespace
