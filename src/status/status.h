// The status page's pieces inside status/: the snapshot of the server's figures that every
// answer is made from, and the texts made from it. Pure except TakeStatusSnapshot; the status
// threads, the unit tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/globals.h"
#include "status/client_board.h"
#include "uplink/uplink.h"

// One client as the page shows it.
struct StatusClient {
  std::string addr;      // the peer's address
  int port = 0;          // the listener's port it came to
  long long since = 0;   // seconds since it connected
  std::string username;  // the call of its APRS-IS login; empty without one
  std::string appName;   // the first word of the login's software, then the rest
  std::string appVersion;
  bool verified = false;  // its APRS-IS login was verified
  std::string filter;     // its filter's text, empty without one
  std::string remote;     // "off", "login" or "on" (RemoteControlWord)
  uint64_t pktsRx = 0;    // lines it sent that were queued for the relay
  uint64_t pktsTx = 0;    // items the relay sent it whole
  uint64_t bytesTx = 0;   // their bytes
  long long obufQ = 0;    // bytes in its socket's send queue; -1 when unknown
};

// Everything one answer shows, read at one moment.
struct StatusSnapshot {
  std::string serverId;  // --server-id, else the igate call, else the host name
  std::string version;   // VANTOREL_VERSION
  long long now = 0;     // time(nullptr)
  long long started = 0;
  long long uptime = 0;  // seconds
  // totals; clientsMax is the limit served (the session table's size), clientsMaxAsked the one
  // asked for (--max-clients, [clients] max), which the open-file limit may have lowered
  long long clients = 0, clientsMax = 0, clientsMaxAsked = 0, clientsPeak = 0;
  uint64_t connects = 0, pktsRx = 0, pktsTx = 0, bytesRx = 0, bytesTx = 0;
  uint64_t packetsIn[kPacketOrigins] = {};  // by PacketOrigin
  // Client lines and datagrams of senders not in accept_from.
  uint64_t linesRefused = 0, datagramsRefused = 0;
  // link
  std::string linkKind;  // "tnc2", "kiss_serial", "kiss_tcp"
  std::string linkDevice;
  bool linkUp = false;
  long long linkSince = 0;       // seconds since its state last changed; 0 when never
  long long linkStateSince = 0;  // time(nullptr) when its state last changed; 0 when never
  std::string linkLastError;     // the reason of its last loss or failed try; empty before any
  long long linkNextTryIn = -1;  // seconds (rounded up) to the next try to open it; -1: none
  uint64_t linkChars = 0, linkLines = 0;
  long long linkLastRxAge = -1;  // seconds since bytes last came; -1 before the first
  uint64_t linkReopened = 0;
  std::vector<NamedCount> linkDropped;
  std::vector<NamedCount> linkSkipped;  // KISS frames that are no packets (KissSkipCounts)
  // history
  long long historyEntries = 0;
  long long historyLastSave = 0;  // time(nullptr) of the last whole save, 0 none
  long long historySavedEntries = 0;
  // the APRS-IS port's duplicate check and the lines of its sessions not relayed
  uint64_t dupesDropped = 0, uniquesOut = 0;
  std::vector<NamedCount> aprsIsDropped;
  // igate; the seconds (rounded up) to its next connect, -1 when none waits
  UplinkStatus igate;
  long long igateNextTryIn = -1;
  // the packets in and out per minute over the last hour, oldest first, and the minute's
  // length in seconds (settings.summaryPeriodMs)
  TrafficChart chart = {};
  double chartMinuteSeconds = 60;
  RfStatus rf;
  // clients and packets
  std::vector<StatusClient> clientList;
  std::vector<HeardPacket> packets;  // oldest first
  // The stations heard on the radio, newest first, with their distance (km) and bearing
  // (degrees) from the station's own position when both are known (else -1).
  struct Station {
    HeardStation heard;
    double distanceKm = -1;
    double bearing = -1;
  };
  std::vector<Station> stations;
  bool hasOwnPosition = false;
  double ownLatitude = 0, ownLongitude = 0;
};

// Reads the figures of the running server: relaxed atomics, the client board and the ring of
// packets heard, the uplink's text lock; never a lock of the relay. Status threads.
StatusSnapshot TakeStatusSnapshot();
// status.json: the snapshot as one JSON object (keys as documented in vantorel(8)); every
// text escaped by the JSON library, bytes that are no UTF-8 replaced. Pure.
std::string ComposeStatusJson(const StatusSnapshot& s);
// The metrics in the Prometheus text format 0.0.4, each family with its HELP and TYPE. Pure.
std::string ComposeMetrics(const StatusSnapshot& s);
// A reason or origin as a label value: lower case, every run of other characters as one "_",
// none at the ends ("not UI" gives "not_ui"). Pure.
std::string SnakeCaseWord(const std::string& text);
// The page at "/": one self-contained HTML document that fetches status.json itself.
extern const char kStatusPageHtml[];

// status_server.cc
// Listens for the status page on listen (ADDR:PORT, an IPv6 address in brackets) with a
// listener thread and two workers of its own: GET and HEAD of "/" (the page), "/status.json"
// and "/metrics"; 405 for other methods, 404 for other paths. A connection gets one request,
// then is closed: its line and headers of at most 16 KB must come whole within 5 s of the
// connect (settings.statusRequestMs) while the listener reads them, and only a whole request
// goes to a worker; its answer goes out within 5 s. One address may have 4 connections open
// (one more is closed at once) and 1 in a worker. Prints "Status page on http://LISTEN/" and
// returns TRUE; when it cannot bind, "Status page LISTEN: bind: REASON; the server runs on
// without it" goes to the error stream and the result is FALSE. Main thread, once, after the
// listeners.
BOOL StartStatusServer(const std::string& listen);
// A reload's new address for the status page (ADDR:PORT; empty: none): the new one is bound,
// the listener thread takes it and closes the old one before this returns, and the console
// says "Status page on http://LISTEN/ (was http://OLD/)" ("Status page on http://OLD/ closed"
// for none). Another address of the same port is bound once the old socket is closed. When it
// cannot be bound, "Status page LISTEN: bind: REASON; it stays on http://OLD/" goes to the
// error stream and the old address serves on. With no page yet it starts one
// (StartStatusServer). TRUE when the page is where listen asks. Main thread, at a reload.
BOOL MoveStatusServer(const std::string& listen);
// Ends the status workers once the request each has in hand is done (at the stop flag its
// reads and writes end at once) and waits for them up to timeoutMs, so that no worker is still
// in the HTTP library when the process ends; closes the connections that waited. Nothing
// without a status page. Main thread, in the shutdown, after the stop flag.
void StopStatusServer(long timeoutMs);
