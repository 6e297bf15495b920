/*
 * Runs the relay between a blocking caller and an upstream, all on 127.0.0.1. A call starts the
 * listener if needed and sends the request to serveRelay, which gets its route and token from the
 * fakes; the upstream stores what it received before it answers. Tests then read the stored
 * requests, audit records and captured log lines. Handlers run on loop threads while the test
 * waits on its own, so the stored requests and audit records are guarded by mutexes. Teardown
 * closes the servers while the loops still run.
 */
#include "relay_handler/harness.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "relay/curl_multi.hpp"
#include "relay/h1client.hpp"
#include "relay/headers.hpp"
#include "support/refused_port.hpp"

namespace corvane::relay::test {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::pair<std::string, unsigned short> splitHostPort(const std::string& hostport) {
  const auto colon = hostport.rfind(':');
  return {hostport.substr(0, colon), static_cast<unsigned short>(std::stoi(hostport.substr(colon + 1)))};
}

}  // namespace

tcp::endpoint endpointOf(const std::string& hostport) {
  const auto [host, port] = splitHostPort(hostport);
  // make_address takes numeric addresses only and throws for a name such as localhost.
  return {asio::ip::make_address(host), port};
}

std::string Seen::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return "";
}

// Tells an absent header from one with an empty value, which header() reports alike, and reveals
// duplicates.
std::size_t Seen::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += equalFold(h.first, name) ? 1 : 0;
  return n;
}

// Held by shared pointer so that the server's handler can use it without pointing back at the
// Upstream object. The mutex covers both the list and the answer, as the test thread and a loop
// thread use them.
struct Upstream::State {
  std::mutex mu;
  std::vector<Seen> seen;
  Answer answer;
};

Upstream::Upstream(LoopGroup& loops) : state_(std::make_shared<State>()) {
  state_->answer = [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().set("Content-Type", "text/plain");
    w.Header().set("X-Upstream", "1");
    w.WriteHeader(200);
    (void)co_await w.Write("upstream-body");
  };
  auto st = state_;
  server_ = std::make_unique<HTTPServer>("127.0.0.1:0", HTTPSettings{},
                                         [st](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
                                           Seen s;
                                           s.method = r.Method();
                                           s.target = r.Target();
                                           for (const auto& f : r.Header()) {
                                             s.headers.emplace_back(f.name_string(), f.value());
                                           }
                                           auto body = co_await r.ReadAll();
                                           s.body = body ? *body : "<body read failed>";
                                           // The answer is copied out so that the lock is released
                                           // before the co_await; a mutex held across a suspension
                                           // could block the loop. The copy also keeps the
                                           // callable alive in this frame while its coroutine
                                           // runs, even if the test installs another answer
                                           // meanwhile.
                                           Answer a;
                                           {
                                             std::lock_guard lock(st->mu);
                                             // Recorded before the answer starts, so a test that
                                             // has its reply will find the request in seen().
                                             st->seen.push_back(std::move(s));
                                             a = st->answer;
                                           }
                                           co_await a(r, w);
                                         });
  auto listened = server_->Listen(loops, 0, nullptr);
  EXPECT_TRUE(listened.has_value()) << listened.error().message();
  // Port 0 lets the system choose, so the address is known only after Listen.
  url_ = "http://" + server_->LocalAddress().value_or("?");
}

Upstream::~Upstream() { close(); }

// May be called twice: reset leaves a null pointer, so the destructor's call after an explicit
// close does nothing.
void Upstream::close() {
  if (server_) server_->Close();
  server_.reset();
}

void Upstream::answer(Answer a) {
  std::lock_guard lock(state_->mu);
  state_->answer = std::move(a);
}

std::vector<Seen> Upstream::seen() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

