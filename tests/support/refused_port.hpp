#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace corvane::testing {

// A loopback port where every connection attempt is refused. Binding a port and closing it
// again is not enough: the kernel may hand the same port to the next bind(0) in this process
// (the relay's own listener, say), and the "refused" upstream then answers or stalls. A socket
// that stays bound without listening keeps the port reserved and still answers a SYN with a
// reset. The socket lives as long as the process.
struct RefusedPorts {
  std::mutex mu;
  std::vector<int> held;

  static RefusedPorts& get() {
    static RefusedPorts ports;
    return ports;
  }
};

inline unsigned short refusedPort() {
  auto& [mu, held] = RefusedPorts::get();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("could not reserve a loopback port");
  }
  std::lock_guard lock(mu);
  held.push_back(fd);
  return ntohs(a.sin_port);
}

/// True for the descriptors refusedPort keeps: descriptor censuses count them as fixed.
inline bool isRefusedPortSocket(int fd) {
  auto& [mu, held] = RefusedPorts::get();
  std::lock_guard lock(mu);
  for (int h : held) {
    if (h == fd) return true;
  }
  return false;
}

}  // namespace corvane::testing
