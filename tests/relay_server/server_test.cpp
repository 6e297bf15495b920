/*
 * Drives a relay server over loopback connections and checks its life from start-up through the
 * shutdown delay and the drain to the closed port. The end-to-end tests build a config, run the
 * server on a thread of its own or on the test's thread, send raw requests, and compare the
 * answers with what was logged. The log is process-wide state, so a capture is declared ahead of
 * the server to outlive it, and message lists are compared after Run has returned. The later tests
 * call token status, readiness encoding, endpoint registration and signal capture directly,
 * without a running server.
 */
#include "relay/server.hpp"

#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/log/log.hpp"
#include "relay/health.hpp"
#include "relay/httpserver.hpp"
#include "relay/signals.hpp"
#include "relay_server/loopback_config.hpp"
#include "support/free_port.hpp"
#include "relay_server/raw_client.hpp"
#include "relay_server/running.hpp"

namespace corvane::relay {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::PortOf;
using testing::RawConn;
using testing::Running;

/// Routes the process's structured log into memory for one test.
class LogCapture {
 public:
  // Saves the current default logger before replacing it, so that the destructor can put it back.
  // The level is debug so that records below INFO are captured too.
  LogCapture() : prev_(log::Default()), buf_(std::make_shared<log::BufferWriter>()) {
    log::HandlerOptions o;
    o.level = log::Level::kDebug;
    log::SetDefault(log::Logger(log::NewJSONHandler(buf_, o)), log::LineRouting::kKeep);
  }
  // Runs after a Running declared later in the same test has stopped its server, because locals
  // are destroyed in reverse order. Declared the other way round, the last records of the shutdown
  // could go to the restored logger.
  ~LogCapture() { log::SetDefault(prev_, log::LineRouting::kKeep); }

  std::vector<json::object> Records() const {
    std::vector<json::object> out;
    // Each captured line has to be one whole JSON object; anything else makes parse or as_object
    // throw and fails the test.
    for (const auto& line : buf_->Lines()) out.push_back(json::parse(line).as_object());
    return out;
  }
  /// The messages in order, without the access log.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) {
      // Access records depend on how many requests a test sends, for instance while it polls, so
      // they would make exact comparisons of the message list unstable.
      if (r.at("msg") != "request") out.emplace_back(r.at("msg").as_string());
    }
    return out;
  }
  // Returns a copy of the first record whose message matches exactly, or nothing. Tests use the
  // empty result to prove that a stage was not reached.
  std::optional<json::object> Find(std::string_view msg) const {
    for (auto& r : Records()) {
      if (r.at("msg").as_string() == msg) return r;
    }
    return std::nullopt;
  }

 private:
  log::Logger prev_;
  std::shared_ptr<log::BufferWriter> buf_;
};

// Gives a string without its JSON quotes, so INFO compares equal to "INFO"; any other value comes
// back serialized, such as false as "false".
std::string text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

using testing::freePort;

// The fixed token needs no login, which is why readiness reports the token state "fixed". The
// relay URL is a placeholder for tests that relay nothing; a test that does relay replaces it.
config::Config baseConfig() {
  config::Config cfg = testing::LoopbackConfig();
  cfg.Relay.Mode = "passthrough";
  cfg.Relay.URL = "http://127.0.0.1:9/";
  cfg.Relay.FixedToken = "fixed-token-value";
  return cfg;
}

/// Answers every relayed request with 404 "no_route" without an upstream.
class NoRoutes final : public Router {
 public:
  // Fails the routing step itself, so a "no_route" body proves that a request went to the relay
  // handler and not to an operational endpoint.
  Result<relay::Route> Route(const Request&) override { return Fail(ErrNoRoute()); }
};

Options versionOptions(std::string v) {
  Options o;
  o.Version = std::move(v);
  return o;
}

// For servers whose Run is called on the test's own thread and is expected to end by itself with
// an error.
Options oneLoop() {
  Options o;
  o.Loops = 1;
  return o;
}

