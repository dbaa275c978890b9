// The activity log "Vantorel.log" (log.cc). Any thread.
#pragma once

// Appends "asctime-text  message\n" to "Vantorel.log", opening and closing the file for
// each call under hmtxLog; the message's control bytes are escaped (EscapeConsoleText), since
// log lines carry words from clients. Returns 0, or -1 when the lock, the open or the write
// failed (a failed write is reported on the error stream with its cause). Any thread.
int WriteLog(const char* cp);
