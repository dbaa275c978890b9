// Text from outside as the console and the log show it (console_text.cc). Pure.
#pragma once

#include <cstddef>
#include <string>

// Text from outside as the console and the log show it, so that it can never drive the
// operator's terminal: every byte below 0x20 and every byte from 0x7F up as "\xNN" (two
// lower-case hex digits: ESC is "\x1b"), every other byte as it is. A backslash stays as it
// is (APRS symbols use it), so "\x1b" in the text itself looks the same as an escaped ESC.
// Only console and log lines are escaped; clients always get the bytes as they came. Pure.
std::string EscapeConsoleText(const char* p, size_t n);
// The same for a zero-terminated text.
std::string EscapeConsoleText(const char* s);
// The bytes of a datagram that its console line shows: all but the datagram's line end, which
// is one CR LF, LF or CR at its very end (the console line's own LF stands for it). Any other
// CR or LF, a second one at the end too, is shown escaped. Pure.
size_t DatagramTextLength(const char* p, size_t n);
