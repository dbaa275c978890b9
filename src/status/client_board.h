// What the status page and the console show of the clients and of the packets heard
// (client_board.cc): written by the session threads and the dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "aprs/aprs.h"
#include "core/globals.h"

// What the page and the console key c show of one client, written by its session thread.
struct BoardClient {
  int socket;           // the client's socket: its key on the board
  char addr[64];        // the peer's address as the session has it
  int port;             // the listener's port it came to (ServerPort or AprsIsPort)
  int64_t connectedAt;  // time(nullptr) at its connect
  BOOL entered;         // in the session table (only those are shown)
  char username[32];    // the call of its APRS-IS login; empty without one
  char software[64];    // the login's software name and version; empty without one
  BOOL verified;        // its login was verified (the APRS-IS port only)
  char filter[512];     // its filter's text as the client gave it; empty without one
  ULONG remote;         // its remote-control state, SS_NORMAL to SS_REMOTE
  uint64_t pktsRx;      // lines of it queued for the relay
  long long obufQ;      // ReadClientBoard: bytes in its send queue (SocketSendQueued)
};
// The session threads keep the board: a client is put on it at its connect, marked when it
// enters the table, given its login call, software and whether the login was verified, its
// remote-control state (a state
// only, never a name or a typed line), and taken off before its socket is closed. Each call
// takes the board's own lock for a copy; the walk and the dispatcher never take it.
void BoardClientConnect(int socket, const char* addr, BOOL aprsIsPort);
void BoardClientEntered(int socket);
void BoardClientLogin(int socket, const char* call, const char* software, BOOL verified);
void BoardClientRemote(int socket, ULONG state);
void BoardClientFilter(int socket, const char* text, size_t n);
void BoardClientLeave(int socket);
// Adds n lines of the client that its session queued for the relay (pktsRx). The session
// thread, at most once per chunk of bytes it read.
void BoardClientCountLines(int socket, uint64_t n);
// The clients in the table, in connect order, each with its send queue read while it is still
// on the board. Status threads, the console.
std::vector<BoardClient> ReadClientBoard();
// A remote-control state as a word: "off" (SS_NORMAL), "login" (SS_USER, SS_PASS), "on"
// (SS_REMOTE). Pure.
const char* RemoteControlWord(ULONG state);
// The console key c: "N clients connected", then one line per client: address, port, the
// time of day of its connect, its login call (or "-"), escaped. Main thread.
void PrintClients(FILE* os);

// The last packets heard on the radio, for the page.
constexpr size_t kHeardPackets = 20;
constexpr size_t kHeardTextBytes = 512;  // a longer packet is shown cut there
struct HeardPacket {
  int64_t at;        // time(nullptr) when it was heard
  std::string text;  // the line up to its first CR, LF or zero
};
// Keeps the line (length bytes at most) as the newest of the last kHeardPackets, under the
// ring's own lock, held for one copy of at most kHeardTextBytes. It only tries the lock: while
// a reader holds it, the line is left out of the ring and the dispatcher goes on at once. The
// dispatcher.
void NoteHeardPacket(const char* line, size_t length);
// The packets kept, oldest first; the ring's lock is held for one copy of it. Any thread.
std::vector<HeardPacket> ReadHeardPackets();
// Empties the ring. Tests.
void ForgetHeardPackets();

// The stations heard on the radio (stations_heard.cc), at most kStationsHeld; when the table is
// full the station heard longest ago makes room.
constexpr size_t kStationsHeld = 500;
struct HeardStation {
  std::string call;
  int64_t lastHeard = 0;  // time(nullptr) of its last packet
  uint64_t packets = 0;   // packets heard from it since it entered the table
  std::string via;        // the last digipeater that repeated its last packet; empty: directly
  std::string symbol;     // table and code of its last position, empty before one
  bool hasPosition = false;
  double latitude = 0;  // its last position, degrees north and east
  double longitude = 0;
};
// Notes the station of a packet heard on the radio (decoded from line): its source, the
// digipeater its packet came through, and its position and symbol when it has one (not for a
// third-party packet, whose position is another station's). Takes the table's own lock for one
// change. The dispatcher.
void NoteHeardStation(const char* line, const AprsPacket& packet);
// The stations, newest first; the lock is held for one copy. Any thread.
std::vector<HeardStation> ReadHeardStations();
// Empties the table. Tests.
void ForgetHeardStations();

// The chart of the traffic (traffic_chart.cc): packets into the relay (every origin but the
// server's notices, as totals.pkts_rx counts them) and out to the clients (counted once per
// client, as totals.pkts_tx) in each of the last kChartMinutes minutes of the console loop.
constexpr size_t kChartMinutes = 60;
struct TrafficChart {
  uint64_t in[kChartMinutes];   // oldest first; 0 for the minutes before the start
  uint64_t out[kChartMinutes];  // the same minutes
};
// Keeps the minute that ends now: the packets since the last call, from the totals so far
// (inTotal, outTotal; a total that went back counts 0). The console loop, once a minute
// (settings.summaryPeriodMs); tests.
void NoteTrafficMinute(uint64_t inTotal, uint64_t outTotal);
// NoteTrafficMinute with the totals of PacketsIn (without notices) and PacketsOut. The
// console loop.
void SampleTrafficMinute();
// The last kChartMinutes minutes, read from relaxed atomics without a lock. Any thread.
TrafficChart ReadTrafficChart();
// Empties the chart. Tests.
void ForgetTrafficChart();
