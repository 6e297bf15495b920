// A relay on loopback for handler tests: a fake upstream (a real HTTP server whose answers the
// test scripts), a raw upstream for answers no well-behaved server writes, the relay itself on
// its own listener, a blocking caller, and fakes for the router, token source and audit sink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "config/config.hpp"
#include "internal/log/log.hpp"
#include "relay/handlers.hpp"
#include "relay/http.hpp"
#include "relay/httpserver.hpp"
#include "relay/server.hpp"

namespace corvane::relay::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

/// What the fake upstream received.
struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  std::string header(std::string_view name) const;  // first value, "" when absent
  std::size_t count(std::string_view name) const;
};

/// A scripted upstream: records each request (body read whole) and answers with `answer`.
class Upstream {
 public:
  using Answer = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;
  explicit Upstream(LoopGroup& loops);
  ~Upstream();
  void answer(Answer a);
  /// "http://127.0.0.1:<port>"
  std::string url() const { return url_; }
  std::vector<Seen> seen() const;
  /// Stops serving; the loops must still run.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<HTTPServer> server_;
  std::string url_;
};

/// Answers every connection with fixed bytes after reading the request head, then closes it
/// (or keeps it open without a word when `bytes` is empty, until destroyed).
class RawUpstream {
 public:
  explicit RawUpstream(std::string bytes);
  ~RawUpstream();
  std::string url() const;

 private:
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::string bytes_;
  std::thread thread_;
};

/// The endpoint of "127.0.0.1:<port>", as start() returns it.
asio::ip::tcp::endpoint endpointOf(const std::string& hostport);

/// A port on 127.0.0.1 where nothing listens.
unsigned short closedPort();

/// The caller's view of one exchange.
struct Reply {
  int status = 0;
  http::fields headers;
  std::string body;
  boost::system::error_code ec;  // set when the answer was cut off
};

/// Sends `req` to `hostport` and reads the answer (blocking, with a 10 s guard).
Reply send(const std::string& hostport, http::request<http::string_body> req);
/// A request with the given method, target and body ("Content-Length" set unless chunked).
http::request<http::string_body> request(http::verb method, std::string target, std::string body = {},
                                         bool chunked = false);

/// Router whose answer the test chooses.
class FakeRouter final : public relay::Router {
 public:
  std::function<Result<relay::Route>(const Request&)> fn;
  Result<relay::Route> Route(const Request& r) override { return fn(r); }
};

/// A token source that answers from a script; with `hang` it waits until the context ends.
class FakeTokens final : public TokenSource {
 public:
  std::function<Result<std::shared_ptr<const token::Token>>()> answer;
  bool hang = false;
  asio::awaitable<Result<std::shared_ptr<const token::Token>>> Token(const util::Context& ctx) override;
};
/// A token whose access token text the hooks of `tokenHooks` read.
std::shared_ptr<const token::Token> makeToken(std::string text);
TokenHooks tokenHooks(std::optional<Error> waitTimeout = std::nullopt,
                      std::function<bool(const Error&)> isPermanent = nullptr);

/// Collects audit records; waits for them.
class RecordingAudit final : public AuditSink {
 public:
  void Audit(const util::Context& ctx, const AuditRecord& rec) override;
  /// The records once there are at least `n` (fails the test after 10 s).
  std::vector<AuditRecord> wait(std::size_t n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AuditRecord> records_;
};

/// Parses a configuration the way the executable does.
std::shared_ptr<const config::Config> parseConfig(const std::string& json);

/// The relay on 127.0.0.1 with one loop (its own outbound client), a scripted router and
/// token hooks, the process logger captured as JSON lines at debug level.
class RelayFixture {
 public:
  RelayFixture();
  ~RelayFixture();

  LoopGroup loops{1};
  Upstream upstream{loops};
  FakeRouter router;
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  std::shared_ptr<relay::metrics> metrics;
  RelayDeps deps;

  /// Serves every request with `cfg` and the fake token source.
  void serveWith(std::shared_ptr<const config::Config> cfg, bool withTokens = false);
  /// Starts the relay listener; returns "127.0.0.1:<port>".
  std::string start();
  Reply call(http::request<http::string_body> req) { return send(start(), std::move(req)); }

  /// The access-log records ("msg":"request") written so far, as JSON objects.
  std::vector<boost::json::object> accessLog() const;
  /// Waits (up to 10 s) until `n` access-log lines are written: the audit sink is called
  /// before the line, so a test that waited for the record waits for the line too.
  void waitForAccessLog(std::size_t n) const;
  /// Every log record written so far.
  std::vector<boost::json::object> logRecords() const;

 private:
  std::unique_ptr<HTTPServer> relay_;
  std::string addr_;
  std::shared_ptr<log::BufferWriter> logBuf_ = std::make_shared<log::BufferWriter>();
  std::optional<log::Logger> savedLogger_;
};

}  // namespace corvane::relay::test
