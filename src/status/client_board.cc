// The status page's own record of the clients and of the last packets heard: written by the
// session threads and the dispatcher, read by the status threads and the console, each under
// a lock of its own that no other lock of the server is ever held with.
#include "status/client_board.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/console_text.h"
#include "core/globals.h"
#include "core/time_of_day.h"

namespace {

// The clients that connected and have not left yet, in connect order. The session threads
// change it; the walk never looks at it.
struct Board {
  std::mutex mutex;  // guards clients; held only to copy or change an entry
  std::vector<BoardClient> clients;
};

// The last kHeardPackets radio lines, a ring written by the dispatcher. The dispatcher only
// tries its lock: while a reader holds it for its one copy of the ring, the packet is left out
// of the ring, so that the relay never waits for the status page.
struct HeardRing {
  std::mutex mutex;  // guards everything below
  struct Entry {
    int64_t at;  // time(nullptr) when it was heard
    size_t length;
    char text[kHeardTextBytes];
  } entries[kHeardPackets];
  size_t next = 0;   // the slot the next packet goes to
  size_t count = 0;  // entries filled, at most kHeardPackets
};

// Never destroyed: session threads and the dispatcher may still write while the process ends.
Board* const board = new Board;
HeardRing* const heard = new HeardRing;

void CopyText(char* to, size_t size, const char* from) {
  snprintf(to, size, "%s", from != nullptr ? from : "");
}

// The entry of socket, or null. The caller holds board->mutex.
BoardClient* Find(int socket) {
  for (BoardClient& c : board->clients) {
    if (c.socket == socket) return &c;
  }
  return nullptr;
}

}  // namespace

void BoardClientConnect(int socket, const char* addr, BOOL aprsIsPort) {
  BoardClient c;
  memset(&c, 0, sizeof c);
  c.socket = socket;
  CopyText(c.addr, sizeof c.addr, addr);
  c.port = aprsIsPort ? AprsIsPort.load() : ServerPort.load();
  c.connectedAt = time(nullptr);
  c.remote = SS_NORMAL;
  std::lock_guard<std::mutex> hold(board->mutex);
  board->clients.push_back(c);
}

void BoardClientEntered(int socket) {
  std::lock_guard<std::mutex> hold(board->mutex);
  if (BoardClient* c = Find(socket)) c->entered = TRUE;
}

void BoardClientLogin(int socket, const char* call, const char* software, BOOL verified) {
  std::lock_guard<std::mutex> hold(board->mutex);
  BoardClient* c = Find(socket);
  if (c == nullptr) return;
  CopyText(c->username, sizeof c->username, call);
  CopyText(c->software, sizeof c->software, software);
  c->verified = verified;
}

void BoardClientFilter(int socket, const char* text, size_t n) {
  std::lock_guard<std::mutex> hold(board->mutex);
  BoardClient* c = Find(socket);
  if (c == nullptr) return;
  if (n > sizeof c->filter - 1) n = sizeof c->filter - 1;
  memcpy(c->filter, text, n);
  c->filter[n] = 0;
}

void BoardClientRemote(int socket, ULONG state) {
  std::lock_guard<std::mutex> hold(board->mutex);
  if (BoardClient* c = Find(socket)) c->remote = state;
}

void BoardClientCountLines(int socket, uint64_t n) {
  std::lock_guard<std::mutex> hold(board->mutex);
  if (BoardClient* c = Find(socket)) c->pktsRx += n;
}

void BoardClientLeave(int socket) {
  std::lock_guard<std::mutex> hold(board->mutex);
  for (size_t i = 0; i < board->clients.size(); ++i) {
    if (board->clients[i].socket == socket) {
      board->clients.erase(board->clients.begin() + static_cast<long>(i));
      return;
    }
  }
}

std::vector<BoardClient> ReadClientBoard() {
  std::vector<BoardClient> out;
  std::lock_guard<std::mutex> hold(board->mutex);
  for (const BoardClient& c : board->clients) {
    if (!c.entered) continue;
    out.push_back(c);
    // Read while the entry stands: its session closes the socket only after it left.
    out.back().obufQ = SocketSendQueued(c.socket);
  }
  return out;
}

const char* RemoteControlWord(ULONG state) {
  switch (state) {
    case SS_USER:
    case SS_PASS:
      return "login";
    case SS_REMOTE:
      return "on";
    default:
      return "off";
  }
}

void NoteHeardPacket(const char* line, size_t length) {
  size_t n = 0;
  while (n < length && n < kHeardTextBytes && line[n] != '\r' && line[n] != '\n' && line[n] != 0) {
    ++n;
  }
  int64_t at = time(nullptr);
  std::unique_lock<std::mutex> hold(heard->mutex, std::try_to_lock);
  if (!hold.owns_lock()) return;
  HeardRing::Entry& e = heard->entries[heard->next];
  e.at = at;
  e.length = n;
  memcpy(e.text, line, n);
  heard->next = (heard->next + 1) % kHeardPackets;
  if (heard->count < kHeardPackets) ++heard->count;
}

std::vector<HeardPacket> ReadHeardPackets() {
  HeardRing::Entry copy[kHeardPackets];
  size_t next = 0;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> hold(heard->mutex);
    next = heard->next;
    count = heard->count;
    memcpy(copy, heard->entries, sizeof copy);
  }
  std::vector<HeardPacket> out;
  for (size_t k = 0; k < count; ++k) {
    const HeardRing::Entry& e = copy[(next + kHeardPackets - count + k) % kHeardPackets];
    out.push_back({e.at, std::string(e.text, e.length)});
  }
  return out;
}

void ForgetHeardPackets() {
  std::lock_guard<std::mutex> hold(heard->mutex);
  heard->next = 0;
  heard->count = 0;
}

void PrintClients(FILE* os) {
  std::vector<BoardClient> clients = ReadClientBoard();
  fprintf(os, "%d clients connected\n", static_cast<int>(clients.size()));
  for (const BoardClient& c : clients) {
    char since[16];
    FormatConnectTime(TimeOfDay(c.connectedAt), since, sizeof since);
    fprintf(os, "  %s port %d since %s %s\n", c.addr[0] != 0 ? c.addr : "-", c.port, since,
            c.username[0] != 0 ? EscapeConsoleText(c.username).c_str() : "-");
  }
  fflush(os);
}