// Opens a new connection for each call and asks for it to be closed afterwards, so no idle
// connection is left to hold up a later drain. Empty when the connection is refused or no complete
// response arrives.
std::optional<testing::RawResponse> get(unsigned short port, std::string_view method, std::string_view path) {
  RawConn c(port);
  if (!c.ok()) return std::nullopt;
  c.Send(std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Read must be told about HEAD: the answer carries the content-length of the GET body, and Read
  // would otherwise wait for bytes that do not come until it times out.
  return c.Read(method == "HEAD");
}

TEST(Run, ServesOperationalEndpointsOnTheRelayPortAndStopsCleanly) {
  LogCapture logs;
  Running run(baseConfig(), versionOptions("1.2.3"));
  ASSERT_TRUE(run.WaitStarted());
  const unsigned short port = run.RelayPort();

  auto live = get(port, "GET", "/healthz");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(live->header("content-type"), "application/json");
  EXPECT_EQ(live->header("cache-control"), "no-store");

  auto ready = get(port, "GET", "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "{\"status\":\"ready\",\"token\":{\"state\":\"fixed\"}}\n");
  EXPECT_EQ(ready->header("cache-control"), "no-store");

  // Every method reaches the operational endpoints; HEAD gets the head only.
  auto post = get(port, "POST", "/readyz");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, ready->body);
  auto head = get(port, "HEAD", "/readyz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD announces the size of the body that GET returned, though it sends none.
  EXPECT_EQ(head->header("content-length"), std::to_string(ready->body.size()));
  EXPECT_EQ(head->body, "");

  auto metrics = get(port, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("corvane_build_info"), std::string::npos);
  EXPECT_NE(metrics->body.find("1.2.3"), std::string::npos);
  EXPECT_EQ(metrics->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // The scraper's Accept reaches the exposition: a protocol-buffer stream, whose first
  // message (length-prefixed) starts with the first family's name, field 1.
  RawConn proto(port);
  ASSERT_TRUE(proto.ok());
  proto.Send(
      "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAccept: "
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.8,"
      "text/plain;version=0.0.4;q=0.2\r\n\r\n");
  auto stream = proto.Read(false);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->header("content-type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
  ASSERT_GT(stream->body.size(), 3u);
  // The length prefix is a varint with seven bits per byte, and the high bit says that another
  // byte follows. A length of 100 takes one byte (0x64), while 300 takes two (0xAC 0x02), so the
  // message starts at index 1 or 2.
  const std::size_t prefix = (static_cast<unsigned char>(stream->body[0]) & 0x80) != 0 ? 2 : 1;
  // 0x0a is the protocol-buffer key for field 1 with a length-delimited value: (1 << 3) | 2 = 10.
  EXPECT_EQ(stream->body[prefix], '\x0a');
  EXPECT_NE(stream->body.find("corvane_build_info"), std::string::npos);

  run.Stop();
  // Wait joins the server thread's result, so the log is complete when the messages are compared
  // below. It takes the future's value and can be called once per Running.
  auto res = run.Wait();
  EXPECT_TRUE(res) << res.error().message();
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{"Relay server listening", "Draining in-flight requests",
                                                       "Server stopped"}));
  auto listening = logs.Find("Relay server listening");
  ASSERT_TRUE(listening);
  EXPECT_EQ(text(listening->at("level")), "INFO");
  // The record shows the configured address, with port 0, not the port the kernel picked. The real
  // one comes from RelayAddress, which RelayPort reads.
  EXPECT_EQ(text(listening->at("addr")), "127.0.0.1:0");
  EXPECT_EQ(text(listening->at("relay_mode")), "passthrough");
  EXPECT_EQ(listening->at("tls"), json::value(false));
  EXPECT_EQ(logs.Find("Draining in-flight requests")->at("shutdown_timeout_seconds"), json::value(15));
  // Stopped: the port is closed.
  RawConn after(port);
  EXPECT_FALSE(after.ok());
}

TEST(Run, ReadinessSaysDrainingDuringTheShutdownDelay) {
  LogCapture logs;
  config::Config cfg = baseConfig();
  // One second keeps the server answering after the stop signal for long enough to see the
  // draining state.
  cfg.Server.ShutdownDelay = 1;
  Running run(cfg, Options{});
  ASSERT_TRUE(run.WaitStarted());
  const unsigned short port = run.RelayPort();
  run.Stop();
  std::optional<testing::RawResponse> ready;
  // Stop merely signals the server thread, so the first probes may still get 200. The loop probes
  // up to 100 times, 10 ms apart, and ends at the first 503.
  for (int i = 0; i < 100; ++i) {
    ready = get(port, "GET", "/readyz");
    if (ready && ready->status == 503) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "{\"status\":\"draining\",\"token\":{\"state\":\"fixed\"}}\n");
  // Still serving during the delay: liveness answers.
  auto live = get(port, "GET", "/healthz");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_TRUE(run.Wait());
  auto delay = logs.Find("Shutdown signal received, waiting before draining");
  ASSERT_TRUE(delay);
  EXPECT_EQ(delay->at("shutdown_delay_seconds"), json::value(1));
  EXPECT_EQ(logs.Messages(),
            (std::vector<std::string>{"Relay server listening", "Shutdown signal received, waiting before draining",
                                      "Draining in-flight requests", "Server stopped"}));
}

TEST(Run, AdminPortTakesTheOperationalEndpoints) {
  LogCapture logs;
  config::Config cfg = baseConfig();
  // The admin port must be known in advance, since Running offers the relay port alone.
  const unsigned short admin_port = freePort();
  cfg.AdminPort = admin_port;
  Options opts;
  // With this router the two ports answer unknown paths differently: the relay gives a 404 holding
  // "no_route", the admin mux a plain "404 page not found".
  opts.Router = std::make_shared<NoRoutes>();
  opts.AdminRoutes = [](ServeMux& mux) {
    return mux.Handle("/extra", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      (void)co_await w.Write("extra");
    });
  };
  Running run(cfg, opts);
  ASSERT_TRUE(run.WaitStarted());

  auto ready = get(admin_port, "GET", "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  auto extra = get(admin_port, "GET", "/extra");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->body, "extra");
  auto other = get(admin_port, "GET", "/anything");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "404 page not found\n");
  // On the relay port the same paths are relayed like any other.
  for (const char* path : {"/healthz", "/readyz", "/metrics", "/extra"}) {
    auto relayed = get(run.RelayPort(), "GET", path);
    ASSERT_TRUE(relayed) << path;
    EXPECT_EQ(relayed->status, 404) << path;
    EXPECT_NE(relayed->body.find("\"no_route\""), std::string::npos) << relayed->body;
  }
  run.Stop();
  EXPECT_TRUE(run.Wait());
  auto admin = logs.Find("Admin server listening");
  ASSERT_TRUE(admin);
  EXPECT_EQ(text(admin->at("addr")), "127.0.0.1:" + std::to_string(admin_port));
  // The admin port opens ahead of the relay port, so its message comes first.
  EXPECT_EQ(logs.Messages().front(), "Admin server listening");
}

TEST(Run, AdminPortInUseFailsTheServerAfterStartup) {
  LogCapture logs;
  auto holder = std::make_unique<testing::PortHolder>();
  const unsigned short admin_port = holder->port();

  config::Config cfg = baseConfig();
  cfg.AdminPort = admin_port;
  auto srv = Server::New(cfg, oneLoop());
  ASSERT_TRUE(srv);
  // This context is not cancelled by anyone, so Run returns here because of the bind failure and
  // not because of a stop.
  auto res = (*srv)->Run(util::Context::Background());
  // The holder is released after Run has returned; letting go earlier could allow the admin bind
  // to succeed.
  holder.reset();
  ASSERT_FALSE(res);
  const std::string addr = "127.0.0.1:" + std::to_string(admin_port);
  EXPECT_EQ(res.error().message(),
            "server failed: admin server: listen tcp " + addr + ": bind: Address already in use");
  // Start-up went on to open the relay port, which is closed again.
  EXPECT_TRUE(logs.Find("Relay server listening"));
  // started() stays true after Run has failed: it records that start-up completed, not that the
  // server is still running.
  EXPECT_TRUE((*srv)->started());
  RawConn relay(PortOf(*(*srv)->RelayAddress()));
  EXPECT_FALSE(relay.ok());
  // A failed server skips the drain stage, unlike one that was asked to stop.
  EXPECT_FALSE(logs.Find("Draining in-flight requests"));
}

TEST(Run, StartupFailuresCloseTheAdminPortAndAStopMakesThemClean) {
  // A certificate that cannot be loaded fails start-up after the admin port has opened.
  config::Config cfg = baseConfig();
  cfg.TLS.CertFile = "/nonexistent/cert.pem";
  cfg.TLS.KeyFile = "/nonexistent/key.pem";
  // The same broken certificate is tried twice. Without a stop signal Run returns the TLS error;
  // with the signal given beforehand the failure counts as a clean stop and Run succeeds.
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "after the stop signal" : "while running");
    LogCapture logs;
    const unsigned short admin_port = freePort();
    cfg.AdminPort = admin_port;
    auto [res, srv] = testing::RunStartup(cfg, stopped);
    // A null server would mean that New refused the config, so this check places the failure
    // inside Run.
    ASSERT_TRUE(srv);
    if (stopped) {
      EXPECT_TRUE(res) << res.error().message();
      EXPECT_TRUE(logs.Find("Stopped before startup completed"));
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().message().starts_with("failed to set up TLS: ")) << res.error().message();
      EXPECT_FALSE(logs.Find("Stopped before startup completed"));
    }
    EXPECT_TRUE(logs.Find("Admin server listening"));
    EXPECT_FALSE(logs.Find("Relay server listening"));
    EXPECT_FALSE(srv->started());
    RawConn admin(admin_port);
    EXPECT_FALSE(admin.ok());
  }
  // A liveness path of "/" leaves no room for the relay's catch-all on the relay port.
  config::Config slash = baseConfig();
  // No admin port is set here, so the liveness endpoint and the relay handler both claim "/" on
  // the same mux, and the second registration fails.
  slash.Health.LivenessPath = "/";
  auto srv = Server::New(slash, oneLoop());
  ASSERT_TRUE(srv);
  auto res = (*srv)->Run(util::Context::Background());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "failed to register the relay handler: path / registered twice");
}

