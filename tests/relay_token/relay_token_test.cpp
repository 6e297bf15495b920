// The relay with a token manager, end to end on loopback: the initial login at start-up, the
// token on every relayed request, one exchange for a burst of requests, the token errors of
// the handler, readiness and metrics of the held token, background renewal, and the stops.
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/log/log.hpp"
#include "logging/logging.hpp"
#include "relay/server.hpp"
#include "relay_server/loopback_config.hpp"
#include "relay_server/raw_client.hpp"
#include "relay_server/running.hpp"
#include "relay_token/mini_server.hpp"
#include "support/free_port.hpp"
#include "token/manager.hpp"

namespace corvane::relay {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::MiniReply;
using testing::MiniRequest;
using testing::MiniServer;
using testing::PortOf;
using testing::RawConn;
using testing::Running;

/// Routes the process's structured log into memory for one test.
class LogCapture {
 public:
  // The production logger (with its redaction), in JSON at debug level, into memory.
  LogCapture() : prev_(log::Default()), buf_(std::make_shared<log::BufferWriter>()) {
    config::Config cfg;
    cfg.LogLevel = "debug";
    cfg.LogFormat = "json";
    log::SetDefault(logging::New(cfg, buf_), log::LineRouting::kKeep);
  }
  ~LogCapture() { log::SetDefault(prev_, log::LineRouting::kKeep); }

  std::vector<json::object> Records(std::string_view msg) const {
    std::vector<json::object> out;
    for (const auto& line : buf_->Lines()) {
      auto rec = json::parse(line).as_object();
      if (rec.at("msg").as_string() == msg) out.push_back(std::move(rec));
    }
    return out;
  }
  std::string All() const {
    std::string out;
    for (const auto& line : buf_->Lines()) out += line;
    return out;
  }

 private:
  log::Logger prev_;
  std::shared_ptr<log::BufferWriter> buf_;
};

std::string tokenAnswer(const std::string& token, int expiresIn) {
  return R"({"access_token":")" + token + R"(","token_type":"Bearer","expires_in":)" + std::to_string(expiresIn) + "}";
}

/// An identity provider that issues "tok-1", "tok-2", ... living `expiresIn` seconds each.
MiniServer::Script issuing(int expiresIn, std::chrono::milliseconds delay = 0ms) {
  auto n = std::make_shared<std::atomic<int>>(0);
  return [n, expiresIn, delay](const MiniRequest&) {
    return MiniReply{200, tokenAnswer("tok-" + std::to_string(++*n), expiresIn), "application/json", delay};
  };
}

/// An upstream that answers with the Authorization header it received.
MiniServer::Script echoAuthorization() {
  return [](const MiniRequest& r) {
    auto it = r.headers.find("authorization");
    return MiniReply{200, it == r.headers.end() ? "" : it->second, "text/plain"};
  };
}

config::Config tokenConfig(const MiniServer& idp, const MiniServer& upstream) {
  config::Config cfg = testing::LoopbackConfig();
  cfg.Relay.Mode = "passthrough";
  cfg.Relay.URL = upstream.url("/");
  cfg.Relay.Headers = {{"Authorization", "Bearer ${ACCESSTOKEN}"}};
  cfg.Relay.Timeout = 30;
  cfg.Login = testing::ClientCredentialsLogin(idp.url("/token"));
  cfg.Token.BackgroundRefresh = false;
  cfg.TokenWaitTimeout = 30;
  return cfg;
}

std::optional<testing::RawResponse> get(unsigned short port, std::string_view path) {
  RawConn c(port);
  if (!c.ok()) return std::nullopt;
  c.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return c.Read(false);
}

json::object readiness(unsigned short port) {
  auto r = get(port, "/readyz");
  if (!r) return {};
  return json::parse(r->body).as_object();
}

/// Waits until the held token has expired by the manager's clock.
void waitExpired(Server& srv) {
  for (int i = 0; i < 500; ++i) {
    auto tok = srv.tokens()->Current();
    if (tok && srv.tokens()->expired(tok)) return;
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "the token never expired";
}

TEST(RelayToken, StartsWithALoginAndSendsTheTokenUpstream) {
  LogCapture logs;
  MiniServer idp(issuing(3600));
  MiniServer upstream(echoAuthorization());
  Running run(tokenConfig(idp, upstream), {});
  ASSERT_TRUE(run.WaitStarted());

  auto r = get(run.RelayPort(), "/v1/items");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "Bearer tok-1");
  ASSERT_EQ(idp.count(), 1);
  const MiniRequest login = idp.requests().front();
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.target, "/token");
  EXPECT_EQ(login.body, "grant_type=client_credentials&client_id=relay-client&client_secret=relay-secret");
  EXPECT_EQ(login.headers.at("content-type"), "application/x-www-form-urlencoded");

