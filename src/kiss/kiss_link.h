// The KISS link: frames from the TNC into the queue, packets to the TNC, its counters
// (kiss_link.cc). The codec it stands on is kiss.h.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "core/globals.h"

// Reads the KISS link h until it fails or the server stops: every data frame that decodes to
// an APRS packet is queued as a QREQ_TNC item of origin kKissFrame: its line up to the first
// NUL of the information, CR, LF, zero, for the clients and the history, and the whole line
// (to its first CR or LF, 8-bit clean) as the raw packet. Frames dropped, lines cut and
// packets per port are counted (PrintKissStats). FALSE at the shutdown; TRUE with the reason
// in *why when the link failed. ReadCom.
BOOL KissReceive(HFILE h, std::string* why);
// Sends the TNC2 line (length characters) as one KISS data frame to port 0 of the link. FALSE
// with *why a short reason when it is no packet that may be sent (EncodeTnc2) or the link did
// not take it within kTncWriteDeadlineMs. Session threads (remote control).
BOOL SendPacketToTnc(const char* line, size_t length, std::string* why);
// The KISS counters of the statistics report. Main thread.
void PrintKissStats(FILE* os);
// The KISS link's drop counts by reason (frames not decoded, lines too long, bad frames), in
// the report's order. Relaxed reads; any thread.
std::vector<NamedCount> KissDropCounts();
// The frames of the KISS link that are no packets and were skipped, not dropped: "command
// frames" (TXDELAY and the other settings, a TNC's echo of them) and "SMACK frames". Empty
// frames (FEND FEND) are not counted. Relaxed reads; any thread.
std::vector<NamedCount> KissSkipCounts();
