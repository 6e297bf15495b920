#include <openssl/evp.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/log/log.hpp"
#include "internal/util/util.hpp"
#include "redact/redact.hpp"
#include "token/internal.hpp"
#include "token/manager.hpp"

namespace corvane::token {

namespace {

std::string base64(std::string_view in) {
  // Four characters for every three bytes begun: 4 bytes give 4 * (6 / 3) = 8. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator, so no extra room is
  // needed.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

util::Values toValues(const std::map<std::string, std::string>& m) { return util::Values(m.begin(), m.end()); }

// Values of configured headers filled from `values`; keys as written.
std::map<std::string, std::string> substitutedHeaders(const config::StringMap& headers, const util::Values& values) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : headers) out[k] = util::Substitute(v, values);
  return out;
}

// The grant parts of the standard grants; the caller adds client authentication and the rest.
Result<formBody> grantParts(const config::LoginConfig& login) {
  formBody form;
  if (login.GrantType == "client_credentials") {
    // Checked here because formBody::add drops empty values: a missing credential would otherwise
    // just disappear from the body.
    if (login.ClientID.empty() || login.ClientSecret.empty()) {
      return Failf("client_credentials grant requires client_id and client_secret");
    }
    form.add("grant_type", "client_credentials");
  } else if (login.GrantType == "password") {
    if (login.User.empty() || login.Password.empty() || login.ClientID.empty() || login.ClientSecret.empty()) {
      return Failf("password grant requires username, password, client_id, and client_secret");
    }
    form.add("grant_type", "password");
    form.add("username", login.User);
    form.add("password", login.Password);
  } else if (login.GrantType == "jwt") {
    return Failf("jwt grant is not available in this build");
  } else {
    return Failf("unsupported grant type: {}", login.GrantType);
  }
  return form;
}

// Sets each header under its canonical key, a later value replacing an earlier one.
void setHeaders(HTTPRequest& req, const std::map<std::string, std::string>& headers) {
  for (const auto& [k, v] : headers) {
    // Two spellings of one name can meet on the same canonical key. The map's byte order then
    // decides: X-A is visited before x-a, so the value of x-a stays.
    std::string key = canonicalHeaderKey(k);
    bool replaced = false;
    for (auto& [have, value] : req.Headers) {
      if (have == key) {
        value = v;
        replaced = true;
      }
    }
    if (!replaced) req.Headers.emplace_back(std::move(key), v);
  }
}

boost::json::value headersJSON(const std::map<std::string, std::string>& headers) {
  boost::json::object o;
  for (const auto& [k, v] : headers) o[k] = v;
  return o;
}

// Only a POST carries a body, and only a non-empty one.
std::optional<std::string> bodyFor(std::string_view method, std::string body) {
  // The comparison is exact: a method spelled "post" gets no body.
  if (method != "POST" || body.empty()) return std::nullopt;
  return body;
}

struct GrantExchange {
  std::string_view kind;  // "Login" or "Refresh"
  std::int64_t timeoutSeconds;
  // Refers into the caller's Settings, which must outlive the exchange.
  const config::StringMap& mapping;
  std::string_view success;  // the info line that shows the new token
};

// What a login and a refresh share once the request is built: the exchange, then the clock read
// once, as the new token's issue time.
Result<TokenPtr> exchangeForToken(Manager& m, const util::Context& ctx, const HTTPRequest& req, const GrantExchange& x,
                                  const config::TokenConfig& tc, const std::function<TimePoint()>& now) {
  if (Result<void> ok = checkRequest(req); !ok) return Fail(ok.error());
  Result<TokenResponse> resp = m.doTokenRequest(ctx, req, x.timeoutSeconds, x.kind, x.mapping);
  if (!resp) return Fail(resp.error());
  Result<TokenPtr> tok = extractToken(*resp, x.mapping, tc, now());
  if (!tok) return Fail(tok.error());
  log::Default().Info(x.success, log::String("token", (*tok)->String()));
  return tok;
}

}  // namespace

// Skipping empty values lets buildGrantRequest add scope, audience and resource without testing
// each. Parts are encoded on entry, so String only has to join them.
void formBody::add(std::string_view key, std::string_view value) {
  if (value.empty()) return;
  parts_.push_back(formEncode(key) + "=" + formEncode(value));
}

std::string formBody::String() const {
  std::string out;
  for (const std::string& p : parts_) {
    // Every part holds at least its "=", so an empty `out` means that this is the first part.
    if (!out.empty()) out += '&';
    out += p;
  }
  return out;
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "a b&é" gives
// "a+b%26%C3%A9".
std::string formEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Where char is signed, a byte such as 0xC3 is negative, and shifting it would index before
    // the start of kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::map<std::string, std::string> customLoginValues(const config::LoginConfig& login) {
  std::string authString = login.AuthString;
  if (authString.empty()) {
    // As good as the password it encodes: masked like the configured credentials.
    authString = base64(login.User + ":" + login.Password);
    redact::AddSecret(authString);
  }
  return {
      {"USER", login.User},
      {"PASSWORD", login.Password},
      {"DATA", login.Data},
      {"AUTHSTRING", std::move(authString)},
  };
}