  // A token with 3590 s left (the 10 s buffer taken off) reads as valid.
  const json::object ready = readiness(run.RelayPort());
  EXPECT_EQ(ready.at("status"), "ready");
  EXPECT_EQ(ready.at("token").at("state"), "valid");
  const auto left = ready.at("token").at("expires_in_seconds").to_number<std::int64_t>();
  EXPECT_GE(left, 3580);
  EXPECT_LE(left, 3590);

  auto metrics = get(run.RelayPort(), "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("corvane_token_renewals_total{result=\"success\",type=\"login\"} 1\n"),
            std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("corvane_idp_request_duration_seconds_count{type=\"login\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("corvane_token_expires_in_seconds 35"), std::string::npos);

  // The start-up lines, and the token never in clear in the log.
  EXPECT_EQ(logs.Records("Obtaining the initial access token").size(), 1u);
  EXPECT_EQ(logs.Records("Initial access token obtained").size(), 1u);
  ASSERT_EQ(logs.Records("Login successful").size(), 1u);
  EXPECT_EQ(logs.All().find("tok-1"), std::string::npos);
  EXPECT_EQ(logs.All().find("relay-secret"), std::string::npos);
  run.Stop();
  EXPECT_TRUE(run.Wait());
}

/// Sends `n` requests at once from one event loop and collects (status, body) of each.
std::vector<std::pair<int, std::string>> burst(unsigned short port, int n) {
  namespace http = boost::beast::http;
  asio::io_context ioc;
  std::vector<std::pair<int, std::string>> out(static_cast<std::size_t>(n), {0, ""});
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        ioc,
        [&ioc, &out, i, port]() -> asio::awaitable<void> {
          try {
            asio::ip::tcp::socket s(ioc);
            co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
            http::request<http::empty_body> req{http::verb::get, "/burst/" + std::to_string(i), 11};
            req.set(http::field::host, "relay");
            req.keep_alive(false);
            co_await http::async_write(s, req, asio::use_awaitable);
            boost::beast::flat_buffer buf;
            http::response<http::string_body> res;
            co_await http::async_read(s, buf, res, asio::use_awaitable);
            out[static_cast<std::size_t>(i)] = {res.result_int(), res.body()};
          } catch (const std::exception& e) {
            out[static_cast<std::size_t>(i)] = {-1, e.what()};
          }
        },
        asio::detached);
  }
  ioc.run();
  return out;
}

TEST(RelayToken, ABurstOfRequestsWithAnExpiredTokenCausesOneExchange) {
  // Tokens live 4 s, so they are held for half of it: long enough for the renewed token to
  // outlast the burst even under a sanitizer. The renewal answers slowly so that the whole
  // burst arrives while it is in flight.
  MiniServer idp(issuing(4, 300ms));
  MiniServer upstream(echoAuthorization());
  Running run(tokenConfig(idp, upstream), {});
  ASSERT_TRUE(run.WaitStarted());
  ASSERT_EQ(idp.count(), 1);
  waitExpired(run.srv());

  const auto answers = burst(run.RelayPort(), 1000);
  EXPECT_EQ(idp.count(), 2);
  int ok = 0;
  for (const auto& [status, body] : answers) {
    if (status == 200 && body == "Bearer tok-2") ++ok;
  }
  EXPECT_EQ(ok, 1000) << "first answer: " << answers.front().first << " " << answers.front().second;
}

TEST(RelayToken, TokenFailuresMapToTheirAnswers) {
  struct Case {
    std::string label;
    MiniReply idpReply;
    std::int64_t waitTimeout;
    int status;
    std::string body;  // the error body without the request ID
    std::string state;  // readiness token state afterwards
  };
  const std::vector<Case> cases = {
      {"rejected client credentials are permanent",
       {400, R"({"error":"invalid_client","error_description":"unknown client"})"}, 30, 500,
       R"({"error":"token_error","message":"Could not obtain an access token")", "renewal_failed"},
      {"an unavailable identity provider may recover", {503, "<html>down</html>", "text/html"}, 30, 503,
       R"({"error":"token_unavailable","message":"Could not obtain an access token; try again later")",
       "renewal_failed"},
      {"a renewal slower than the wait", {200, tokenAnswer("late", 3600), "application/json", 2500ms}, 1, 503,
       R"({"error":"token_unavailable","message":"Timed out waiting for an access token; try again later")",
       "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture logs;
    MiniServer idp(issuing(1));
    MiniServer upstream(echoAuthorization());
    config::Config cfg = tokenConfig(idp, upstream);
    cfg.TokenWaitTimeout = c.waitTimeout;
    Running run(cfg, {});
    ASSERT_TRUE(run.WaitStarted());
    waitExpired(run.srv());
    idp.setScript([reply = c.idpReply](const MiniRequest&) { return reply; });

    auto r = get(run.RelayPort(), "/data");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.substr(0, c.body.size()), c.body) << r->body;
    EXPECT_EQ(upstream.count(), 0);
    EXPECT_EQ(readiness(run.RelayPort()).at("token").at("state").as_string(), c.state);
    const auto access = logs.Records("request");
    ASSERT_FALSE(access.empty());
    EXPECT_EQ(access.back().at("status").to_number<int>(), c.status);
  }
}

