// One relayed exchange end to end: a caller's bytes to the relay handler in passthrough mode
// with a fixed token, an upstream answering with bytes of the input. What the upstream receives
// must carry the configured token once and no caller credential, keep the configured upstream
// and path, and be well-formed HTTP; what the caller receives must be HTTP/1.1; both
// connections must end.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "driver.hpp"
#include "loopback.hpp"
#include "internal/log/handler.hpp"
#include "internal/log/log.hpp"
#include "internal/log/writer.hpp"
#include "relay/h1client.hpp"
#include "relay/handlers.hpp"
#include "relay/headers.hpp"
#include "relay/httpserver.hpp"
#include "relay/metrics.hpp"

namespace corvane::fuzz {
namespace {

constexpr std::string_view kToken = "fixed-token-0123456789";
constexpr std::string_view kSplit = std::string_view("\0\0\0", 3);

class OneRoute final : public relay::Router {
 public:
  std::shared_ptr<const config::Config> cfg;
  Result<relay::Route> Route(const relay::Request&) override { return relay::Route{cfg, nullptr}; }
};

struct World {
  relay::LoopGroup loops{1};
  OneRoute router;
  std::shared_ptr<relay::metrics> metrics = relay::newMetrics("fuzz");
  relay::RelayDeps deps;
  std::unique_ptr<relay::HTTPServer> relay;
  unsigned short relayPort = 0;
  int upstreamFd = -1;
  unsigned short upstreamPort = 0;
  std::thread upstream;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::string answer;                 // what the upstream answers, set per input
  std::vector<std::string> received;  // what it was sent, one entry per connection
};
World* world = nullptr;

unsigned short portOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Whether `got` holds a whole request: the head and the body its framing announces. A head whose
// framing cannot be read counts as whole; the checks on it tell what is wrong.
bool wholeRequest(std::string_view got) {
  const std::size_t end = got.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const std::string_view head = got.substr(0, end + 2);
  const std::string_view body = got.substr(end + 4);
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string_view field = head.substr(at + 2, next - at - 2);
    at = next;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = relay::trimSpace(field.substr(colon + 1));
    if (relay::equalFold(name, "Content-Length")) {
      std::size_t n = 0;
      for (const char c : value) {
        if (c < '0' || c > '9' || n > (std::size_t{1} << 40)) return true;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      return body.size() >= n;
    }
    if (relay::equalFold(name, "Transfer-Encoding")) return body.ends_with("0\r\n\r\n");
  }
  return true;
}

// Reads what the relay sends until the request is whole (or the relay stops sending for a
// moment, as when the caller's body stalls), answers with the input's bytes, and lets the relay
// end.
void serveUpstream(World& w) {
  for (;;) {
    const int c = ::accept4(w.upstreamFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (w.stopping.load()) {
      if (c >= 0) ::close(c);
      return;
    }
    if (c < 0) continue;
    std::string got;
    char buf[8192];
    while (!wholeRequest(got)) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 400) <= 0) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::string answer;
    {
      std::lock_guard lock(w.mu);
      w.received.push_back(got);
      answer = w.answer;
    }
    std::size_t sent = 0;
    while (sent < answer.size()) {
      const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // The end of the answer, then a moment for the relay to read it and let go, so that the
    // next connection (a pipelined request's) is not kept waiting.
    ::shutdown(c, SHUT_WR);
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 300) <= 0 || ::recv(c, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(c);
  }
}

void stopWorld() {
  world->relay->Close();
  world->loops.Stop();  // releases the outbound client and its pooled connections
  world->stopping.store(true);
  ::shutdown(world->upstreamFd, SHUT_RDWR);
  world->upstream.join();
}

// The head of one request the upstream received; checks what a relayed request must be.
void checkRelayed(std::string_view got) {
  const std::size_t end = got.find("\r\n\r\n");
  if (end == std::string_view::npos) return;  // the relay gave up before the head was out
  const std::string_view head = got.substr(0, end);
  std::size_t line = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, line);
  const std::size_t sp = requestLine.find(' ');
  check(sp != std::string_view::npos, "no request line");
  const std::string_view target = requestLine.substr(sp + 1, requestLine.rfind(' ') - sp - 1);
  check(target == "/base" || target.starts_with("/base/") || target.starts_with("/base?"),
        "the request left the configured path");
  int authorizations = 0;
  int hosts = 0;
  while (line != std::string_view::npos) {
    const std::size_t next = head.find("\r\n", line + 2);
    const std::string_view field = head.substr(line + 2, next == std::string_view::npos ? std::string_view::npos : next - line - 2);
    line = next;
    const std::size_t colon = field.find(':');
    check(colon != std::string_view::npos && colon > 0, "a field without a name");
    check(relay::validHeaderName(field.substr(0, colon)), "a field name that is not a token");
    check(relay::validFieldValue(field), "CR, LF or NUL in a field");
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = relay::trimSpace(field.substr(colon + 1));
    if (relay::equalFold(name, "Authorization")) {
      ++authorizations;
      check(value == fmt::format("Bearer {}", kToken), "an Authorization other than the configured one");
    }
    if (relay::equalFold(name, "Cookie") || relay::equalFold(name, "X-Api-Key")) check(false, "a caller credential went upstream");
    if (relay::equalFold(name, "Host")) {
      ++hosts;
      check(value == fmt::format("127.0.0.1:{}", world->upstreamPort), "the Host is not the configured upstream");
    }
  }
  check(authorizations == 1, "not exactly one Authorization");
  check(hosts == 1, "not exactly one Host");
}

}  // namespace

