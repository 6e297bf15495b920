#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config.hpp"
#include "config/internal.hpp"
#include "internal/util/format.hpp"

namespace corvane::config {
namespace {

constexpr int64_t kMinSecretsRefreshInterval = 60;

}  // namespace

Result<void> checkDurations(std::initializer_list<Setting<int64_t>> durations) {
  for (const auto& [label, seconds] : durations) {
    if (seconds > kMaxDurationSeconds) {
      return Failf("{} ({}s) must be at most {} seconds (10 years)", label, seconds, kMaxDurationSeconds);
    }
  }
  return {};
}

Result<void> checkNoNUL(std::initializer_list<Setting<std::string_view>> values) {
  for (const auto& [label, value] : values) {
    // File and host names reach the system as C strings, which end at the first NUL: the relay
    // would silently use a shorter name than the one configured. Nowhere else that these values
    // go can a NUL work either.
    if (value.find('\0') != std::string_view::npos) {
      return Failf("{} must not contain a NUL character", label);
    }
  }
  return {};
}

Result<void> checkURL(std::string_view label, std::string_view value) {
  if (trimSpace(value).empty()) return Failf("{} is required", label);
  // Placeholders are filled in later; the URL they make is checked where it is used.
  if (value.find("${") != std::string_view::npos) return {};
  auto u = boost::urls::parse_uri(value);
  if (u) {
    const std::string scheme = toLower(u->scheme());
    if ((scheme == "http" || scheme == "https") && !u->encoded_host().empty()) return {};
  }
  return Failf("{} {} must be an http:// or https:// URL", label, util::Quote(value));
}

Result<void> normaliseMethod(std::string_view label, std::string& method) {
  method = toUpper(trimSpace(method));
  // Trimming has already run, so a space or tab found here lies inside the text: "get " passes as
  // "GET", "GET /x" fails. An empty method passes too.
  if (method.find_first_of(" \t/") != std::string::npos) {
    return Failf("{} {} is not a valid HTTP method", label, util::Quote(method));
  }
  return {};
}

Result<void> checkTokenParameters(std::string_view label, StringMap& mapping, bool fillDefaults) {
  // Defaults replace only a wholly empty map. A partial one is left as it is and has to bring its
  // own AccessToken to pass the check below.
  if (mapping.empty() && fillDefaults) mapping = defaultTokenParameters();
  for (const auto& [key, value] : mapping) {
    if (std::find(tokenParameterKeys.begin(), tokenParameterKeys.end(), key) == tokenParameterKeys.end()) {
      return Failf("{} has unknown key {} (valid: {})", label, util::Quote(key),
                   fmt::join(tokenParameterKeys, ", "));
    }
  }
  auto it = mapping.find("AccessToken");
  if (it == mapping.end() || trimSpace(it->second).empty()) {
    return Failf("{} must map AccessToken to a field of the token response", label);
  }
  return {};
}

Result<std::vector<IPPrefix>> parseNetworks(std::string_view label, const std::vector<std::string>& entries) {
  // One bad entry fails the whole list, with its zero-based index in the message. On success the
  // order and any duplicates are kept.
  std::vector<IPPrefix> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto p = parsePrefixOrAddr(entries[i]);
    if (!p) {
      return Failf("{}[{}] {} is not an IP address or CIDR range", label, i, util::Quote(entries[i]));
    }
    out.push_back(*p);
  }
  return out;
}

Result<void> Config::validate() {
  if (Port < 1 || Port > 65535) return Failf("port {} is not a valid port (1-65535)", Port);
  const bool tokenSource = !Relay.FixedToken.empty() || Login.has_value() ||
                           (Refresh.has_value() && !Refresh->Token.empty());
  if (!tokenSource) {
    return Failf("no way to obtain an access token: set login, relay.fixedtoken, or refresh with refresh.token");
  }
  if (Login) {
    if (auto r = Login->validate(); !r) return r;
  }
  if (Refresh) {
    if (auto r = Refresh->validate(); !r) return r;
  }
  if (auto r = Token.validate(); !r) return r;
  if (auto r = TLS.validate(); !r) return r;
  if (TokenWaitTimeout < 0 || MaxRequestBodyBytes < 0) {
    return Failf("token_wait_timeout and max_request_body_bytes must not be negative");
  }
  // Before applyDefaults, which adds these together.
  if (auto r = checkDurations({{"token_wait_timeout", TokenWaitTimeout},
                               {"secrets_refresh_interval", SecretsRefreshInterval},
                               {"server.read_header_timeout", Server.ReadHeaderTimeout},
                               {"server.read_timeout", Server.ReadTimeout},
                               {"server.write_timeout", Server.WriteTimeout},
                               {"server.idle_timeout", Server.IdleTimeout},
                               {"server.shutdown_timeout", Server.ShutdownTimeout},
                               {"server.shutdown_delay", Server.ShutdownDelay}});
      !r) {
    return r;
  }
  if (SecretsRefreshInterval != 0 && SecretsRefreshInterval < kMinSecretsRefreshInterval) {
    return Failf("secrets_refresh_interval must be 0 (off) or at least {} seconds", kMinSecretsRefreshInterval);
  }
  if (SecretsRefreshInterval > 0 && SecretsManagers.empty()) {
    return Failf("secrets_refresh_interval is set but no secrets_managers are configured");
  }
  return checkNoNUL({{"host", Host}, {"logfile", LogFile}, {"ca_file", CAFile}});
}

