// What a caller sends, as the server reads it: request heads, bodies of every framing, limits,
// pipelined requests, a caller that stops half way. The input goes to a server in this process
// over loopback; whatever comes back must be HTTP, and the connection must end.
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "driver.hpp"
#include "loopback.hpp"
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
  const std::string got = converse(port, data, true, std::chrono::seconds(8));
  if (!got.empty()) check(got.starts_with("HTTP/1.1 "), "the answer is not HTTP/1.1");
}

}  // namespace corvane::fuzz
