// Drives a built corvane through the shapes it is measured on, so that a build made with
// -fprofile-generate records where its time goes. It starts its own upstream on loopback, runs
// corvane against it with a few configurations (access log off and on, request ID sent and
// stripped), sends small GETs, 16 KiB GETs and 4 KiB POSTs over kept-alive connections, and
// stops corvane with SIGTERM so that it exits normally and writes its profile.
//
//   corvane_pgo_train <corvane-binary> [scale]
//
// `scale` multiplies the request counts (default 1; a fraction makes a quick smoke run). Exits
// non-zero when a request fails, an answer is not the upstream's, or corvane does not exit 0.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "support/free_port.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

const std::string kSmall = "ok";
const std::string kLarge(16 * 1024, 'x');
const std::string kPostBody(4 * 1024, 'p');
// As long as the harness's token, so that the header copies cost what they cost there.
const std::string kToken(900, 't');

// The upstream answers with the fields a static file server sends (the relay's answer path
// branches on them: Connection is hop-by-hop, the validators are passed on): /16k with 16 KiB,
// everything else with "ok", after reading whatever body came; 401 when the relay did not add
// the token.
asio::awaitable<void> serveUpstream(tcp::socket sock) {
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const bool authorized = req[http::field::authorization] == "Bearer " + kToken;
    http::response<http::string_body> res{authorized ? http::status::ok : http::status::unauthorized, req.version()};
    const bool large = req.target() == "/16k";
    res.set(http::field::server, "train");
    res.set(http::field::date, "Thu, 17 Dec 2026 12:00:00 GMT");
    res.set(http::field::content_type, "application/octet-stream");
    if (large) {
      res.set(http::field::last_modified, "Thu, 17 Dec 2026 11:00:00 GMT");
      res.set(http::field::etag, "\"6b23e492-4000\"");
      res.set(http::field::accept_ranges, "bytes");
    }
    res.body() = large ? kLarge : kSmall;
    // Beast leaves a 1.1 keep-alive implicit; many servers spell it out.
    res.set(http::field::connection, req.keep_alive() ? "keep-alive" : "close");
    res.prepare_payload();
    auto [wec, w] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> acceptUpstream(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), serveUpstream(std::move(sock)), asio::detached);
  }
}

struct Shape {
  const char* name;
  http::verb method;
  const char* target;
  int conns;
  int requests;
};

struct Tally {
  long ok = 0;
  long failed = 0;
  std::string firstFailure;
};

