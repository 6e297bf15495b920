// Manager::login and Manager::refresh against a scripted endpoint on loopback.
#include "token/manager.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/log/log.hpp"
#include "log/restore_logging.hpp"
#include "redact/redact.hpp"
#include "token/internal.hpp"
#include "token_grant/fake_idp.hpp"
#include "token_grant/support.hpp"

namespace corvane::token {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::CountingObserver;
using testing::FakeIdP;
using testing::Reply;
using testing::SeenRequest;

const TimePoint t0 = TimePoint(std::chrono::seconds(1'767'225'600));

const config::StringMap kMapping = {
    {"AccessToken", "access_token"}, {"RefreshToken", "refresh_token"}, {"ExpiresIn", "expires_in"}};

class ManagerGrant : public log::test::RestoreLogging {
 protected:
  void SetUp() override {
    RestoreLogging::SetUp();
    log::HandlerOptions opts;
    opts.level = log::Level::kDebug;
    opts.replace_attr = redact::ReplaceAttr;
    log::SetDefault(log::Logger(log::NewTextHandler(std::make_shared<redact::Writer>(logs), opts)),
                    log::LineRouting::kKeep);
  }

  std::shared_ptr<Manager> manager(std::shared_ptr<const Settings> s) {
    TransportOptions o;
    o.proxyFor = [](std::string_view) { return std::string(); };
    return Manager::NewManager(std::move(s), NewCurlTransport(o), nullptr, observer,
                               [this] { return TimePoint(clock.load()); }, 1);
  }

  static std::shared_ptr<Settings> withLogin(config::LoginConfig l) {
    auto s = std::make_shared<Settings>();
    s->Login = std::make_shared<const config::LoginConfig>(std::move(l));
    return s;
  }
  static std::shared_ptr<Settings> withRefresh(config::RefreshConfig r) {
    auto s = std::make_shared<Settings>();
    s->Refresh = std::make_shared<const config::RefreshConfig>(std::move(r));
    return s;
  }

  std::shared_ptr<log::BufferWriter> logs = std::make_shared<log::BufferWriter>();
  std::shared_ptr<CountingObserver> observer = std::make_shared<CountingObserver>();
  std::atomic<TimePoint::duration> clock{t0.time_since_epoch()};
  FakeIdP idp{[](const SeenRequest&) {
    return answer(200, R"({"access_token":"login-access-1","refresh_token":"login-refresh-1","expires_in":3600})");
  }};
};

TEST_F(ManagerGrant, CustomLoginMethodAndBody) {
  struct Case {
    std::string grant, method, data;
    std::string wireMethod, wireBody;
  };
  const std::vector<Case> cases = {
      {"custom", "PUT", "a=b", "POST", "a=b"},
      {"custom", "", "u=${USER}", "POST", "u=bob"},
      {"", "PUT", "a=b", "PUT", ""},
      {"", "", "a=b", "GET", ""},
      {"", "POST", "", "POST", ""},
      {"", "POST", "u=${USER}&x=${NOPE}", "POST", "u=bob&x=${NOPE}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant + "/" + c.method + "/" + c.data);
    config::LoginConfig l;
    l.GrantType = c.grant;
    l.Method = c.method;
    l.Data = c.data;
    l.User = "bob";
    l.Password = "pw";
    l.URL = idp.url("/login");
    l.Headers = {{"x-auth", "Basic ${AUTHSTRING}"}};
    l.Parameters = kMapping;
    const std::size_t before = idp.requests().size();
    auto s = withLogin(l);
    Result<TokenPtr> tok = manager(s)->login(util::Context::Background(), *s);
    ASSERT_TRUE(tok) << tok.error().message();
    EXPECT_EQ((*tok)->AccessToken, "login-access-1");
    EXPECT_EQ((*tok)->IssuedAt, t0);
    EXPECT_EQ((*tok)->ExpiresAt, t0 + 3590s);

    const std::vector<SeenRequest> seen = idp.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const SeenRequest& r = seen.back();
    EXPECT_EQ(r.method, c.wireMethod);
    EXPECT_EQ(r.body, c.wireBody);
    EXPECT_FALSE(r.has("Content-Type"));
    // Sent under its canonical name, the value filled in.
    EXPECT_TRUE(std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
      return h.first == "X-Auth" && h.second == "Basic Ym9iOnB3";
    }));
  }
}

TEST_F(ManagerGrant, ClientCredentialsOnTheWire) {
  config::LoginConfig l;
  l.GrantType = "client_credentials";
  l.ClientAuth = "basic";
  l.ClientID = "id";
  l.ClientSecret = "se cret";
  l.Scope = "a b";
  l.Method = "GET";  // ignored: a standard grant always posts
  l.URL = idp.url("/oauth/token");
  l.Headers = {{"content-type", "text/plain"}, {"x-tenant", "t1"}};
  l.Parameters = kMapping;
  auto s = withLogin(l);
  Result<TokenPtr> tok = manager(s)->login(util::Context::Background(), *s);
  ASSERT_TRUE(tok) << tok.error().message();
  ASSERT_EQ(idp.requests().size(), 1u);
  const SeenRequest r = idp.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/oauth/token");
  EXPECT_EQ(r.body, "grant_type=client_credentials&scope=a+b");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.header("Authorization"), "Basic aWQ6c2UrY3JldA==");  // base64 of "id:se+cret"
  EXPECT_EQ(r.header("X-Tenant"), "t1");
  EXPECT_EQ(observer->kinds(), std::vector<std::string>{"login"});
}

TEST_F(ManagerGrant, LoginFailures) {
  FakeIdP rejecting([](const SeenRequest& r) {
    if (r.target == "/empty") return answer(200, "{}");
    return answer(401, R"({"error":"invalid_client"})");
  });
  config::LoginConfig good;
  good.GrantType = "client_credentials";
  good.ClientID = "id";
  good.ClientSecret = "secret";
  good.URL = rejecting.url("/token");
  good.Parameters = kMapping;

  struct Case {
    std::string name;
    std::shared_ptr<Settings> settings;
    std::string err;
    bool permanent;
    std::size_t exchanges;
  };
  config::LoginConfig noSecret = good;
  noSecret.ClientSecret.clear();
  config::LoginConfig jwt = good;
  jwt.GrantType = "jwt";
  config::LoginConfig badURL = good;
  badURL.URL = "ftp://127.0.0.1/token";
  config::LoginConfig empty = good;
  empty.URL = rejecting.url("/empty");
  const std::vector<Case> cases = {
      {"no login settings", std::make_shared<Settings>(), "login configuration is not provided", false, 0},
      {"incomplete grant", withLogin(noSecret),
       "invalid login configuration: client_credentials grant requires client_id and client_secret", true, 0},
      {"jwt", withLogin(jwt), "invalid login configuration: jwt grant is not available in this build", true, 0},
      {"bad url", withLogin(badURL), R"(unsupported protocol scheme "ftp")", false, 0},
      {"rejected", withLogin(good), "token endpoint returned 401 Unauthorized: invalid_client", true, 1},
      {"no token in the answer", withLogin(empty), "response missing field access_token", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = observer->kinds().size();
    Result<TokenPtr> tok = manager(c.settings)->login(util::Context::Background(), *c.settings);
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().message(), c.err);
    EXPECT_EQ(IsPermanent(tok.error()), c.permanent);
    EXPECT_EQ(observer->kinds().size() - before, c.exchanges);
  }
  EXPECT_TRUE(IsPermanent(Error::Wrap("both refresh and login failed", ErrInvalidLoginConfig())));
  EXPECT_EQ(rejecting.requests().size(), 2u);
}

TEST_F(ManagerGrant, RefreshRequest) {
  struct Case {
    std::string method;
    std::string wireMethod, wireBody;
  };
  const std::vector<Case> cases = {
      {"POST", "POST", "rt=conf-rt-1&u=${USER}"},
      {"", "GET", ""},
      {"PUT", "PUT", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    config::RefreshConfig r;
    r.Token = "conf-rt-1";
    r.Method = c.method;
    r.URL = idp.url("/refresh/${REFRESHTOKEN}");
    r.Data = "rt=${REFRESHTOKEN}&u=${USER}";
    r.Headers = {{"x-rt", "${REFRESHTOKEN}"}};
    r.Parameters = kMapping;
    auto s = withRefresh(r);
    const std::size_t before = idp.requests().size();
    Result<TokenPtr> tok = manager(s)->refresh(util::Context::Background(), *s);
    ASSERT_TRUE(tok) << tok.error().message();
    EXPECT_EQ((*tok)->RefreshToken, "login-refresh-1");
    ASSERT_EQ(idp.requests().size(), before + 1);
    const SeenRequest seen = idp.requests().back();
    EXPECT_EQ(seen.method, c.wireMethod);
    EXPECT_EQ(seen.target, "/refresh/conf-rt-1");
    EXPECT_EQ(seen.body, c.wireBody);
    EXPECT_EQ(seen.header("X-Rt"), "conf-rt-1");
    EXPECT_FALSE(seen.has("Content-Type"));
    EXPECT_FALSE(seen.has("Authorization"));
  }
  EXPECT_EQ(observer->kinds(), std::vector<std::string>(cases.size(), "refresh"));
}

TEST_F(ManagerGrant, RefreshNotPossible) {
  config::RefreshConfig noToken;
  noToken.URL = idp.url("/refresh");
  noToken.Parameters = kMapping;
  struct Case {
    std::shared_ptr<Settings> settings;
    std::string err;
  };
  const std::vector<Case> cases = {
      {std::make_shared<Settings>(), "refresh not possible: refresh configuration is not provided"},
      {withRefresh(noToken), "refresh not possible: no refresh token available"},
  };
  for (const Case& c : cases) {
    Result<TokenPtr> tok = manager(c.settings)->refresh(util::Context::Background(), *c.settings);
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().message(), c.err);
    EXPECT_TRUE(tok.error().Is(ErrRefreshNotPossible()));
    EXPECT_FALSE(IsPermanent(tok.error()));
  }
  EXPECT_TRUE(idp.requests().empty());
  EXPECT_TRUE(observer->kinds().empty());
}

// The held token's refresh token goes first; an answer without one is not patched with the old
// one, so the renewal after it falls back to the configured token.
TEST_F(ManagerGrant, RefreshTokenRotation) {
  std::atomic<int> n{0};
  FakeIdP rotating([&](const SeenRequest&) {
    if (n++ == 0) return answer(200, R"({"access_token":"rot-access-1","refresh_token":"rot-refresh-1","expires_in":60})");
    return answer(200, R"({"access_token":"rot-access-2"})");
  });
  config::RefreshConfig r;
  r.Token = "conf-rt-2";
  r.URL = rotating.url("/refresh?rt=${REFRESHTOKEN}");
  r.Parameters = kMapping;
  auto m = manager(withRefresh(r));

  ASSERT_TRUE(m->Token(util::Context::Background()));
  clock = clock.load() + 120s;  // past the first token's 60 s
  ASSERT_TRUE(m->Token(util::Context::Background()));
  EXPECT_EQ(m->Current()->RefreshToken, "");
  clock = clock.load() + 400s;  // past the default lifetime
  ASSERT_TRUE(m->Token(util::Context::Background()));

  std::vector<std::string> targets;
  for (const SeenRequest& seen : rotating.requests()) targets.push_back(seen.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/refresh?rt=conf-rt-2", "/refresh?rt=rot-refresh-1",
                                               "/refresh?rt=conf-rt-2"}));
}

