// An APRS-IS server played by a process test: it listens on a free port of 127.0.0.1, takes one
// connection of the igate at a time, answers its login and reads what it sends.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "net_client.h"

// An APRS-IS server on a free port of 127.0.0.1, one connection at a time.
class FakeAprsIs {
 public:
  FakeAprsIs() : port_(FreePort()) {}
  ~FakeAprsIs() {
    Drop();
    StopListening();
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Listen() { listener_ = ListenOnLoopback(port_); }
  // Gives the connections still to come a receive buffer of about bytes and small segments,
  // which keep the igate's send buffer small too: a server that reads slowly then holds the
  // igate back soon. Call it after Listen, before Accept.
  void ShrinkBuffers(int bytes) {
    int mss = 536;
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    setsockopt(listener_, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  }
  void StopListening() {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }
  // Waits for the igate's connection and its login line; false after 20 s.
  bool Accept(std::string* login) {
    conn_ = AcceptWithin(listener_, 20000);
    if (conn_ < 0) return false;
    login->clear();
    SendAll(conn_, "# aprsc 2.1.19\r\n");
    return ReadUntil(conn_, "\r\n", login, 10000);
  }
  void Answer(bool verified, const std::string& call = "N0CALL-10") {
    SendAll(conn_,
            "# logresp " + call + (verified ? " verified" : " unverified") + ", server T2TEST\r\n");
  }
  void Send(const std::string& bytes) { SendAll(conn_, bytes); }
  // Reads until want arrived: the lines received, "#" lines left out.
  std::string ReceiveUntil(const std::string& want, int timeoutMs = 10000) {
    std::string got;
    ReadUntil(conn_, want, &got, timeoutMs);
    return Packets(got);
  }
  std::string ReadRaw(int ms) { return ReadFor(conn_, ms); }
  int fd() const { return conn_; }  // the igate's connection, -1 when none
  void Drop() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
  }

 private:
  int port_;
  int listener_ = -1;
  int conn_ = -1;
};