asio::awaitable<void> drive(tcp::endpoint relay, const Shape& shape, int& left, Tally& tally) {
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [cec] = co_await sock.async_connect(relay, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    ++tally.failed;
    if (tally.firstFailure.empty()) tally.firstFailure = "connect: " + cec.message();
    co_return;
  }
  boost::beast::flat_buffer buf;
  const std::string& want = std::string_view(shape.target) == "/16k" ? kLarge : kSmall;
  while (left > 0) {
    --left;
    http::request<http::string_body> req{shape.method, shape.target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (shape.method == http::verb::post) {
      req.set(http::field::content_type, "application/octet-stream");
      req.body() = kPostBody;
      req.prepare_payload();
    }
    auto [wec, w] = co_await http::async_write(sock, req, asio::as_tuple(asio::use_awaitable));
    http::response<http::string_body> res;
    boost::system::error_code rec = wec;
    if (!wec) std::tie(rec, std::ignore) = co_await http::async_read(sock, buf, res, asio::as_tuple(asio::use_awaitable));
    if (rec || res.result() != http::status::ok || res.body() != want) {
      ++tally.failed;
      if (tally.firstFailure.empty())
        tally.firstFailure = rec ? rec.message() : fmt::format("status {}, {} body bytes", res.result_int(), res.body().size());
      co_return;
    }
    ++tally.ok;
  }
}

bool runShape(tcp::endpoint relay, const Shape& shape) {
  asio::io_context ioc;
  int left = shape.requests;
  Tally tally;
  for (int i = 0; i < shape.conns; ++i) asio::co_spawn(ioc, drive(relay, shape, left, tally), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  ioc.run();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("  {:<18} {:>4} connections: {:>7} ok, {} failed, {:.1f} s\n", shape.name, shape.conns, tally.ok,
             tally.failed, secs);
  if (tally.failed > 0) fmt::print(stderr, "  first failure: {}\n", tally.firstFailure);
  return tally.failed == 0;
}

using corvane::testing::freePort;

bool waitForPort(tcp::endpoint ep, pid_t child) {
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return false;
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(ep, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool runConfig(const std::string& binary, const std::filesystem::path& dir, const std::string& name,
               const std::string& extra, unsigned short upstreamPort, double scale) {
  const unsigned short port = freePort();
  const auto cfgPath = dir / (name + ".json");
  std::ofstream(cfgPath) << fmt::format(
      R"({{"port": {}, "host": "127.0.0.1", "logfile": "{}", {}
 "server": {{"upstream_max_idle_conns": 1024, "upstream_max_idle_conns_per_host": 1024}},
 "relay": {{"mode": "passthrough", "method": "INHERIT", "url": "http://127.0.0.1:{}", "fixedtoken": "{}",
           "headers": {{"Authorization": "Bearer ${{ACCESSTOKEN}}"}}{}}}}})",
      port, (dir / (name + ".log")).string(), extra == "log" ? "\"access_log\": true," : "", upstreamPort, kToken,
      extra == "strip" ? R"(, "strip_headers": ["X-Request-ID"])" : "");

  const std::string cfg = cfgPath.string();
  char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>(cfg.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (dir / (name + ".out")).string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = 0;
  const int rc = posix_spawn(&child, binary.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    fmt::print(stderr, "cannot start {}: {}\n", binary, std::strerror(rc));
    return false;
  }

  fmt::print("{}:\n", name);
  const tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), port);
  bool ok = waitForPort(relay, child);
  if (!ok) fmt::print(stderr, "corvane did not start listening on port {} (its output: {})\n", port, out);
  const auto n = [scale](int count) { return std::max(1, static_cast<int>(count * scale)); };
  const Shape shapes[] = {
      {"small GET", http::verb::get, "/small", 1, n(2000)},
      {"small GET", http::verb::get, "/small", 64, n(15000)},
      {"small GET", http::verb::get, "/small", 256, n(5000)},
      {"16 KiB GET", http::verb::get, "/16k", 16, n(2000)},
      {"4 KiB POST", http::verb::post, "/post", 16, n(2000)},
  };
  for (const Shape& s : shapes) {
    if (!ok) break;
    ok = runShape(relay, s);
  }

  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "corvane did not exit 0 after SIGTERM (its output: {})\n", out);
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fmt::print(stderr, "usage: {} <corvane-binary> [scale]\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  const double scale = argc == 3 ? std::atof(argv[2]) : 1.0;
  if (!(scale > 0)) {
    fmt::print(stderr, "scale must be a positive number\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/corvane-train-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    fmt::print(stderr, "mkdtemp: {}\n", std::strerror(errno));
    return 1;
  }
  const std::filesystem::path dir = tmpl;

  asio::io_context upstreamIoc;
  tcp::acceptor acc(upstreamIoc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short upstreamPort = acc.local_endpoint().port();
  asio::co_spawn(upstreamIoc, acceptUpstream(acc), asio::detached);
  std::thread upstream([&] { upstreamIoc.run(); });

  // Request ID sent (the default), stripped, and the access log on.
  bool ok = runConfig(binary, dir, "default", "", upstreamPort, scale) &&
            runConfig(binary, dir, "strip", "strip", upstreamPort, scale) &&
            runConfig(binary, dir, "access-log", "log", upstreamPort, scale);

  upstreamIoc.stop();
  upstream.join();
  if (ok) std::filesystem::remove_all(dir);
  fmt::print("{}\n", ok ? "training run complete" : fmt::format("training run FAILED; files kept in {}", dir.string()));
  return ok ? 0 : 1;
}
