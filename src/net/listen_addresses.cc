// The addresses the client listeners bind: the --listen list, or every IPv4 and every IPv6
// address with one socket per family. Called by the TCP, UDP and APRS-IS listener threads.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/globals.h"
#include "net/net.h"

namespace {

// With no --listen: every IPv4 address, then every IPv6 address.
constexpr const char* kAnyIPv4 = "0.0.0.0";
constexpr const char* kAnyIPv6 = "::";

// The line about a host without IPv6 is written once for all listeners.
std::atomic<bool> noIPv6Reported{false};

// TRUE when the failure at step with error err says that the host has no IPv6: the kernel
// knows no such family, or the IPv6 wildcard is no address of this host.
bool NoIPv6(ListenerStep step, int err) {
  return (step == ListenerStep::kSocket && err == EAFNOSUPPORT) ||
         (step == ListenerStep::kBind && err == EADDRNOTAVAIL);
}

void CloseAll(ListenerSockets* out) {
  for (int s : out->sockets) soclose(s);
  out->sockets.clear();
  out->addresses.clear();
}

}  // namespace

BOOL OpenListenerSockets(ListenerKind kind, int port, int backlog, ListenerSockets* out,
                         ListenerFailure* failure) {
  out->sockets.clear();
  out->addresses.clear();
  bool byDefault = clientsConfig.listen.empty();
  std::vector<std::string> addresses = clientsConfig.listen;
  if (byDefault) addresses = {kAnyIPv4, kAnyIPv6};
  for (const std::string& address : addresses) {
    ListenerStep step = ListenerStep::kNone;
    int s = OpenListener(kind, address.c_str(), port, backlog, &step);
    if (s >= 0) {
      out->sockets.push_back(s);
      out->addresses.push_back(address);
      continue;
    }
    int err = errno;
    if (byDefault && address == kAnyIPv6 && NoIPv6(step, err)) {
      if (!noIPv6Reported.exchange(true)) {
        fprintf(stderr, "No IPv6 on this host (%s: %s); the server listens on IPv4 only\n",
                step == ListenerStep::kSocket ? "socket" : "bind", strerror(err));
        fflush(stderr);
      }
      continue;
    }
    CloseAll(out);
    failure->address = address;
    failure->step = step;
    failure->error = err;
    // The one failure there was before IPv6, every IPv4 address by default, reads as it did.
    failure->named = !byDefault || address != kAnyIPv4;
    errno = err;
    return FALSE;
  }
  return TRUE;
}

void ReportListenerFailure(const char* thread, const char* socketText, const char* bindText,
                           const ListenerFailure& failure, int port) {
  errno = failure.error;
  psock_errno(failure.step == ListenerStep::kSocket ? socketText : bindText);
  if (failure.named) {
    fprintf(stderr, "%s: cannot listen on %s port %d\n", thread, failure.address.c_str(), port);
    fflush(stderr);
  }
}

std::string ListenAddressesText() {
  std::string text;
  for (const std::string& address : clientsConfig.listen) {
    text += text.empty() ? " at " : ", ";
    text += address;
  }
  return text;
}