void setUp() {
  world = new World;
  World& w = *world;
  log::SetDefault(log::Logger(log::NewJSONHandler(std::make_shared<log::BufferWriter>())), log::LineRouting::kKeep);

  w.upstreamFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(w.upstreamFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(w.upstreamFd, 16) == 0,
        "upstream listen");
  w.upstreamPort = portOf(w.upstreamFd);
  w.upstream = std::thread([&w] { serveUpstream(w); });

  const std::string json = fmt::format(
      R"({{"port": 18999, "host": "127.0.0.1", "relay": {{"mode": "passthrough", "method": "INHERIT", "url": "http://127.0.0.1:{}/base", "fixedtoken": "{}",
          "headers": {{"Authorization": "Bearer ${{ACCESSTOKEN}}"}}, "timeout": 5}}}})",
      w.upstreamPort, kToken);
  auto cfg = config::Parse(json, nullptr);
  if (!cfg) std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
  check(cfg.has_value(), "configuration");
  w.router.cfg = std::make_shared<const config::Config>(std::move(*cfg));
  w.deps.router = &w.router;
  w.deps.live = [&w] { return w.router.cfg; };
  w.deps.sinks.metrics = w.metrics.get();
  w.deps.token = relay::relayTokenHooks();

  w.loops.Start();
  relay::TransportSettings ts;
  ts.proxyEnv = relay::ProxyEnv{};
  check(w.loops.RunOnEach([&ts](relay::Loop& l) { l.SetClient(std::make_shared<relay::H1Client>(l.io(), ts, nullptr)); })
            .has_value(),
        "client");
  using namespace std::chrono_literals;
  relay::HTTPSettings hs;
  // Short limits: the caller never half-closes (the relay would take that for a caller that left
  // and cancel the exchange), so an idle or stalled connection ends by the relay's timeouts.
  // They are kept short because they bound the time an input takes, where most of it goes.
  hs.read_header_timeout = 50ms;
  hs.read_timeout = 250ms;
  hs.write_timeout = 2s;
  hs.idle_timeout = 5ms;
  w.relay = std::make_unique<relay::HTTPServer>(
      "127.0.0.1:0", hs, [&w](relay::Request& r, relay::ResponseWriter& rw) { return relay::serveRelay(w.deps, r, rw); });
  check(static_cast<bool>(w.relay->Listen(w.loops, 0, nullptr)), "relay listen");
  const std::string addr = *w.relay->LocalAddress();
  w.relayPort = static_cast<unsigned short>(std::atoi(addr.c_str() + addr.rfind(':') + 1));
  std::atexit(stopWorld);
}

void fuzzOne(std::string_view data) {
  const std::size_t at = data.find(kSplit);
  const std::string_view caller = data.substr(0, at);
  {
    std::lock_guard lock(world->mu);
    world->answer = at == std::string_view::npos ? std::string() : std::string(data.substr(at + kSplit.size()));
    world->received.clear();
  }
  const std::string got = converse(world->relayPort, caller, false, std::chrono::seconds(12));
  if (!got.empty()) check(got.starts_with("HTTP/1.1 "), "the answer is not HTTP/1.1");
  std::vector<std::string> received;
  {
    std::lock_guard lock(world->mu);
    received = world->received;
  }
  for (const std::string& r : received) checkRelayed(r);
}

}  // namespace corvane::fuzz