TEST_F(ManagerGrant, TokensMaskedInLaterLogLines) {
  FakeIdP masked([](const SeenRequest&) {
    return answer(200, R"({"access_token":"mask-access-token-7","refresh_token":"mask-refresh-token-7"})");
  });
  config::LoginConfig l;
  l.GrantType = "custom";
  l.URL = masked.url("/login");
  l.Parameters = kMapping;
  auto s = withLogin(l);
  Result<TokenPtr> tok = manager(s)->login(util::Context::Background(), *s);
  ASSERT_TRUE(tok) << tok.error().message();

  log::Default().Info("Upstream said mask-access-token-7", log::String("echo", "Bearer=mask-refresh-token-7"));
  const std::string out = logs->str();
  EXPECT_EQ(out.find("mask-access-token-7"), std::string::npos) << out;
  EXPECT_EQ(out.find("mask-refresh-token-7"), std::string::npos) << out;

  std::string response;
  std::string success;
  std::string later;
  for (const std::string& line : logs->Lines()) {
    if (line.find("Login response") != std::string::npos) response = line;
    if (line.find("Login successful") != std::string::npos) success = line;
    if (line.find("Upstream said") != std::string::npos) later = line;
  }
  EXPECT_NE(response.find("status=200"), std::string::npos) << out;
  EXPECT_NE(success.find("AccessToken:mask\u2026(len=19) RefreshToken:mask\u2026(len=20) ExpiresAt:2026-01-01T00:05:00Z"),
            std::string::npos)
      << success;
  EXPECT_NE(later.find("mask\u2026(len=19)"), std::string::npos) << later;
  EXPECT_NE(later.find("mask\u2026(len=20)"), std::string::npos) << later;
}

