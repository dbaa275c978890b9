// Seconds since local midnight, and a connection time as the console and the log show it.
#include "core/time_of_day.h"

#include <cstdio>
#include <ctime>

long TimeOfDay(long long t) {
  time_t tt = static_cast<time_t>(t);
  struct tm local;
  localtime_r(&tt, &local);
  return local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
}

void FormatConnectTime(long seconds, char* out, size_t outSize) {
  long s = seconds % 86400;
  if (s < 0) s += 86400;
  snprintf(out, outSize, "%02ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
}
