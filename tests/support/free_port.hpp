#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace corvane::testing {

// A loopback port that is free now, for a server the test starts in another process (or one
// whose configuration cannot say 0). It is drawn below the kernel's ephemeral range (32768 and
// up by default): a port the kernel handed out to bind(0) would go to the next process that
// asks for one as well, and on a machine where other programs open listeners by the hundred
// that next process is often not ours.
inline unsigned short freePort() {
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> range(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<unsigned short>(range(pick));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free loopback port");
}

}  // namespace corvane::testing
