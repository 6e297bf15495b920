// The relay server: its construction (New), its run from start-up to stop (Run), the live
// configuration it serves with, and the extension points an embedding program plugs in:
// Options, Router/Route, TokenSource and AuditSink.
//
// Threads: Run blocks the calling thread from start-up to stop; the listeners serve on the
// server's event loops (one per core). The live configuration is one atomic shared pointer:
// each request reads it once (through the router) and keeps that snapshot to its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "relay/health.hpp"
#include "relay/http.hpp"

namespace corvane::token {
class Token;
class Manager;
class Store;
class Transport;
}  // namespace corvane::token

namespace corvane::relay {

class HTTPServer;
class LoopGroup;
class metrics;
struct RelayDeps;
struct TransportSettings;

/// "no route for the request": a Router answers it (possibly wrapped) to make the relay
/// answer 404; any other routing error answers 500.
[[nodiscard]] const Error& ErrNoRoute();

/// One relayed request, as handed to an AuditSink after its response is complete.
struct AuditRecord {
  std::chrono::system_clock::time_point Time;  ///< when the request arrived
  std::string RequestID;
  std::string Method;                 ///< as received
  std::string Path;                   ///< decoded
  std::string ClientIP;
  int Status = 0;
  std::chrono::nanoseconds Duration{0};
  std::int64_t Bytes = 0;             ///< response body bytes
  std::string UpstreamHost;           ///< empty when no target was chosen
  std::string Error;                  ///< the error code; empty on success
};

/// Receives one AuditRecord per relayed request, synchronously on the request's loop, before
/// the access-log line. It cannot fail the request. `ctx` is the request's context (possibly
/// already cancelled when the caller left).
///
/// Thread safety: called from every loop at once.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual void Audit(const util::Context& ctx, const AuditRecord& rec) = 0;
};

/// Supplies access tokens; the token Manager is one.
///
/// Thread safety: called from every loop at once.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  /// A valid token, or an error; completes on the calling coroutine's executor. The wait ends
  /// early when `ctx` ends: with the token package's wait-timeout error when its deadline
  /// passed, with `ctx`'s error when it was cancelled.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::shared_ptr<const token::Token>>> Token(
      const util::Context& ctx) = 0;
};

/// The result of routing one request: the configuration to serve it with and the source of its
/// access token (none when the configuration holds a fixed token).
struct Route {
  std::shared_ptr<const config::Config> Config;
  std::shared_ptr<TokenSource> Tokens;
};

/// Chooses the route of each request.
///
/// Thread safety: called from every loop at once.
class Router {
 public:
  virtual ~Router() = default;
  /// The route for `r`, or an error: ErrNoRoute (wrapped or not) for 404, any other for 500.
  [[nodiscard]] virtual Result<relay::Route> Route(const Request& r) = 0;
};

/// Construction options; copied into the server. The executable sets only Version and Rebuild.
struct Options {
  /// Program version, for the metrics set's build information.
  std::string Version;
  /// Chooses each request's route; absent: the live configuration and the server's token
  /// manager (singleRoute).
  std::shared_ptr<relay::Router> Router;
  /// Wrapped around the relay handler, the first entry outermost.
  std::vector<relay::Middleware> Middleware;
  /// Registers extra endpoints beside health and metrics on the operational multiplexer
  /// (called after the built-in registrations). An error it returns fails the start-up.
  std::function<Result<void>(ServeMux&)> AdminRoutes;
  /// Receives one record per relayed request.
  std::shared_ptr<AuditSink> Audit;
  /// Persistent store handed to the token manager.
  std::shared_ptr<token::Store> TokenStore;
  /// Produces a freshly resolved configuration for the periodic secret re-fetch; required when
  /// `secrets_refresh_interval` is above 0.
  std::function<Result<config::Config>(const util::Context&)> Rebuild;
  /// Number of event loops; 0 means one per CPU the process may run on. Tests set it.
  unsigned Loops = 0;
};

/// The running relay.
///
/// Lifetime: made by New, run once by Run; must outlive Run. Not copyable or movable (the
/// default router and the handlers hold references to it).
/// Thread safety: Run is called once, from one thread; setConfig, the accessors and the
/// handlers are safe from any thread.
class Server final {
 public:
  /// Builds the server from a configuration that has passed Check (its secret placeholders
  /// are not resolved yet). Fails with "secrets_refresh_interval is set but Options.Rebuild is
  /// nil" when a re-fetch interval is set without a rebuilder; nothing is built then.
  [[nodiscard]] static Result<std::unique_ptr<Server>> New(config::Config cfg, Options opts);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The relay handler with the middleware around it, the first middleware outermost.
  [[nodiscard]] relay::Handler Handler();

