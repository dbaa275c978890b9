// The back-off rules of the links that come back: how long to wait before the next try to open
// a lost TNC link and before the next reconnect of the igate uplink. Pure code: no globals, no
// I/O, no locks; the random part comes in as an argument. Any thread may call it.
#pragma once

// Attempt numbers from this one on give the longest pause of either rule, so a caller may stop
// counting here and its count never overflows.
constexpr int kBackoffLastAttempt = 16;

// The pause before try number attempt to open a lost TNC link again: firstMs before the first
// try, then twice as long before each further one, at most 12 times firstMs (5, 10, 20, 40, 60,
// 60 s ... for a first pause of 5000 ms). attempt: 0 for the first try after the loss, 0 or
// more. firstMs: milliseconds, 0 or more. Returns milliseconds; 0 when firstMs is 0. ReopenLink.
long LinkRetryPauseMs(int attempt, long firstMs);

// The pause before reconnect number attempt of the igate uplink: firstMs before the first,
// doubling before each further one up to 60 times firstMs (5 s to 300 s for 5000 ms), and then
// up to a quarter of that more (pause + pause / 4 at most, 375 s for 5000 ms). attempt: 0 for
// the first reconnect, and again after a stable connection (UplinkAttemptAfterConnection); 0 or
// more. firstMs: milliseconds, 0 or more. jitter: the share of the quarter to add, 0 for none to
// 1 for all of it (values outside are taken as 0 or 1); the uplink draws it at random in [0, 1),
// so that igates that lost the same server do not all come back at once. Returns milliseconds.
// The uplink thread.
long UplinkRetryPauseMs(int attempt, long firstMs, double jitter);

// The attempt number the uplink goes on with after a connection that ends: 0 when the server
// had answered the login as verified and the connection stayed up for stableMs or longer (the
// pauses start anew), attempt otherwise (they go on growing). upMs and stableMs: milliseconds.
// The uplink thread.
int UplinkAttemptAfterConnection(int attempt, bool verified, long upMs, long stableMs);