RawUpstream::RawUpstream(std::string bytes)
    : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), bytes_(std::move(bytes)) {
  asio::co_spawn(
      ioc_,
      [this]() -> asio::awaitable<void> {
        while (true) {
          auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          // Each connection gets its own coroutine, so one that is kept open in silence does not
          // stop further accepts.
          asio::co_spawn(
              ioc_,
              [this, s = std::move(sock)]() mutable -> asio::awaitable<void> {
                std::string head;
                auto [rec, n] =
                    co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
                if (rec) co_return;
                if (bytes_.empty()) {
                  // Say nothing and keep the connection until the caller gives up.
                  char c;
                  (void)co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
                  co_return;
                }
                (void)co_await asio::async_write(s, asio::buffer(bytes_), asio::as_tuple(asio::use_awaitable));
                boost::system::error_code ignored;
                s.shutdown(tcp::socket::shutdown_both, ignored);
                s.close(ignored);
              },
              asio::detached);
        }
      },
      asio::detached);
  // Started last, when the accept coroutine is already queued; run() would return at once on a
  // context without work.
  thread_ = std::thread([this] { ioc_.run(); });
}

RawUpstream::~RawUpstream() {
  // Stopping makes run() return although an accept is still pending. The join must come before the
  // members go away, and destroying a joinable thread would end the process.
  ioc_.stop();
  thread_.join();
}

std::string RawUpstream::url() const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

unsigned short closedPort() { return corvane::testing::refusedPort(); }

http::request<http::string_body> request(http::verb method, std::string target, std::string body, bool chunked) {
  http::request<http::string_body> req(method, target, 11);
  req.body() = std::move(body);
  if (chunked) {
    req.chunked(true);
  } else {
    // Derives the length header from the body as it is now, so the body has to be set first.
    req.prepare_payload();
  }
  return req;
}

Reply send(const std::string& hostport, http::request<http::string_body> req) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  const auto [host, port] = splitHostPort(hostport);
  s.connect(tcp::endpoint(asio::ip::make_address(host), port));
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  req.set(http::field::host, hostport);
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // Lifts the parser's default body limit, which would turn a large answer into an error.
  p.body_limit(boost::none);
  // An answer to HEAD may announce a length but carries no body; without this the read would wait
  // for bytes that do not come.
  if (req.method() == http::verb::head) p.skip(true);
  Reply out;
  // A read error is stored instead of thrown, so a test can look at what arrived of a cut-off
  // answer. Errors while connecting or writing still throw.
  http::read(s, buf, p, out.ec);
  const auto& res = p.get();
  out.status = res.result_int();
  // Uses insert and not set, which would keep just one of several fields with the same name.
  for (const auto& f : res) out.headers.insert(f.name_string(), f.value());
  out.body = res.body();
  return out;
}

// When hanging, checks the context every 5 ms on a timer, which leaves the loop free for other
// work, and then returns the context's own error. Otherwise the test must have set answer, since
// calling an empty std::function throws.
asio::awaitable<Result<std::shared_ptr<const token::Token>>> FakeTokens::Token(const util::Context& ctx) {
  if (hang) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!ctx.Done()) {
      t.expires_after(5ms);
      (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return Fail(*ctx.Err());
  }
  co_return answer();
}

namespace {
// The token package's Token is opaque to the relay; the fake hands out this instead, and the
// hook reads it back.
struct FakeToken {
  std::string text;
};
}  // namespace

std::shared_ptr<const token::Token> makeToken(std::string text) {
  auto holder = std::make_shared<const FakeToken>(FakeToken{std::move(text)});
  // The result shares ownership with holder but points at it under another type, so the last
  // release destroys a real FakeToken. Nothing may use it as a Token except the accessToken hook,
  // which casts it back.
  return std::shared_ptr<const token::Token>(holder, reinterpret_cast<const token::Token*>(holder.get()));
}

TokenHooks tokenHooks(std::optional<Error> waitTimeout, std::function<bool(const Error&)> isPermanent) {
  TokenHooks h;
  h.accessToken = [](const token::Token& t) { return reinterpret_cast<const FakeToken&>(t).text; };
  h.waitTimeout = std::move(waitTimeout);
  h.isPermanent = std::move(isPermanent);
  return h;
}