// The name patterns know only the standard member names; tokens under other names, and the
// Base64 of user and password that ${AUTHSTRING} stands for, are masked by value.
TEST_F(ManagerGrant, CustomTokenNamesAndTheDerivedAuthStringAreMasked) {
  FakeIdP custom([](const SeenRequest&) {
    return answer(200, R"({"session_token":"sess-token-value-8","renewal_token":"renewal-value-8","ttl":60})");
  });
  config::LoginConfig l;
  l.GrantType = "custom";
  l.URL = custom.url("/session");
  l.User = "legacy-user-8";
  l.Password = "legacy-password-8";
  l.Headers = {{"X-Auth", "${AUTHSTRING}"}};
  l.Parameters = {{"AccessToken", "session_token"}, {"RefreshToken", "renewal_token"}, {"ExpiresIn", "ttl"}};
  auto s = withLogin(l);
  Result<TokenPtr> tok = manager(s)->login(util::Context::Background(), *s);
  ASSERT_TRUE(tok) << tok.error().message();
  ASSERT_EQ(custom.requests().size(), 1u);
  const std::string authString = custom.requests()[0].header("X-Auth");
  ASSERT_FALSE(authString.empty());

  const std::string out = logs->str();
  EXPECT_NE(out.find("Login response"), std::string::npos) << out;
  for (const std::string& secret : {std::string("sess-token-value-8"), std::string("renewal-value-8"), authString}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
  }
}

