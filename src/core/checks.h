// The value checks that the command line, the configuration file, the uplink, the status page
// and the AX.25 codec share: speeds, ports, peers, server names, calls. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform.h"

enum class ReportMode;

// TRUE when s holds at least one character and only decimal digits.
BOOL AllDigits(const char* s);
// TRUE when bitsPerSecond is one of the serial speeds offered: 1200, 2400, 4800, 9600, 19200,
// 38400, 57600, 115200.
BOOL IsSerialSpeed(long bitsPerSecond);
// The mode of a --report word ("each", "summary", "none") into *mode; FALSE for another word.
BOOL ParseReportMode(const char* word, ReportMode* mode);
// Reads the HOST:PORT form of an option that names a peer: HOST a name or an IPv4 address,
// an IPv6 address in brackets ("[::1]:8001"), PORT 1 to 65535. FALSE when it does not parse.
BOOL ParsePeer(const char* text, std::string* host, int* port);
// TRUE when text is ADDRESS:PORT with an address literal (an IPv6 one in brackets), as a
// listener of its own (the status page) takes it.
BOOL IsListenPeer(const char* text);
// "" when port (the PORT argument, or the file's port) is 1 to 65535 in digits; else the
// refusal the operator reads: "Specified server port 'P' is not a number.\b" or
// "Specified server port 'P' is out of range (1-65535).".
std::string PortFault(const std::string& port);
// The port number of digits, or 0 when it is not all digits or is outside 1 to 65535.
int ServerPortNumber(const char* digits);
// TRUE when text is a server name: 1 to 32 letters, digits, '-', '_' or '.'.
BOOL ValidServerId(const char* text);
// Reads "LAT LON" (decimal degrees, south and west negative, blanks between; -90 to 90 and
// -180 to 180) into *latitude and *longitude. FALSE when text is no such pair.
BOOL ParseStationPosition(const char* text, double* latitude, double* longitude);
// TRUE for a character of a call: an upper-case letter or a digit.
bool IsCallChar(char c);
// TRUE when the n bytes at p are a valid APRS call: 1 to 6 upper-case letters and digits,
// optionally "-" and an SSID of 1 to 15 written without a leading zero ("-0", "-05" and "-16"
// are not calls; SSID 0 is written as no SSID). Placeholder calls such as NOCALL are valid
// calls here; the igate refuses them separately.
bool ValidAprsCall(const char* p, size_t n);
