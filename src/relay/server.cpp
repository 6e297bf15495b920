#include "relay/server.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/log/log.hpp"
#include "relay/cafile.hpp"
#include "relay/curl_multi.hpp"
#include "relay/h1client.hpp"
#include "relay/httpclient.hpp"
#include "relay/httpserver.hpp"
#include "relay/metrics.hpp"
#include "relay/secretrefresh.hpp"
#include "token/manager.hpp"

namespace corvane::relay {

namespace asio = boost::asio;

const Error& ErrNoRoute() {
  static const Error err = Error::New("no route for the request");
  return err;
}

Result<relay::Route> singleRoute::Route(const Request&) {
  return relay::Route{srv_.live(), srv_.token_source_};
}

namespace {

/// Hands a renewal's outcome (or the end of the wait) back to the loop the request runs on; the
/// work guard keeps that loop running while the outcome is on its way.
struct awaitRenewal {
  std::shared_ptr<token::Manager> m;
  util::Context ctx;
  asio::any_io_executor loop;

  template <class Handler>
  void operator()(Handler handler) {
    struct Pending {
      Handler handler;
      asio::executor_work_guard<asio::any_io_executor> guard;
    };
    auto p = std::make_shared<Pending>(Pending{std::move(handler), asio::make_work_guard(loop)});
    m->AsyncToken(ctx, [p](Result<token::TokenPtr> res) {
      auto ex = p->guard.get_executor();
      asio::post(ex, [p, res = std::move(res)]() mutable {
        p->guard.reset();
        std::move(p->handler)(std::move(res));
      });
    });
  }
};

/// The token manager as the relay's token source. A request that finds no valid token waits
/// on its own loop: the renewal runs on the manager's threads and its outcome is posted back,
/// so a waiting request holds no thread.
class managerSource final : public TokenSource {
 public:
  explicit managerSource(std::shared_ptr<token::Manager> m) : m_(std::move(m)) {}

  asio::awaitable<Result<token::TokenPtr>> Token(const util::Context& ctx) override {
    if (token::TokenPtr cur = m_->Current(); cur && !m_->expired(cur)) co_return cur;
    // Each co_await its own statement: with g++ 12 a co_await inside the braced initializer of
    // `init` released its context copy twice (a use-after-free under load).
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    awaitRenewal init{m_, ctx, loop};
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void(Result<token::TokenPtr>)>(std::move(init),
                                                                                                  asio::use_awaitable);
    Result<token::TokenPtr> res = co_await std::move(op);
    co_return res;
  }

 private:
  std::shared_ptr<token::Manager> m_;
};

/// The token manager's transport: the shared outbound settings (timeouts, proxy choice), with
/// the configured CA bundle added once Run has prepared the configuration.
class deferredTransport final : public token::Transport {
 public:
  explicit deferredTransport(const TransportSettings& s) : proxies_(s.proxyEnv ? *s.proxyEnv : ProxyEnv::FromProcess()) {
    opts_.connectTimeout = s.connectTimeout;
    opts_.keepAlive = s.keepAlive;
    if (s.caFile) opts_.caFile = *s.caFile;
    opts_.proxyFor = [proxies = proxies_](std::string_view url) { return proxies.forURL(url); };
    inner_ = token::NewCurlTransport(opts_);
  }

  void setCAFile(const std::string& caFile) {
    token::TransportOptions opts = opts_;
    opts.caFile = caFile;
    auto next = token::NewCurlTransport(std::move(opts));
    std::lock_guard lk(mu_);
    inner_ = std::move(next);
  }

  Result<token::HTTPResponse> Exchange(const util::Context& ctx, const token::HTTPRequest& req,
                                       std::chrono::nanoseconds timeout, std::size_t maxBody) override {
    std::shared_ptr<token::Transport> t;
    {
      std::lock_guard lk(mu_);
      t = inner_;
    }
    return t->Exchange(ctx, req, timeout, maxBody);
  }

