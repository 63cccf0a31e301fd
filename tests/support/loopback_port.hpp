#pragma once
// TCP sockets on 127.0.0.1 at a port the system picks, for host tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {

// A TCP socket bound to a free port on 127.0.0.1, not listening yet; -1 when
// none could be had. `port` receives the port.
inline int bind_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A port on 127.0.0.1 that nobody listens on (bound, then closed again); 0
// when none could be had.
inline int closed_loopback_port() {
  int port = 0;
  const int fd = bind_loopback(port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

}  // namespace qv::test
