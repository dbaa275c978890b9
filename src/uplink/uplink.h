// The igate uplink to APRS-IS (uplink.cc); the gating rules are gate_rules.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "aprs/aprs.h"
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
// with up to a quarter more at random, starting anew after a verified connection up for
// settings.uplinkStableMs (a minute). Returns the thread number, 0 when there is no uplink, -1 when
// it cannot start. Main thread, after the dispatcher.
int StartUplink();
// Sends up the uplink, in the order of the count items: each radio packet (origin kTnc2Line or
// kKissFrame), as the link delivered it, that GatePacket lets through (the verdict counted),
// and each line of a verified APRS-IS session (toUplink, unless the duplicate check marked it
// notForAprsIs) in its wide form as it is; counted as dropped when the uplink is not verified.
// Other items are ignored. The lines go straight to the socket, in one send that never waits,
// when nothing waits before them and the socket has room; what it does not take is copied into
// the uplink's queue behind what waits (at most 1000 lines; the oldest goes when full,
// counted), which the uplink thread sends in order. Takes the uplink's queue lock once, for the
// send or the copies. The dispatcher, before the clients get the items.
void OfferToUplink(const QueueItem* items, size_t count);
// The uplink's lines of the statistics report: its state, server, time up, packets gated,
// every drop reason's count, lines from the network. Nothing without an uplink. Main thread.
void PrintUplinkStats(FILE* os);
// A reload's new login settings and beacon for the uplink, taken under its settings lock: when
// the call, the passcode, the servers or the filter differ, a connected uplink ends its
// connection and logs in again at once with them ("Igate: the login settings changed: logging
// in again"), and one between two tries uses them at its next; a connection logs in, gates and
// beacons with the call it logged in with. A changed beacon goes out at once and then on its
// interval (empty: none). call is never empty: a reload neither starts nor ends the uplink.
// Main thread, at a reload.
void ChangeUplinkSettings(const std::string& call, const std::string& passcode,
                          const std::vector<std::string>& servers, const std::string& filter,
                          const std::string& beacon);
// The igate's call in force (empty: there is no uplink), copied under the uplink's settings
// lock. Any thread.
std::string UplinkCall();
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
  uint64_t heldBackMs = 0;          // time it did not read its server, the relay being behind
  std::vector<NamedCount> dropped;  // by reason, the report's words
  long long stateSince = 0;         // time(nullptr) when the state last changed, 0 before
  std::string lastError;            // why the last connection ended, the last connect failed or
                                    // the login was unverified; empty before any
  long long nextTryInMs = -1;       // milliseconds to the next connect; -1 when none waits
};
// Reads the uplink's figures. Takes only the uplink's text lock, which the dispatcher never
// takes. Any thread.
UplinkStatus ReadUplinkStatus();

// uplink/rf_transmit.cc: the way back to the radio (a two-way igate).
// Starts the transmitter when uplinkConfig.transmit and there is an igate call. With a KISS
// link: a thread of its own sends the packets that the rules (RfGate: messages from the network
// to stations heard on RF, courtesy positions, within the transmit limit) let through to the TNC
// as KISS data frames (SendPacketToTnc), and the beacon on RF (uplinkConfig.rfBeacon, first after
// settings.rfBeaconFirstMs, then every rfBeaconIntervalMs); it says "Igate: transmitting on RF
// as CALL, ...". With a TNC2 link nothing can be sent: one line on the error stream and the log
// says so. Returns the thread number, 0 when nothing transmits, -1 when it cannot start. Main
// thread, after StartUplink.
int StartRfTransmit();
// A reload's igate call and beacon on RF for the transmitter, taken under its lock: the rules
// build the third-party packets and the beacon with the new call from the next packet on; the
// beacon (text, empty: none; path; interval in ms) takes the new text and path at its next
// send, a new interval counts from the last beacon sent, and a beacon where there was none goes
// first settings.rfBeaconFirstMs after the reload. Nothing while the transmitter is off. Main
// thread, at a reload.
void ChangeRfTransmitSettings(const std::string& call, const std::string& beacon,
                              const std::string& beaconPath, long beaconIntervalMs);
// TRUE while the transmitter runs. Any thread.
BOOL RfTransmitting();
// The dispatcher's offer of an item with its packet (decoded from text, what the APRS-IS port
// gets of it): a radio packet notes its station as heard on RF; a line from the network or of
// a verified APRS-IS session (toUplink) is judged by the rules and, when it goes, queued for
// the transmitter (at most 16 wait; more are counted as failed). Takes the transmitter's own
// lock for the rules, never waits for the TNC. Nothing while the transmitter is off.
void OfferToRf(const QueueItem& item, const char* text, const AprsPacket& packet);
// What the status page and the report show of the transmitter.
struct RfStatus {
  BOOL transmitting = FALSE;
  size_t heardOnRf = 0;  // stations heard on RF in the last 30 minutes
  uint64_t sent = 0;     // packets the TNC took (beacons included)
  uint64_t beacons = 0;
  uint64_t failed = 0;              // not taken by the TNC, or the queue was full
  std::vector<NamedCount> dropped;  // lines not sent, by the rule's reason (the limit too)
};
RfStatus ReadRfStatus();
// The report's lines of the transmitter; nothing while it is off. Main thread.
void PrintRfStats(FILE* os);