Result<GrantRequest> buildGrantRequest(const config::LoginConfig& login) {
  if (login.GrantType.empty() || login.GrantType == "custom") {
    const util::Values values = toValues(customLoginValues(login));
    return GrantRequest{util::Substitute(login.Data, values), substitutedHeaders(login.Headers, values)};
  }
  Result<formBody> form = grantParts(login);
  if (!form) return Fail(form.error());

  GrantRequest out;
  for (const auto& [k, v] : login.Headers) out.headers[canonicalHeaderKey(k)] = v;
  out.headers["Content-Type"] = "application/x-www-form-urlencoded";
  // The assertion of the jwt grant is its client authentication.
  if (login.GrantType != "jwt") {
    if (login.ClientAuth == "basic") {
      // RFC 6749 section 2.3.1: the id and secret are form-encoded before they are joined.
      std::string credentials = base64(formEncode(login.ClientID) + ":" + formEncode(login.ClientSecret));
      // As good as the secret it encodes, and an endpoint may quote it back in its error text,
      // where no "Basic " comes before it.
      redact::AddSecret(credentials);
      out.headers["Authorization"] = "Basic " + credentials;
    } else {
      form->add("client_id", login.ClientID);
      form->add("client_secret", login.ClientSecret);
    }
  }
  form->add("scope", login.Scope);
  form->add("audience", login.Audience);
  form->add("resource", login.Resource);
  out.body = form->String();
  return out;
}

Result<TokenPtr> Manager::login(const util::Context& ctx, const Settings& s) {
  if (!s.Login) return Failf("login configuration is not provided");
  const config::LoginConfig& login = *s.Login;
  const log::Logger lg = log::Default();
  lg.Debug("Sending login request", log::String("grant_type", login.GrantType));

  Result<GrantRequest> grant = buildGrantRequest(login);
  if (!grant) {
    // Both errors are attached as causes, so a caller can match the general kind or the specific
    // reason.
    return Fail(Error::WithCauses(fmt::format("{}: {}", ErrInvalidLoginConfig().message(), grant.error().message()),
                                  {ErrInvalidLoginConfig(), grant.error()}));
  }
  std::string method = "POST";
  // Only an empty grant type honours the configured method; "custom" and the standard grants
  // always POST. With the GET default, bodyFor drops the body built from Data.
  if (login.GrantType.empty()) method = login.Method.empty() ? "GET" : login.Method;
  lg.Debug("Login request", log::String("url", login.URL), log::String("method", method),
           log::Json("headers", headersJSON(grant->headers)), log::String("data", grant->body));

  HTTPRequest req{.Method = method, .URL = login.URL, .Headers = {}, .Body = bodyFor(method, grant->body)};
  setHeaders(req, grant->headers);
  const GrantExchange x{.kind = "Login", .timeoutSeconds = login.Timeout, .mapping = login.Parameters,
                        .success = "Login successful"};
  return exchangeForToken(*this, ctx, req, x, s.Token, [this] { return now(); });
}

Result<TokenPtr> Manager::refresh(const util::Context& ctx, const Settings& s) {
  if (!s.Refresh) {
    return Fail(Error::WithCauses(fmt::format("{}: refresh configuration is not provided",
                                              ErrRefreshNotPossible().message()),
                                  {ErrRefreshNotPossible()}));
  }
  const config::RefreshConfig& r = *s.Refresh;
  // A refresh answer without a refresh token leaves the held token without one, so the next
  // refresh falls back to the configured token rather than reuse a spent one.
  const TokenPtr held = Current();
  // The reference may point into the held token, so `held` must stay in scope for as long as it is
  // used, even if the manager replaces its current token meanwhile.
  const std::string& refreshToken = held && !held->RefreshToken.empty() ? held->RefreshToken : r.Token;
  if (refreshToken.empty()) {
    return Fail(Error::WithCauses(fmt::format("{}: no refresh token available", ErrRefreshNotPossible().message()),
                                  {ErrRefreshNotPossible()}));
  }

  // URL, body and headers are all filled from these values, so the configuration decides where the
  // refresh token travels.
  const util::Values values{{"DATA", r.Data}, {"REFRESHTOKEN", refreshToken}};
  const std::string url = util::Substitute(r.URL, values);
  std::string body = util::Substitute(r.Data, values);
  const std::map<std::string, std::string> headers = substitutedHeaders(r.Headers, values);
  // Under the GET default the substituted body is not sent, so the refresh token then has to be
  // placed in the URL or a header.
  const std::string method = r.Method.empty() ? "GET" : r.Method;
  const log::Logger lg = log::Default();
  lg.Debug("Refresh request", log::String("url", url), log::String("method", method),
           log::Json("headers", headersJSON(headers)), log::String("data", body));

  HTTPRequest req{.Method = method, .URL = url, .Headers = {}, .Body = bodyFor(method, std::move(body))};
  setHeaders(req, headers);
  const GrantExchange x{.kind = "Refresh", .timeoutSeconds = r.Timeout, .mapping = r.Parameters,
                        .success = "Token refresh successful"};
  return exchangeForToken(*this, ctx, req, x, s.Token, [this] { return now(); });
}

}  // namespace corvane::token
