// The igate uplink to APRS-IS (uplink.cc); the gating rules are gate_rules.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/globals.h"

// Starts the uplink thread when uplinkConfig has a call: it connects to the first server that
// answers (a fresh look-up each time), logs in ("user CALL pass N vers vantorel VERSION[ filter
// F]"), gates only after "# logresp CALL verified", says "Igate: connected to SERVER (NAME),
// gating as CALL" or that the server answers unverified, sends the packets handed to it that
// GatePacket lets through, hands the network's other lines to the clients (origin kNetwork),
// sends a keepalive after settings.uplinkKeepaliveMs without sending and the beacon at each
// connect and every settings.uplinkBeaconMs, counts the link dead after settings.uplinkDeadMs
// without a byte, and reconnects after every loss ("Igate: connection to SERVER lost: REASON;
// trying again in N s") after a pause from settings.uplinkRetryMs doubling to 60 times that,
// with up to a quarter more at random, starting anew after a connection up for
// settings.uplinkStableMs. Returns the thread number, 0 when there is no uplink, -1 when it
// cannot start. Main thread, after the dispatcher.
int StartUplink();
// Hands a radio packet (origin kTnc2Line or kKissFrame) to the uplink as the link delivered it,
// to be gated, and a line of a verified APRS-IS session (toUplink, unless the duplicate check
// marked it notForAprsIs) in its wide form, to be sent as it is: its bytes are copied into the
// uplink's queue (at most 1000; the oldest goes when full, counted), or counted as dropped when
// the uplink is not verified. Other items are ignored. Never waits for the uplink. The
// dispatcher, after the clients have the item.
void OfferToUplink(const QueueItem& item);
// The uplink's lines of the statistics report: its state, server, time up, packets gated,
// every drop reason's count, lines from the network. Nothing without an uplink. Main thread.
void PrintUplinkStats(FILE* os);
// What the status page shows of the uplink.
struct UplinkStatus {
  BOOL configured = FALSE;    // there is an uplink (an igate call)
  const char* state = "off";  // "off", "connecting", "logging in", "verified", "unverified"
  BOOL up = FALSE;            // verified or unverified: logged in
  std::string server;         // HOST:PORT of the current or last server, empty before the first
  std::string name;           // that server's name from its logresp, empty before it
  long long upSeconds = 0;    // since the login answer while up, else 0
  uint64_t gated = 0;         // packets gated
  uint64_t clientLines = 0;   // lines of verified APRS-IS sessions sent up
  uint64_t connects = 0;
  uint64_t fromNetwork = 0;         // lines from the network to the clients
  std::vector<NamedCount> dropped;  // by reason, the report's words
};
// Reads the uplink's figures. Takes only the uplink's text lock, which the dispatcher never
// takes. Any thread.
UplinkStatus ReadUplinkStatus();