TEST(RelayToken, ACallerThatLeavesWhileWaitingIsRecordedAs499) {
  LogCapture logs;
  MiniServer idp(issuing(1));
  MiniServer upstream(echoAuthorization());
  Running run(tokenConfig(idp, upstream), {});
  ASSERT_TRUE(run.WaitStarted());
  waitExpired(run.srv());
  idp.setScript([](const MiniRequest&) { return MiniReply{200, tokenAnswer("slow", 3600), "application/json", 1500ms}; });
  {
    RawConn c(run.RelayPort());
    ASSERT_TRUE(c.ok());
    c.Send("GET /gone HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(300ms);
  }  // closed while the renewal is still running
  std::vector<json::object> access;
  for (int i = 0; i < 300 && access.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    access = logs.Records("request");
  }
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0].at("status").to_number<int>(), 499);
  EXPECT_EQ(logs.Records("Request cancelled by the client while waiting for a token").size(), 1u);
  EXPECT_EQ(upstream.count(), 0);

  // The renewal the caller started still lands, and serves the next caller.
  for (int i = 0; i < 300 && idp.count() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1600ms);
  auto r = get(run.RelayPort(), "/after");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Bearer slow");
  EXPECT_EQ(idp.count(), 2);
}

TEST(RelayToken, StartUpFailsWhenTheFirstTokenCannotBeObtained) {
  MiniServer idp([](const MiniRequest&) { return MiniReply{401, R"({"error":"invalid_client"})"}; });
  MiniServer upstream(echoAuthorization());
  Options opts;
  opts.Loops = 1;
  auto srv = Server::New(tokenConfig(idp, upstream), opts);
  ASSERT_TRUE(srv);
  auto res = (*srv)->Run(util::Context::Background());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "failed to get initial valid token: both refresh and login failed: login failed: token endpoint returned "
            "401 Unauthorized: invalid_client");
  EXPECT_EQ(idp.count(), 1);  // permanent: no retry
}

TEST(RelayToken, ReadinessReportsNoTokenWhileStartingAndAStopEndsTheWait) {
  LogCapture logs;
  MiniServer idp(issuing(3600, 3000ms));
  MiniServer upstream(echoAuthorization());
  config::Config cfg = tokenConfig(idp, upstream);
  const unsigned short admin = testing::freePort();
  cfg.AdminPort = admin;
  Running run(cfg, {});
  json::object ready;
  for (int i = 0; i < 300 && ready.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    ready = readiness(admin);
  }
  EXPECT_EQ(json::serialize(ready), R"({"status":"starting","token":{"state":"none"}})");
  run.Stop();
  auto res = run.Wait();
  EXPECT_TRUE(res) << res.error().message();
  EXPECT_EQ(logs.Records("Stopped before startup completed").size(), 1u);
}

TEST(RelayToken, BackgroundRenewalReplacesTheTokenBeforeItExpires) {
  LogCapture logs;
  MiniServer idp(issuing(2));  // held for 1 s, renewal due 1 s after issue
  MiniServer upstream(echoAuthorization());
  config::Config cfg = tokenConfig(idp, upstream);
  cfg.Token.BackgroundRefresh = std::nullopt;  // absent means on
  Running run(cfg, {});
  ASSERT_TRUE(run.WaitStarted());
  for (int i = 0; i < 500 && idp.count() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(idp.count(), 3);
  EXPECT_GE(logs.Records("Renewing the access token in the background").size(), 2u);
  // Stopping also ends the background task; Run returns without waiting for a due time.
  run.Stop();
  EXPECT_TRUE(run.Wait());
}

}  // namespace
}  // namespace corvane::relay