TEST(Run, ShutdownPastItsTimeoutIsReportedAndRunStillSucceeds) {
  LogCapture logs;
  config::Config cfg = baseConfig();
  // One second against the handler's 30-second wait: the drain cannot finish in time and has to
  // cancel the request.
  cfg.Server.ShutdownTimeout = 1;
  // The handler uses both promises by reference from a loop thread, so they are declared before
  // the Running that owns the server. Each can be set once, which fits the single /slow request
  // sent.
  std::promise<void> started;
  std::promise<bool> cancelled;
  Options opts;
  opts.Middleware.push_back([&](Handler next) -> Handler {
    return [&, next](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      if (r.Path() != "/slow") co_return co_await next(r, w);
      started.set_value();
      asio::steady_timer t(co_await asio::this_coro::executor, 30s);
      // as_tuple hands the error back as a value instead of throwing, so the handler can report
      // how its wait ended.
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      // True needs both signs of a forced stop: the timer was aborted rather than expiring, and
      // the request itself says it was cancelled.
      cancelled.set_value(ec == asio::error::operation_aborted && r.Cancelled());
    };
  });
  Running run(cfg, opts);
  ASSERT_TRUE(run.WaitStarted());
  RawConn slow(run.RelayPort());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Stop must wait until the handler is running; otherwise there might be no request in flight and
  // the shutdown would finish within its timeout.
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  run.Stop();
  EXPECT_TRUE(run.Wait());
  auto was_cancelled = cancelled.get_future();
  ASSERT_EQ(was_cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(was_cancelled.get());
  auto incomplete = logs.Find("Graceful shutdown incomplete");
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(text(incomplete->at("level")), "WARN");
  EXPECT_EQ(text(incomplete->at("error")), "context deadline exceeded");
  EXPECT_EQ(logs.Messages().back(), "Server stopped");
  EXPECT_TRUE(slow.WaitClosed());
}

TEST(Run, RelaysThroughTheLoopsOwnClients) {
  // The upstream: a server of its own on loopback that echoes what it was sent.
  LoopGroup upstream_loops(1);
  // Echoes method, target, Authorization and body in one line, so a single comparison shows what
  // the relay sent on. "ERR" stands in for a body that could not be read.
  HTTPServer upstream("127.0.0.1:0", {}, [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = co_await r.ReadAll();
    std::string auth;
    if (auto it = r.Header().find("Authorization"); it != r.Header().end()) auth = it->value();
    w.Header().set("X-Upstream", "yes");
    const std::string echo =
        std::string(r.Method()) + " " + std::string(r.Target()) + " " + auth + " " + (body ? *body : "ERR");
    (void)co_await w.Write(echo);
  });
  ASSERT_TRUE(upstream.Listen(upstream_loops, 0, {}));
  upstream_loops.Start();

  config::Config cfg = baseConfig();
  // The path and query of the incoming request are appended to this base: /users/0?q=1 reaches the
  // upstream as /api/users/0?q=1.
  cfg.Relay.URL = "http://" + *upstream.LocalAddress() + "/api";
  // With "inherit" the upstream sees the client's own method, here POST.
  cfg.Relay.Method = "inherit";
  // The placeholder is filled with the fixed token, so the upstream receives "Bearer
  // fixed-token-value".
  cfg.Relay.Headers = {{"Authorization", "Bearer ${ACCESSTOKEN}"}};
  cfg.AccessLog = false;
  Running run(cfg, Options{});
  ASSERT_TRUE(run.WaitStarted());
  // Several connections, so that more than one loop (and its client) is likely used.
  for (int i = 0; i < 6; ++i) {
    RawConn c(run.RelayPort());
    ASSERT_TRUE(c.Send("POST /users/" + std::to_string(i) +
                       "?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello"));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("x-upstream"), "yes");
    EXPECT_EQ(r->body, "POST /api/users/" + std::to_string(i) + "?q=1 Bearer fixed-token-value hello");
    EXPECT_EQ(r->header("x-request-id").size(), 32u);
  }
  run.Stop();
  EXPECT_TRUE(run.Wait());
  // Closed after the relay has stopped, so no relayed request loses its upstream halfway.
  upstream.Close();
}

