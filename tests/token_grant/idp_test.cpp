#include "token/internal.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/util/context.hpp"
#include "internal/util/json.hpp"

namespace corvane::token {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// 2026-01-01T00:00:00Z, whole seconds so that epoch-second answers line up.
const TimePoint t0 = TimePoint(std::chrono::seconds(1'767'225'600));

const config::StringMap kDefaultMapping = {
    {"AccessToken", "access_token"}, {"RefreshToken", "refresh_token"}, {"ExpiresIn", "expires_in"}};

TokenResponse response(std::string_view json) {
  Result<util::json::Value> v = util::json::Decode(json);
  EXPECT_TRUE(v && v->is_object()) << json;
  TokenResponse r;
  if (v && v->is_object()) r.fields = v->get_object();
  return r;
}

TEST(IdPError, MessageAndPermanence) {
  struct Case {
    IdPError e;
    std::string msg;
    bool permanent;
  };
  const std::vector<Case> cases = {
      {{400, "invalid_grant", "expired"}, "token endpoint returned 400 Bad Request: invalid_grant (expired)", true},
      {{503, "", ""}, "token endpoint returned 503 Service Unavailable", false},
      {{400, "", "a description alone is not shown"}, "token endpoint returned 400 Bad Request", true},
      {{401, "custom_code", ""}, "token endpoint returned 401 Unauthorized: custom_code", true},
      {{408, "", ""}, "token endpoint returned 408 Request Timeout", false},
      {{429, "slow_down", ""}, "token endpoint returned 429 Too Many Requests: slow_down", false},
      {{429, "invalid_request", ""}, "token endpoint returned 429 Too Many Requests: invalid_request", true},
      {{500, "invalid_grant", ""}, "token endpoint returned 500 Internal Server Error: invalid_grant", true},
      {{502, "invalid_scope", "x"}, "token endpoint returned 502 Bad Gateway: invalid_scope (x)", true},
      {{500, "temporarily_unavailable", ""}, "token endpoint returned 500 Internal Server Error: temporarily_unavailable",
       false},
      {{404, "", ""}, "token endpoint returned 404 Not Found", true},
      {{499, "", ""}, "token endpoint returned 499 ", true},
      {{302, "", ""}, "token endpoint returned 302 Found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(c.e.Message(), c.msg);
    EXPECT_EQ(c.e.Permanent(), c.permanent);
    const Error err = c.e.ToError();
    EXPECT_EQ(err.message(), c.msg);
    ASSERT_NE(err.As<IdPError>(), nullptr);
    EXPECT_EQ(err.As<IdPError>()->Status, c.e.Status);
    EXPECT_EQ(IsPermanent(Error::Wrap("both refresh and login failed", err)), c.permanent);
  }
}

TEST(IsPermanent, Chains) {
  const Error transient = IdPError{503, "", ""}.ToError();
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"invalid login configuration", ErrInvalidLoginConfig(), true},
      {"wrapped invalid login configuration", Error::Wrap("login", Error::Wrap("x", ErrInvalidLoginConfig())), true},
      {"invalid token exchange", Error::Wrap("source", ErrInvalidTokenExchange()), true},
      // The first IdPError decides, even beside a permanent sentinel.
      {"transient answer beside a permanent sentinel", Error::WithCauses("both", {transient, ErrInvalidLoginConfig()}),
       false},
      {"refresh not possible", ErrRefreshNotPossible(), false},
      {"wait timeout", ErrTokenWaitTimeout(), false},
      {"cancellation", Error::Wrap("login", util::ErrCanceled()), false},
      {"plain error", Error::New("connection refused"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPermanent(c.err), c.want) << c.name;
}

TEST(PackageErrors, TextsAndIdentity) {
  EXPECT_EQ(ErrTokenWaitTimeout().message(), "timed out waiting for a valid token");
  EXPECT_EQ(ErrRefreshNotPossible().message(), "refresh not possible");
  EXPECT_EQ(ErrInvalidLoginConfig().message(), "invalid login configuration");
  EXPECT_EQ(ErrInvalidTokenExchange().message(), "invalid token exchange request");
  EXPECT_TRUE(ErrRefreshNotPossible() == ErrRefreshNotPossible());
  EXPECT_FALSE(Error::New("refresh not possible").Is(ErrRefreshNotPossible()));
}

TEST(ResponseExpiry, LifetimesAndBuffer) {
  config::StringMap withAt = kDefaultMapping;
  withAt["ExpiresAt"] = "expires_at";
  struct Case {
    std::string body;
    config::StringMap mapping;
    nanoseconds lifetime;  // ExpiresAt - IssuedAt with the default token settings
  };
  const std::vector<Case> cases = {
      {R"({"expires_in":3600})", kDefaultMapping, 3590s},
      {R"({"expires_in":"3600"})", kDefaultMapping, 3590s},
      {R"({"expires_in":10})", kDefaultMapping, 5s},
      {R"({"expires_in":0.5})", kDefaultMapping, 250ms},
      {R"({"expires_in":999999999})", kDefaultMapping, 999999989s},
      // Not believed: the default lifetime applies, without a buffer.
      {R"({"expires_in":0})", kDefaultMapping, 300s},
      {R"({"expires_in":1e9})", kDefaultMapping, 300s},
      {R"({"expires_in":-1})", kDefaultMapping, 300s},
      {R"({"expires_in":"abc"})", kDefaultMapping, 300s},
      {R"({"expires_in":1e300})", kDefaultMapping, 300s},
      {R"({"expires_in":1e-10})", kDefaultMapping, 300s},
      {R"({"expires_in":true})", kDefaultMapping, 300s},
      {R"({"other":1})", kDefaultMapping, 300s},
      // ExpiresAt: epoch seconds (fraction dropped) or RFC 3339, after an unusable ExpiresIn.
      {R"({"expires_at":1767226600})", withAt, 990s},
      {R"({"expires_at":1767226600.9})", withAt, 990s},
      {R"({"expires_at":"1767226600"})", withAt, 990s},
      {R"({"expires_at":"2026-01-01T00:16:40Z"})", withAt, 990s},
      {R"({"expires_in":0,"expires_at":"2026-01-01T01:16:40+01:00"})", withAt, 990s},
      {R"({"expires_in":60,"expires_at":1767226600})", withAt, 50s},
      // Already past, or at the issue time: not believed, like a lifetime of zero.
      {R"({"expires_at":1767225500})", withAt, 300s},
      {R"({"expires_at":1767225600})", withAt, 300s},
      {R"({"expires_at":"2025-12-31T23:00:00Z"})", withAt, 300s},
      {R"({"expires_at":1e300})", withAt, 300s},
      {R"({"expires_at":"tomorrow"})", withAt, 300s},
      // A date the clock cannot hold states no usable expiry either.
      {R"({"expires_at":"1027-01-04T12:00:00Z"})", withAt, 300s},
      {R"({"expires_at":"9999-12-31T23:59:59Z"})", withAt, 300s},
      // Mapped members only: an unmapped expires_at means nothing.
      {R"({"expires_at":1767226600})", kDefaultMapping, 300s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<TokenPtr> tok = extractToken(response(R"({"access_token":"a",)" + c.body.substr(1)), c.mapping,
                                        config::TokenConfig{}, t0);
    ASSERT_TRUE(tok) << tok.error().message();
    EXPECT_EQ((*tok)->IssuedAt, t0);
    EXPECT_EQ(nanoseconds((*tok)->ExpiresAt - t0), c.lifetime);
  }
}

TEST(ResponseExpiry, TokenSettings) {
  config::TokenConfig noBuffer;
  noBuffer.ExpiryBuffer = 0;
  config::TokenConfig shortDefault;
  shortDefault.DefaultLifetime = 60;
  config::TokenConfig bigBuffer;
  bigBuffer.ExpiryBuffer = 100;
  EXPECT_EQ((*extractToken(response(R"({"access_token":"a","expires_in":3600})"), kDefaultMapping, noBuffer, t0))
                ->ExpiresAt,
            t0 + 3600s);
  EXPECT_EQ((*extractToken(response(R"({"access_token":"a"})"), kDefaultMapping, shortDefault, t0))->ExpiresAt,
            t0 + 60s);
  EXPECT_EQ((*extractToken(response(R"({"access_token":"a","expires_in":3600})"), kDefaultMapping, bigBuffer, t0))
                ->ExpiresAt,
            t0 + 3500s);
  EXPECT_EQ((*extractToken(response(R"({"access_token":"a","expires_in":120})"), kDefaultMapping, bigBuffer, t0))
                ->ExpiresAt,
            t0 + 60s);
  EXPECT_EQ(responseExpiry(response(R"({"expires_in":3600})"), kDefaultMapping, t0), t0 + 3600s);
  EXPECT_EQ(responseExpiry(response(R"({"expires_in":0})"), kDefaultMapping, t0), std::nullopt);
}

TEST(ExtractToken, Fields) {
  struct Case {
    std::string body;
    config::StringMap mapping;
    std::string access;   // or the error
    std::string refresh;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"at-1","refresh_token":"rt-1"})", kDefaultMapping, "at-1", "rt-1", true},
      {R"({"access_token":12345,"refresh_token":678})", kDefaultMapping, "12345", "678", true},
      {R"({"access_token":"at","refresh_token":null})", kDefaultMapping, "at", "", true},
      {R"({"access_token":"at","refresh_token":{"x":1}})", kDefaultMapping, "at", "", true},
      {R"({"tok":"custom","rt":"r"})", {{"AccessToken", "tok"}, {"RefreshToken", "rt"}}, "custom", "r", true},
      {R"({"access_token":"at","refresh_token":"rt"})", {{"AccessToken", "access_token"}}, "at", "", true},
      {R"({"access_token":"at"})", {{"RefreshToken", "refresh_token"}}, "no mapping for AccessToken provided", "",
       false},
      {R"({})", kDefaultMapping, "response missing field access_token", "", false},
      {R"({"access_token":true})", kDefaultMapping, "invalid type for field access_token", "", false},
      {R"({"access_token":null})", kDefaultMapping, "invalid type for field access_token", "", false},
      {R"({"access_token":["a"]})", kDefaultMapping, "invalid type for field access_token", "", false},
      // Tokens that cannot be sent in a header.
      {R"({"access_token":""})", kDefaultMapping, "empty value for field access_token", "", false},
      {R"({"access_token":"abcdefgh\r\nX-Injected: yes"})", kDefaultMapping, "control character in field access_token",
       "", false},
      {R"({"access_token":"ab\u0000cd"})", kDefaultMapping, "control character in field access_token", "", false},
      {R"({"access_token":"tab\there"})", kDefaultMapping, "control character in field access_token", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<TokenPtr> tok = extractToken(response(c.body), c.mapping, config::TokenConfig{}, t0);
    ASSERT_EQ(tok.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(tok.error().message(), c.access);
      continue;
    }
    EXPECT_EQ((*tok)->AccessToken, c.access);
    EXPECT_EQ((*tok)->RefreshToken, c.refresh);
  }
}

TEST(TokenString, Masked) {
  auto tok = std::make_shared<Token>();
  tok->AccessToken = "abcdefghijkl";
  tok->RefreshToken = "refresh-token-value";
  tok->ExpiresAt = t0 + 90s + 500ms;
  EXPECT_EQ(tok->String(),
            "{AccessToken:abcd\u2026(len=12) RefreshToken:refr\u2026(len=19) ExpiresAt:2026-01-01T00:01:30Z}");
  EXPECT_EQ(String(TokenPtr(tok)), tok->String());
  tok->RefreshToken.clear();
  EXPECT_EQ(tok->String(), "{AccessToken:abcd\u2026(len=12) RefreshToken: ExpiresAt:2026-01-01T00:01:30Z}");
  EXPECT_EQ(String(TokenPtr()), "<nil>");
}

}  // namespace
}  // namespace corvane::token