void RecordingAudit::Audit(const util::Context&, const AuditRecord& rec) {
  std::lock_guard lock(mu_);
  records_.push_back(rec);
  cv_.notify_all();
}

std::vector<AuditRecord> RecordingAudit::wait(std::size_t n) {
  std::unique_lock lock(mu_);
  // The predicate covers records that arrived before the wait as well as spurious wakeups. A
  // timeout marks the test failed but still returns, so the list may be shorter than n.
  EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return records_.size() >= n; })) << "audit records: " << records_.size();
  return records_;
}

std::shared_ptr<const config::Config> parseConfig(const std::string& json) {
  auto cfg = config::Parse(json, nullptr);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  // Returns a default configuration after the failure is reported, so the caller does not
  // dereference null.
  if (!cfg) return std::make_shared<const config::Config>();
  return std::make_shared<const config::Config>(std::move(*cfg));
}

// The log capture is installed before the loops start, so their own lines are caught too. The deps
// hold plain pointers to members of this fixture, which therefore has to outlive the requests.
RelayFixture::RelayFixture() {
  savedLogger_ = log::Default();
  log::HandlerOptions opts;
  opts.level = log::Level::kDebug;
  log::SetDefault(log::Logger(log::NewJSONHandler(logBuf_, opts)), log::LineRouting::kKeep);
  loops.Start();
  auto installed = loops.RunOnEach([](Loop& l) {
    l.SetClient(std::make_shared<H1Client>(l.io(), TransportSettings{}, std::make_shared<CurlClient>(l.io())));
  });
  EXPECT_TRUE(installed.has_value());
  metrics = newMetrics("test");
  deps.router = &router;
  deps.sinks.audit = audit.get();
  deps.sinks.metrics = metrics.get();
  deps.token = tokenHooks();
}

// The relay closes first because its handlers use the upstream and the fakes. The loops stop after
// both servers, and the old logger returns last so that shutdown messages stay in the capture.
RelayFixture::~RelayFixture() {
  if (relay_) relay_->Close();
  upstream.close();
  loops.Stop();
  log::SetDefault(*savedLogger_, log::LineRouting::kKeep);
}

// Both closures hold the configuration by value, so the caller may drop its own pointer. No lock
// guards these fields, so call it while no request is running.
void RelayFixture::serveWith(std::shared_ptr<const config::Config> cfg, bool withTokens) {
  std::shared_ptr<TokenSource> source = withTokens ? tokens : nullptr;
  router.fn = [cfg, source](const Request&) -> Result<relay::Route> { return relay::Route{cfg, source}; };
  deps.live = [cfg] { return cfg; };
}

std::string RelayFixture::start() {
  // call() comes through here each time, so later calls reuse the first listener and its address.
  if (relay_) return addr_;
  relay_ = std::make_unique<HTTPServer>("127.0.0.1:0", HTTPSettings{},
                                        [this](Request& r, ResponseWriter& w) { return serveRelay(deps, r, w); });
  auto listened = relay_->Listen(loops, 0, nullptr);
  EXPECT_TRUE(listened.has_value()) << listened.error().message();
  addr_ = relay_->LocalAddress().value_or("?");
  return addr_;
}

std::vector<boost::json::object> RelayFixture::logRecords() const {
  std::vector<boost::json::object> out;
  for (const std::string& line : logBuf_->Lines()) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

// Gives up quietly after 10 s, so the test has to check the number of lines itself.
void RelayFixture::waitForAccessLog(std::size_t n) const {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (accessLog().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
}

std::vector<boost::json::object> RelayFixture::accessLog() const {
  std::vector<boost::json::object> out;
  for (auto& rec : logRecords()) {
    // The contains test has to come first because at() throws for a missing key. Moving is fine
    // here, as logRecords parses fresh objects on each call.
    if (rec.contains("msg") && rec.at("msg") == "request") out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace corvane::relay::test
