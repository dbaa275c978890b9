// The delivery counts of a TCP connection, from the kernel's TCP_INFO. A file of its own: the
// kernel's tcp_info (with its byte counts) and the C library's do not share one unit. Any
// thread.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "platform/platform.h"

long long SocketBytesDelivered(int s) {
  struct tcp_info info = {};
  socklen_t len = sizeof info;
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  // A kernel too old to give the count gives a shorter record.
  if (len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return -1;
  return static_cast<long long>(info.tcpi_bytes_acked);
}