  /// Starts the listeners, prepares the configuration, obtains the first token and serves until
  /// `ctx` ends (then drains and returns no error) or a listener fails ("server failed: ...").
  /// A start-up failure is returned, unless `ctx` had ended by then ("Stopped before startup
  /// completed", no error).
  [[nodiscard]] Result<void> Run(const util::Context& ctx);

  /// Installs a new live configuration (from the secret re-fetch). Listeners, ports, timeouts
  /// and TLS keep the values Run started with; running requests keep their snapshot.
  void setConfig(std::shared_ptr<const config::Config> cfg);

  // --- For the relay package ---

  /// The live configuration snapshot.
  [[nodiscard]] std::shared_ptr<const config::Config> live() const { return live_.load(); }
  const Options& options() const noexcept { return opts_; }
  relay::Router& router() noexcept { return *router_; }
  /// The token manager; null when a fixed token is configured.
  const std::shared_ptr<token::Manager>& tokens() const noexcept { return tokens_; }
  /// The metrics set, made by New.
  relay::metrics* metrics() const noexcept { return metrics_.get(); }
  bool started() const noexcept { return started_.load(); }
  bool draining() const noexcept { return draining_.load(); }

  /// The relay handler itself, without middleware (handlers.cpp).
  boost::asio::awaitable<void> relayHandler(Request& r, ResponseWriter& w);
  /// What every request's handler shares, made once by New (handlers.cpp).
  [[nodiscard]] std::shared_ptr<const RelayDeps> makeRelayDeps();

  /// Liveness: 200 {"status":"ok"} (health.cpp).
  static boost::asio::awaitable<void> livenessHandler(Request& r, ResponseWriter& w);
  /// Readiness: "starting", "ready" or "draining" with the token summary (health.cpp).
  boost::asio::awaitable<void> readinessHandler(Request& r, ResponseWriter& w);
  /// The metrics set's scrape (health.cpp).
  boost::asio::awaitable<void> metricsHandler(Request& r, ResponseWriter& w);
  /// The summary of the token readiness reports: "fixed" without a token manager.
  [[nodiscard]] relay::tokenStatus tokenStatus() const;
  /// Mounts health, metrics and the embedder's admin routes on `mux` (health.cpp).
  [[nodiscard]] Result<void> registerOperationalEndpoints(ServeMux& mux, const config::Config& cfg);

  /// The addresses the listeners are bound to, once Run has opened them (tests bind port 0).
  std::optional<std::string> RelayAddress() const;
  std::optional<std::string> AdminAddress() const;

 private:
  friend class singleRoute;
  Server(std::shared_ptr<config::Config> cfg, Options opts);

  void shutdown(const config::Config& cfg, HTTPServer& relay, HTTPServer* admin);
  /// Everything of Run after its event loops have started.
  [[nodiscard]] Result<void> serve(const util::Context& ctx, LoopGroup& loops);

  Options opts_;
  std::atomic<std::shared_ptr<const config::Config>> live_;
  std::shared_ptr<token::Manager> tokens_;
  /// tokens_ seen as a token source (what singleRoute hands out); null with a fixed token.
  std::shared_ptr<TokenSource> token_source_;
  /// The token manager's transport (relay settings, CA bundle set by Run); null with a fixed token.
  std::shared_ptr<token::Transport> token_transport_;
  std::shared_ptr<relay::Router> router_;
  std::shared_ptr<relay::metrics> metrics_;
  std::shared_ptr<const RelayDeps> relay_deps_;
  std::unique_ptr<TransportSettings> transport_;
  /// What the token manager holds, for readiness; unset exactly when there is no manager.
  std::function<HeldToken()> token_status_;
  std::atomic<bool> started_{false};
  std::atomic<bool> draining_{false};

  mutable std::mutex addr_mu_;
  std::optional<std::string> relay_addr_;
  std::optional<std::string> admin_addr_;
};

/// The default router: the live configuration and the server's token manager, read anew for
/// every request. Never fails.
class singleRoute final : public relay::Router {
 public:
  explicit singleRoute(Server& srv) : srv_(srv) {}
  [[nodiscard]] Result<relay::Route> Route(const Request& r) override;

 private:
  Server& srv_;
};

}  // namespace corvane::relay
