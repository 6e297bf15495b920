#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace corvane::testing {

/// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for fakes that speak raw
/// bytes on a thread of their own. shutdown() ends an accept that still waits.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("could not listen on a loopback port");
    }
    port_ = ntohs(sa.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  unsigned short port() const { return port_; }
  /// The next connection, or -1 once shutdown() ran.
  int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

}  // namespace corvane::testing