Result<void> LoginConfig::validate() {
  if (auto r = checkURL("login.url", URL); !r) return r;
  if (std::find(grantTypes.begin(), grantTypes.end(), GrantType) == grantTypes.end()) {
    return Failf("login.grant_type {} is not supported (valid: client_credentials, password, jwt, custom)",
                 util::Quote(GrantType));
  }
  if (auto r = normaliseMethod("login.method", Method); !r) return r;

  const bool custom = GrantType.empty() || GrantType == "custom";
  if (custom) {
    const std::pair<std::string_view, const std::string*> standardOnly[] = {
        {"scope", &Scope}, {"audience", &Audience}, {"resource", &Resource}, {"client_auth", &ClientAuth}};
    for (const auto& [key, value] : standardOnly) {
      if (!value->empty()) {
        return Failf(
            "login.{} applies only to the client_credentials, password and jwt grants; for a custom "
            "grant put it in login.data",
            key);
      }
    }
  }

  ClientAuth = toLower(trimSpace(ClientAuth));
  if (!ClientAuth.empty() && ClientAuth != "post" && ClientAuth != "basic") {
    return Failf("login.client_auth {} is not supported (valid: post, basic)", util::Quote(ClientAuth));
  }
  if (!ClientAuth.empty() && GrantType == "jwt") {
    return Failf("login.client_auth does not apply to the jwt grant, which authenticates with the signed assertion");
  }

  std::vector<std::pair<std::string_view, const std::string*>> required;
  if (GrantType == "password") {
    required = {{"user", &User}, {"password", &Password}, {"client_id", &ClientID}, {"client_secret", &ClientSecret}};
  } else if (GrantType == "client_credentials") {
    required = {{"client_id", &ClientID}, {"client_secret", &ClientSecret}};
  }
  for (const auto& [key, value] : required) {
    if (trimSpace(*value).empty()) return Failf("login.{} is required for the {} grant", key, GrantType);
  }

  if (RetryAttempts < 0 || RetryInterval < 0 || RetryMaxInterval < 0 || Timeout < 0 || JWTLifetime < 0) {
    return Failf("login retry, timeout and lifetime settings must not be negative");
  }
  if (auto r = checkDurations({{"login.retry_interval", RetryInterval},
                               {"login.retry_max_interval", RetryMaxInterval},
                               {"login.timeout", Timeout},
                               {"login.jwt_lifetime", JWTLifetime}});
      !r) {
    return r;
  }
  if (auto r = checkNoNUL({{"login.jwt_private_key_file", JWTPrivateKeyFile}}); !r) return r;
  return checkTokenParameters("login.parameters", Parameters, !custom);
}

Result<void> RefreshConfig::validate() {
  if (auto r = checkURL("refresh.url", URL); !r) return r;
  if (auto r = normaliseMethod("refresh.method", Method); !r) return r;
  if (Timeout < 0) return Failf("refresh.timeout must not be negative");
  if (auto r = checkDurations({{"refresh.timeout", Timeout}}); !r) return r;
  return checkTokenParameters("refresh.parameters", Parameters, true);
}

Result<void> TokenConfig::validate() const {
  if (ExpiryBuffer && *ExpiryBuffer < 0) return Failf("token.expiry_buffer must not be negative");
  if (DefaultLifetime < 0) return Failf("token.default_lifetime must not be negative");
  if (auto r = checkDurations({{"token.expiry_buffer", ExpiryBuffer.value_or(0)},
                               {"token.default_lifetime", DefaultLifetime}});
      !r) {
    return r;
  }
  if (!(RefreshAt >= 0 && RefreshAt < 1)) {
    return Failf("token.refresh_at must be a fraction between 0 and 1, such as 0.8");
  }
  return {};
}

}  // namespace corvane::config
