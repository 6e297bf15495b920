// The caller's side of a fuzz target that talks to a server in the same process over loopback.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "driver.hpp"

namespace corvane::fuzz {

/// Sends `bytes` to 127.0.0.1:`port` while reading what comes back, until the server ends the
/// connection; a server that does not end it within `limit` is a finding. With `halfClose` the
/// caller shuts its sending side once everything is out, as a caller that is done would.
inline std::string converse(unsigned short port, std::string_view bytes, bool halfClose, std::chrono::seconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  check(fd >= 0, "socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) check(errno == EINPROGRESS, "connect");
  std::string got;
  std::size_t sent = 0;
  bool done = false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    check(std::chrono::steady_clock::now() < until, "the server did not end the connection");
    pollfd p{fd, static_cast<short>(POLLIN | (done ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & POLLOUT) != 0 && !done) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) done = true;  // the server closed; it may have answered
      if (sent == bytes.size() && !done) {
        if (halfClose) ::shutdown(fd, SHUT_WR);
        done = true;
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

}  // namespace corvane::fuzz