 private:
  const ProxySelector proxies_;
  token::TransportOptions opts_;
  std::mutex mu_;
  std::shared_ptr<token::Transport> inner_;
};

}  // namespace

Server::Server(std::shared_ptr<config::Config> cfg, Options opts)
    : opts_(std::move(opts)), live_(std::move(cfg)), transport_(std::make_unique<TransportSettings>()) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::New(config::Config cfg, Options opts) {
  if (cfg.SecretsRefreshInterval > 0 && !opts.Rebuild) {
    return Fail(Error::New("secrets_refresh_interval is set but Options.Rebuild is nil"));
  }
  std::unique_ptr<Server> srv(new Server(std::make_shared<config::Config>(std::move(cfg)), std::move(opts)));
  srv->metrics_ = newMetrics(srv->opts_.Version);
  const config::Config& initial = *srv->live();
  if (initial.Relay.FixedToken.empty()) {
    srv->token_transport_ = std::make_shared<deferredTransport>(*srv->transport_);
    srv->tokens_ = token::Manager::NewManager(token::SettingsFrom(initial), srv->token_transport_,
                                              srv->opts_.TokenStore, srv->metrics_);
    srv->token_source_ = std::make_shared<managerSource>(srv->tokens_);
    std::weak_ptr<token::Manager> weak = srv->tokens_;
    srv->token_status_ = [weak] {
      HeldToken held;
      if (auto m = weak.lock()) {
        auto [tok, err] = m->Status();
        if (tok) held.ExpiresAt = tok->ExpiresAt;
        held.LastError = std::move(err);
      }
      return held;
    };
    // Registered once on a fresh registry, so it cannot fail.
    (void)srv->metrics_->registerTokenExpiry([weak]() -> std::optional<util::SysTime> {
      auto m = weak.lock();
      if (!m) return std::nullopt;
      token::TokenPtr tok = m->Current();
      if (!tok) return std::nullopt;
      return tok->ExpiresAt;
    });
  }
  srv->router_ = srv->opts_.Router ? srv->opts_.Router : std::make_shared<singleRoute>(*srv);
  srv->relay_deps_ = srv->makeRelayDeps();
  return srv;
}

relay::Handler Server::Handler() {
  relay::Handler h = [this](Request& r, ResponseWriter& w) { return relayHandler(r, w); };
  for (auto it = opts_.Middleware.rbegin(); it != opts_.Middleware.rend(); ++it) {
    if (*it) h = (*it)(std::move(h));
  }
  return h;
}

void Server::setConfig(std::shared_ptr<const config::Config> cfg) {
  std::shared_ptr<const token::Settings> settings = tokens_ ? token::SettingsFrom(*cfg) : nullptr;
  live_.store(std::move(cfg));
  if (tokens_) tokens_->Update(std::move(settings));
}

std::optional<std::string> Server::RelayAddress() const {
  std::lock_guard lk(addr_mu_);
  return relay_addr_;
}

std::optional<std::string> Server::AdminAddress() const {
  std::lock_guard lk(addr_mu_);
  return admin_addr_;
}

namespace {

/// A configured number of seconds as a duration; beyond a century it makes no difference, and
/// clamping keeps the conversion to nanoseconds from overflowing.
std::chrono::seconds configSeconds(std::int64_t s) {
  constexpr std::int64_t kCentury = 100LL * 366 * 24 * 3600;
  return std::chrono::seconds(std::clamp<std::int64_t>(s, 0, kCentury));
}

/// One HTTP server for `port` with the listener limits of `cfg`.
std::unique_ptr<HTTPServer> newHTTPServer(const config::Config& cfg, std::int64_t port, Handler handler) {
  const config::ServerConfig& sc = cfg.Server;
  HTTPSettings st;
  st.read_header_timeout = configSeconds(sc.ReadHeaderTimeout);
  st.read_timeout = configSeconds(sc.ReadTimeout);
  st.write_timeout = configSeconds(sc.WriteTimeout);
  st.idle_timeout = configSeconds(sc.IdleTimeout);
  if (sc.MaxHeaderBytes > 0) st.max_header_bytes = static_cast<std::size_t>(sc.MaxHeaderBytes);
  return std::make_unique<HTTPServer>(fmt::format("{}:{}", cfg.Host, port), st, std::move(handler));
}

/// Listener failures, one slot per listener, so that a listener never waits to report; and
/// the end of Run's context. Run waits for whichever comes first.
class FailureQueue {
 public:
  void Push(Error err) {
    std::lock_guard lk(mu_);
    if (items_.size() < 2) items_.push_back(std::move(err));
    cv_.notify_all();
  }
  void Wake() {
    std::lock_guard lk(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  /// A failure, or none once woken without one.
  std::optional<Error> Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !items_.empty() || woken_; });
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> items_;
  bool woken_ = false;
};

/// The start-up part of preparing the configuration that exists so far: the login section's
/// environment references and the registration of the credentials for redaction. Resolving
/// secret placeholders and proving the JWT settings belong to Prepare.
Result<void> prepareStartup(const util::Context&, config::Config& cfg) {
  if (cfg.Login) cfg.Login->ExpandEnv();
  registerConfigSecrets(cfg);
  return {};
}

}  // namespace

Result<void> Server::Run(const util::Context& ctx) {
  // The loops, and the servers' coroutines on them, end before Run returns.
  LoopGroup loops(opts_.Loops);
  loops.Start();
  Result<void> res = serve(ctx, loops);
  loops.Stop();
  return res;
}

Result<void> Server::serve(const util::Context& ctx, LoopGroup& loops) {
  const log::Logger logger = log::Default();
  // The snapshot every later step uses. It is a copy: preparing it rewrites it, and the live
  // snapshot is replaced by the prepared one before the relay port opens.
  auto cfg = std::make_shared<config::Config>(*live());

  FailureQueue failures;
  const util::Context::Registration on_stop = ctx.OnDone([&failures](const Error&) { failures.Wake(); });

  std::unique_ptr<HTTPServer> admin;
  if (cfg->AdminPort != 0) {
    auto mux = std::make_shared<ServeMux>();
    if (auto r = registerOperationalEndpoints(*mux, *cfg); !r) {
      return Fail(Error::Wrap("failed to register the operational endpoints", r.error()));
    }
    admin = newHTTPServer(*cfg, cfg->AdminPort, MuxHandler(std::move(mux)));
    logger.Info("Admin server listening", log::String("addr", admin->Addr()));
    // Plain HTTP on the first loop; a failure, even now, is reported once start-up is done.
    auto r = admin->Listen(loops, 1, [&failures](const Error& e) { failures.Push(Error::Wrap("admin server", e)); });
    if (!r) {
      failures.Push(Error::Wrap("admin server", r.error()));
    } else {
      std::lock_guard lk(addr_mu_);
      admin_addr_ = admin->LocalAddress();
    }
  }

  auto startupFailed = [&](Error err) -> Result<void> {
    if (admin) admin->Close();
    if (ctx.Done()) {
      logger.Info("Stopped before startup completed");
      return {};
    }
    return Fail(std::move(err));
  };

  if (auto r = prepareStartup(ctx, *cfg); !r) {
    return startupFailed(Error::Wrap("failed to prepare the configuration", r.error()));
  }
  setConfig(cfg);
  if (!cfg->CAFile.empty()) {
    if (auto ca = loadCAFile(cfg->CAFile); !ca) return startupFailed(Error::Wrap("failed to load ca_file", ca.error()));
  }
  if (!cfg->SecretsManagers.empty()) {
    // Only fails when registered twice, which one Run cannot do.
    (void)metrics_->registerSecrets();
  }

  // The outbound clients, one per loop, share the transport settings; the configured CA
  // bundle is trusted beside the system authorities.
  TransportSettings transport = *transport_;
  if (!cfg->CAFile.empty()) transport.caFile = cfg->CAFile;
  // Bounded so that libcurl's cache size (in flight + idle) cannot overflow.
  transport.maxIdleConns = std::min<int64_t>(cfg->Server.UpstreamMaxIdleConns, 1 << 20);
  transport.maxIdleConnsPerHost = std::min<int64_t>(cfg->Server.UpstreamMaxIdleConnsPerHost, 1 << 20);
  // Direct plain-http upstreams are spoken to by our own HTTP/1.1 client; libcurl's takes https,
  // proxies and credentials in the URL.
  auto install = [&transport](Loop& l) {
    l.SetClient(std::make_shared<H1Client>(l.io(), transport, std::make_shared<CurlClient>(l.io(), transport)));
  };
  if (auto r = loops.RunOnEach(install); !r) {
    return startupFailed(r.error());
  }
  if (tokens_ && !cfg->CAFile.empty()) static_cast<deferredTransport&>(*token_transport_).setCAFile(cfg->CAFile);

  if (tokens_) {
    tokens_->Update(token::SettingsFrom(*cfg));
    logger.Info("Obtaining the initial access token");
    if (auto tok = tokens_->Token(ctx); !tok) {
      return startupFailed(Error::Wrap("failed to get initial valid token", tok.error()));
    }
    logger.Info("Initial access token obtained");
  }

  auto mux = std::make_shared<ServeMux>();
  if (cfg->AdminPort == 0) {
    if (auto r = registerOperationalEndpoints(*mux, *cfg); !r) {
      return startupFailed(Error::Wrap("failed to register the operational endpoints", r.error()));
    }
  }
  if (auto r = mux->Handle("/", Handler()); !r) {
    return startupFailed(Error::Wrap("failed to register the relay handler", r.error()));
  }
  if (!cfg->TLS.CertFile.empty()) {
    // Serving TLS needs the certificate reloader, which this build does not have; serving
    // plain HTTP where TLS was asked for is not an option.
    return startupFailed(Error::Wrap("failed to set up TLS", Error::New("serving TLS is not available")));
  }
  auto relay = newHTTPServer(*cfg, cfg->Port, MuxHandler(std::move(mux)));
  logger.Info("Relay server listening", log::String("addr", relay->Addr()), log::String("relay_mode", cfg->Relay.Mode),
              log::Bool("tls", !cfg->TLS.CertFile.empty()));
  if (auto r = relay->Listen(loops, 0, [&failures](const Error& e) { failures.Push(e); }); !r) {
    failures.Push(r.error());
  } else {
    std::lock_guard lk(addr_mu_);
    relay_addr_ = relay->LocalAddress();
  }

  // The background tasks (token renewal, secret re-fetch) run under this context and end with
  // Run; they join here as their packages arrive.
  auto [background, stop_background] = util::WithCancel(ctx);
  // The background renewal ends with the background context; it is joined on the way out so
  // that nothing of the server runs after Run has returned.
  std::thread refresher;
  if (tokens_ && cfg->Token.BackgroundRefreshEnabled()) {
    refresher = std::thread([m = tokens_, bg = background] { m->RunRefresher(bg); });
  }
  struct joinOnExit {
    std::thread& t;
    util::CancelFunc& stop;
    ~joinOnExit() {
      stop();
      if (t.joinable()) t.join();
    }
  } join_refresher{refresher, stop_background};
  started_.store(true);

  const std::optional<Error> failure = failures.Wait();
  if (!failure) {
    shutdown(*cfg, *relay, admin.get());
    stop_background();
    return {};
  }
  relay->Close();
  if (admin) admin->Close();
  stop_background();
  return Fail(Error::Wrap("server failed", *failure));
}

void Server::shutdown(const config::Config& cfg, HTTPServer& relay, HTTPServer* admin) {
  const log::Logger logger = log::Default();
  draining_.store(true);
  if (cfg.Server.ShutdownDelay > 0) {
    logger.Info("Shutdown signal received, waiting before draining",
                log::Int("shutdown_delay_seconds", cfg.Server.ShutdownDelay));
    // Not interruptible: a second signal must not cut the delay short.
    std::this_thread::sleep_for(configSeconds(cfg.Server.ShutdownDelay));
  }
  logger.Info("Draining in-flight requests", log::Int("shutdown_timeout_seconds", cfg.Server.ShutdownTimeout));
  const auto deadline = std::chrono::steady_clock::now() + configSeconds(cfg.Server.ShutdownTimeout);
  if (auto r = relay.Shutdown(deadline); !r) logger.Warn("Graceful shutdown incomplete", log::Err(r.error()));
  if (admin != nullptr) (void)admin->Shutdown(deadline);
  logger.Info("Server stopped");
}

}  // namespace corvane::relay
