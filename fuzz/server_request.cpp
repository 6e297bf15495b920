// What a caller sends, as the server reads it: request heads, bodies of every framing, limits,
// pipelined requests, a caller that stops half way. The input goes to a server in this process
// over loopback; whatever comes back must be HTTP, and the connection must end.
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "driver.hpp"
#include "relay/http.hpp"
#include "relay/httpserver.hpp"

namespace corvane::fuzz {
namespace {

relay::LoopGroup* loops = nullptr;
relay::HTTPServer* server = nullptr;
unsigned short port = 0;

void stop() {
  server->Close();
  loops->Stop();
}

}  // namespace

void setUp() {
  using namespace std::chrono_literals;
  relay::HTTPSettings s;
  s.read_header_timeout = 2s;
  s.read_timeout = 2s;
  s.write_timeout = 2s;
  s.idle_timeout = 2s;
  s.max_header_bytes = 4096;
  s.max_body_drain = 512;
  loops = new relay::LoopGroup(1);
  server = new relay::HTTPServer("127.0.0.1:0", s, [](relay::Request& r, relay::ResponseWriter& w) -> boost::asio::awaitable<void> {
    // Half the requests read their body whole under a limit, the others leave it to the server.
    if (r.Path().size() % 2 == 0) {
      r.LimitBody(1000);
      Result<std::string> body = co_await r.ReadAll();
      if (!body) {
        w.WriteHeader(413);
        co_return;
      }
      (void)co_await w.Write(fmt::format("{} bytes", body->size()));
    } else {
      (void)co_await w.Write("left");
    }
  });
  check(static_cast<bool>(server->Listen(*loops, 0, nullptr)), "listen");
  loops->Start();
  const std::string addr = *server->LocalAddress();
  port = static_cast<unsigned short>(std::atoi(addr.c_str() + addr.rfind(':') + 1));
  std::atexit(stop);
}

void fuzzOne(std::string_view data) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  check(fd >= 0, "socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) check(errno == EINPROGRESS, "connect");

  std::string got;
  std::size_t sent = 0;
  bool shut = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (;;) {
    check(std::chrono::steady_clock::now() < until, "the server did not end the connection");
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & POLLOUT) != 0 && !shut) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) shut = true;  // the server closed; it may have answered
      if (sent == data.size() && !shut) {
        ::shutdown(fd, SHUT_WR);
        shut = true;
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
  if (!got.empty()) check(got.starts_with("HTTP/1.1 "), "the answer is not HTTP/1.1");
}

}  // namespace corvane::fuzz
