// The igate's gating rules: whether a packet heard from the radio link goes up to the APRS-IS
// network, and the line it goes up as. Pure code: no threads, no I/O, no globals, no locks; the
// uplink thread calls it once per packet of the link, and any thread may.
//
// A radio packet, as these rules read it:
//   packet = header ":" info        ; the header is every byte before the first ":"
//   header = source ">" dest { "," element }
//   info   = byte { byte }          ; any bytes but CR and LF, 8-bit and NUL included
//   source = call [ "-" ssid ]      ; call: 1-6 of A-Z 0-9; ssid: 1-15, no leading zero
//   element: a digipeater or alias; a trailing "*" marks it used ("WIDE2-1*", "TCPIP*")
// A packet whose info starts with "}" is a third-party packet: the bytes after the "}" are a
// whole packet again (the inner packet), and it is the inner packet that goes up.
// The line to the network (a receive-only igate's q construct; a two-way igate's is ",qAR,"):
//   header ",qAO," igatecall ":" info CR LF
#pragma once

#include <cstddef>
#include <string>

// What the rules decided for one packet. Every packet gets exactly one verdict; when several
// reasons hold, the first in this order wins: no packet, path, source, query, third-party.
// A third-party packet that passes the checks of its own header is unwrapped and its inner
// packet judged by all of them again, so the verdict names the reason of the innermost packet
// that was stopped.
enum class GateVerdict {
  kGated,              // goes up: the line is built
  kNoPacket,           // no ":" (or no ">" before it), or nothing after the ":": no packet
                       // (the network drops a packet without information, so we do not send it)
  kPathBlocked,        // a path element is TCPIP, TCPXX, NOGATE or RFONLY ("*" after it or not)
  kBadSource,          // the source is not a valid call, or is NOCALL / N0CALL with any SSID
  kQuery,              // a generic query: the information starts with "?"
  kThirdPartyFromNet,  // "}" packet whose inner path holds TCPIP or TCPXX: it came from the
                       // network, and the network has it already
};

// The number of verdicts: the size of an array of counters indexed by static_cast<int>(verdict).
constexpr int kGateVerdicts = 6;

// The verdict's short name for counters and reports: "gated", "no-packet", "path", "source",
// "query", "third-party". Never null.
const char* GateVerdictName(GateVerdict verdict);

// Applies the gating rules to one packet heard from the radio link (a TNC2 line or a decoded
// KISS frame; never a client's line, a datagram, a notice or a history entry).
//   raw, n     the packet exactly as the link delivered it, n bytes; it ends at its first CR or
//              LF when it holds one (the rest is not looked at). Any other byte, NUL and 8-bit
//              bytes included, is part of the packet and goes up unchanged.
//   igateCall  the igate's own call ("CALL" or "CALL-SSID"), zero-terminated, as it logged in
//   twoWay     the igate also transmits (a two-way igate): ",qAR," in place of ",qAO,"
//   line       out: on kGated the line to send, header ",qAO," igateCall ":" info CR LF, where
//              header and info are those of the packet that goes up (for a third-party packet,
//              the inner one); on any other verdict it is left empty. The caller may keep one
//              string for every call, so that its buffer is reused.
// Returns the verdict. The information is never changed, and no packet is held back as a
// duplicate: the network drops duplicates itself. Nested third-party packets are unwrapped one
// level after the other, each level shorter than the one around it: the work is linear in n.
GateVerdict GatePacket(const char* raw, size_t n, const char* igateCall, std::string* line,
                       bool twoWay = false);
