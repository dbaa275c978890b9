// The dispatcher and the server notices (dispatcher.cc, notices.cc).
#pragma once

#include <cstddef>

#include "core/globals.h"

// Queues a copy of the zero-terminated text cp as a QREQ_NOTICE item; returns the queue's
// result code. Asserts "msgbuf != NULL".
APIRET BroadcastString(const char* cp);
// The dispatcher thread: reads every item, counts it by origin (PacketsIn), marks the packets
// that the APRS-IS port passed within settings.dupeWindowMs as not for it (DupeCheck; counted
// in DupesDropped and UniquesOut; only while that port is open), offers every item to the
// uplink (OfferToUplink) before anything else, offers TNC lines to the history and to the ring
// of packets heard (NoteHeardPacket), hands every packet to the packet log (LogPackets) and
// sends every item to all clients. Items waiting together (up to 128) go to the clients in one
// walk of the session table, in queue order. vp is not used.
void DeQueue(void* vp);
// Composes the connect or disconnect notice into out (256 bytes):
// szJAVAMSG szServerID peer " connected. " n " users online.\r\n".
void ComposeConnectNotice(char* out, size_t outSize, const char* peer, int clients);
void ComposeDisconnectNotice(char* out, size_t outSize, const char* peer, int clients);
// Queues the shutdown notice (main, at shutdown) and records its buffer in ShutdownNotice.
APIRET QueueShutdownNotice();
// Set by main just before the stop flag: a shutdown notice is on its way, and the dispatcher
// goes on handling items until it has sent it.
