// What the console says of the traffic: the "Sent" lines of each item, the summary line a
// minute, the expiry line (console_report.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/globals.h"

// One minute's figures as the summary line shows them.
struct MinuteFigures {
  ULONG tnc, clients, datagrams, network, out;
  ULONG rf = 0;   // packets sent on RF
  int connected;  // clients in the table when the line is made
  int history;    // history entries then
};
// Counts the count items of one walk of the dispatcher that reached clients clients (0: none
// was in the table): packets in by origin, and out when clients > 0; notices are not packets.
// Dispatcher only.
void CountWalkItems(const QueueItem* items, size_t count, int clients);
// The summary line of a minute, without its LF:
// "Last minute: P packets in (T TNC, C clients, D datagrams, N APRS-IS), O out; K clients;
// H history entries", with "; R sent on RF" after "O out" when the two-way igate sent some.
// Empty when no packet came in or went out: a quiet minute has no line.
// Pure.
std::string ComposeMinuteSummary(const MinuteFigures& f);
// The console loop's step for the summary: with consoleConfig.report kSummary, once
// settings.summaryPeriodMs has passed since *lastMs (set to nowMs then), takes the minute's
// counts and prints the summary line to out when it is not empty. Other modes do nothing.
// Console loop.
void ReportMinute(FILE* out, int64_t* lastMs, int64_t nowMs);
// The expiry pass's line " Deleted N items": always with report kEach, else only when the
// pass deleted something. Console loop.
void ReportExpiry(FILE* out, int deleted);
// The counts of a report line, after its label: " NAME N, NAME N" and the line end. Any thread.
void PrintNamedCounts(FILE* os, const std::vector<NamedCount>& counts);
// TRUE when the console shows every item as it goes (report kEach): the dispatcher's "Sent"
// lines and the UDP listener's line per datagram. Any thread (consoleConfig is read-only
// once threads run).
BOOL ReportEachItem();