// With client_auth basic the Base64 of id and secret is as good as the secret, and an endpoint
// may quote it back in its error text, where no "Basic " comes before it.
TEST_F(ManagerGrant, TheBasicCredentialsAnEndpointQuotesBackAreMasked) {
  FakeIdP refusing([](const SeenRequest& r) {
    const std::string sent = r.header("Authorization").substr(std::string_view("Basic ").size());
    return answer(401, R"({"error":"invalid_client","error_description":"unknown client )" + sent + R"("})");
  });
  config::LoginConfig l;
  l.GrantType = "client_credentials";
  l.ClientAuth = "basic";
  l.ClientID = "relay-client-9";
  l.ClientSecret = "plain-Secret-9";
  l.URL = refusing.url("/oauth/token");
  l.Parameters = kMapping;
  auto s = withLogin(l);
  Result<TokenPtr> tok = manager(s)->login(util::Context::Background(), *s);
  ASSERT_FALSE(tok);
  ASSERT_EQ(refusing.requests().size(), 1u);
  const std::string credentials = refusing.requests()[0].header("Authorization").substr(6);
  ASSERT_FALSE(credentials.empty());
  EXPECT_NE(tok.error().message().find(credentials), std::string::npos) << "the endpoint did not quote them";
  EXPECT_EQ(redact::String(tok.error().message()).find(credentials), std::string::npos);
  EXPECT_EQ(logs->str().find(credentials), std::string::npos) << logs->str();
}

}  // namespace
}  // namespace corvane::token
