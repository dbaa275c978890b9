// Time of day as the sessions and the client board count it: seconds since local midnight, and
// a connection time as "%H:%M:%S". Any thread.
#pragma once

#include <cstddef>

// Seconds since local midnight of a time_t, 0..86399.
long TimeOfDay(long long t);
// Formats a duration in seconds as "%H:%M:%S" into out (outSize bytes) after bringing it into
// 0..86399 (a negative one from the top, so a connection over midnight still reads right).
void FormatConnectTime(long seconds, char* out, size_t outSize);