TEST(Server, MiddlewareRunsFirstEntryOutermost) {
  std::mutex mu;
  std::vector<std::string> order;
  // Each layer copies name because the lambdas outlive the call to tag; mu and order are captured
  // by reference and outlive the server.
  auto tag = [&](std::string name) -> Middleware {
    return [&, name](Handler next) -> Handler {
      return [&, name, next](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        {
          // The lock ends before the co_await, so the mutex is not held while the coroutine is
          // suspended or while the next middleware takes the same lock.
          std::lock_guard lk(mu);
          order.push_back(name);
        }
        co_await next(r, w);
      };
    };
  };
  Options opts;
  opts.Router = std::make_shared<NoRoutes>();
  opts.Middleware = {tag("A"), tag("B")};
  Running run(baseConfig(), opts);
  ASSERT_TRUE(run.WaitStarted());
  auto r = get(run.RelayPort(), "GET", "/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));
}

TEST(Server, NewAndTheDefaultRouter) {
  config::Config cfg = baseConfig();
  // A refresh interval without a Rebuild function makes New itself fail, before anything runs.
  cfg.SecretsRefreshInterval = 60;
  auto refused = Server::New(cfg, Options{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "secrets_refresh_interval is set but Options.Rebuild is nil");

  cfg.SecretsRefreshInterval = 0;
  auto srv = Server::New(cfg, Options{});
  ASSERT_TRUE(srv);
  Request r;
  auto first = (*srv)->router().Route(r);
  ASSERT_TRUE(first);
  // Compares pointers: the route shares the live snapshot and does not hold a copy of equal
  // content.
  EXPECT_EQ(first->Config, (*srv)->live());
  EXPECT_EQ(first->Config->Relay.FixedToken, "fixed-token-value");
  EXPECT_EQ(first->Tokens, nullptr);
  EXPECT_EQ((*srv)->tokenStatus().State, "fixed");

  auto next = std::make_shared<config::Config>(cfg);
  // The change goes into a new Config object, not into the live one, which is what lets an earlier
  // route keep its old token.
  next->Relay.FixedToken = "rotated";
  (*srv)->setConfig(next);
  auto second = (*srv)->router().Route(r);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Config->Relay.FixedToken, "rotated");
  // A request that routed before the swap keeps its snapshot.
  EXPECT_EQ(first->Config->Relay.FixedToken, "fixed-token-value");
}

// An empty optional means that no manager holds tokens, while a default HeldToken means that a
// manager has none yet. Seconds round down, not toward zero: 3542.9 gives 3542, -0.4 gives -1 and
// -2.5 gives -3, so a token that has just expired does not show 0. A renewal error decides the
// state whether or not the token is still valid.
TEST(Health, TokenStatusRules) {
  // One instant is used both to build the cases and to evaluate them, so elapsed test time cannot
  // move a value across a second boundary.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::optional<HeldToken> held;
    std::string state;
    std::optional<std::int64_t> seconds;
  };
  const std::vector<Case> cases = {
      {"no manager", std::nullopt, "fixed", std::nullopt},
      {"no token yet", HeldToken{}, "none", std::nullopt},
      {"0.4 s left", HeldToken{now + 400ms, std::nullopt}, "valid", 0},
      {"3542.9 s left", HeldToken{now + 3542900ms, std::nullopt}, "valid", 3542},
      {"0.4 s past", HeldToken{now - 400ms, std::nullopt}, "expired", -1},
      {"renewal failed, still valid", HeldToken{now + 10s, Error::New("idp down")}, "renewal_failed", 10},
      {"renewal failed, expired", HeldToken{now - 2500ms, Error::New("idp down")}, "renewal_failed", -3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const tokenStatus ts = tokenStatusOf(tc.held, now);
    EXPECT_EQ(ts.State, tc.state);
    EXPECT_EQ(ts.ExpiresInSeconds, tc.seconds);
  }
}

// Absent values drop their key instead of becoming null: no seconds means no "expires_in_seconds",
// and no token status means no "token". The encoder adds no newline, though the body served over
// HTTP ends with one.
TEST(Health, ReadinessBodies) {
  EXPECT_EQ(encodeReadiness({"starting", tokenStatus{"fixed", std::nullopt}}),
            R"({"status":"starting","token":{"state":"fixed"}})");
  EXPECT_EQ(encodeReadiness({"ready", tokenStatus{"valid", 3542}}),
            R"({"status":"ready","token":{"state":"valid","expires_in_seconds":3542}})");
  EXPECT_EQ(encodeReadiness({"draining", tokenStatus{"expired", -1}}),
            R"({"status":"draining","token":{"state":"expired","expires_in_seconds":-1}})");
  EXPECT_EQ(encodeReadiness({"ready", std::nullopt}), R"({"status":"ready"})");
}

// An unset Enabled counts as on, and health covers liveness and readiness together. The server is
// not run; the config passed to the call decides, not the one the server was built with.
TEST(Health, RegistrationFollowsTheConfiguration) {
  auto srv = Server::New(baseConfig(), Options{});
  ASSERT_TRUE(srv);
  struct Case {
    std::optional<bool> health, metrics;
    std::vector<std::string> registered, absent;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"/healthz", "/readyz", "/metrics"}, {}},
      {true, false, {"/healthz", "/readyz"}, {"/metrics"}},
      {false, true, {"/metrics"}, {"/healthz", "/readyz"}},
  };
  for (const auto& tc : cases) {
    config::Config cfg = baseConfig();
    cfg.Health.Enabled = tc.health;
    cfg.Metrics.Enabled = tc.metrics;
    // A fresh mux per case, because paths left from the previous case would show up as present or
    // clash as registered twice.
    ServeMux mux;
    ASSERT_TRUE((*srv)->registerOperationalEndpoints(mux, cfg));
    for (const auto& p : tc.registered) EXPECT_NE(mux.Match(p), nullptr) << p;
    for (const auto& p : tc.absent) EXPECT_EQ(mux.Match(p), nullptr) << p;
  }
}

TEST(SignalCapture, FirstSignalCancelsLaterOnesAreSwallowed) {
  // Must exist before the first raise, since the default action of SIGTERM would end the test
  // process.
  SignalCapture stop;
  EXPECT_FALSE(stop.Context().Done());
  EXPECT_EQ(stop.Received(), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(stop.Context().WaitFor(5s));
  EXPECT_EQ(stop.Received(), SIGTERM);
  // A second signal during the drain must not end the process.
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  // Leaves time for the later signals to be handled, so the check below would notice if one
  // replaced the first.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stop.Received(), SIGTERM);
  stop.Release();
  // Releasing twice is deliberate: the second call has to be harmless.
  stop.Release();
}

}  // namespace
}  // namespace corvane::relay
