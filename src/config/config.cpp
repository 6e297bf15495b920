#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "config/decode.hpp"
#include "config/internal.hpp"
#include "internal/util/format.hpp"

namespace corvane::config {
namespace {

using internal::F;
using internal::MakeRecord;
using internal::Record;

// The table is built on the first call and then lives until the process ends. ConfigRecord stores
// the address of this record, so it has to stay a function-local static returned by reference; a
// temporary would leave that pointer dangling. The nested record functions below follow the same
// pattern.
const Record& loginRecord() {
  static const Record r = MakeRecord<LoginConfig>({
      F("user", &LoginConfig::User),
      F("password", &LoginConfig::Password),
      F("authstring", &LoginConfig::AuthString),
      F("client_id", &LoginConfig::ClientID),
      F("client_secret", &LoginConfig::ClientSecret),
      F("grant_type", &LoginConfig::GrantType),
      F("scope", &LoginConfig::Scope),
      F("audience", &LoginConfig::Audience),
      F("resource", &LoginConfig::Resource),
      F("client_auth", &LoginConfig::ClientAuth),
      F("jwt_key", &LoginConfig::JWTKey),
      F("jwt_issuer", &LoginConfig::JWTIssuer),
      F("jwt_audience", &LoginConfig::JWTAudience),
      F("jwt_grant_type", &LoginConfig::JWTGrantType),
      F("jwt_algorithm", &LoginConfig::JWTAlgorithm),
      F("jwt_private_key", &LoginConfig::JWTPrivateKey),
      F("jwt_private_key_file", &LoginConfig::JWTPrivateKeyFile),
      F("jwt_key_id", &LoginConfig::JWTKeyID),
      F("jwt_subject", &LoginConfig::JWTSubject),
      F("jwt_scope", &LoginConfig::JWTScope),
      F("jwt_lifetime", &LoginConfig::JWTLifetime),
      F("jwt_claims", &LoginConfig::JWTClaims),
      F("data", &LoginConfig::Data),
      F("method", &LoginConfig::Method),
      F("url", &LoginConfig::URL),
      F("headers", &LoginConfig::Headers),
      F("parameters", &LoginConfig::Parameters),
      F("retry_attempts", &LoginConfig::RetryAttempts),
      F("retry_interval", &LoginConfig::RetryInterval),
      F("retry_max_interval", &LoginConfig::RetryMaxInterval),
      F("timeout", &LoginConfig::Timeout),
  });
  return r;
}

const Record& refreshRecord() {
  static const Record r = MakeRecord<RefreshConfig>({
      F("token", &RefreshConfig::Token),
      F("data", &RefreshConfig::Data),
      F("method", &RefreshConfig::Method),
      F("url", &RefreshConfig::URL),
      F("headers", &RefreshConfig::Headers),
      F("parameters", &RefreshConfig::Parameters),
      F("timeout", &RefreshConfig::Timeout),
  });
  return r;
}

// The strings are the exact JSON keys and don't follow one style: "fixedtoken" and "pushheaders"
// have no underscore while "forward_headers" does. Changing one changes the file format for users.
const Record& relayRecord() {
  static const Record r = MakeRecord<RelayConfig>({
      F("mode", &RelayConfig::Mode),
      F("url_param", &RelayConfig::URLParam),
      F("allowed_hosts", &RelayConfig::AllowedHosts),
      F("allowed_networks", &RelayConfig::AllowedNetworks),
      F("url", &RelayConfig::URL),
      F("data", &RelayConfig::Data),
      F("method", &RelayConfig::Method),
      F("fixedtoken", &RelayConfig::FixedToken),
      F("type", &RelayConfig::Type),
      F("pushheaders", &RelayConfig::PushHeaders),
      F("forward_headers", &RelayConfig::ForwardHeaders),
      F("strip_headers", &RelayConfig::StripHeaders),
      F("headers", &RelayConfig::Headers),
      F("parameters", &RelayConfig::Parameters),
      F("timeout", &RelayConfig::Timeout),
      F("follow_redirects", &RelayConfig::FollowRedirects),
  });
  return r;
}

const Record& serverRecord() {
  static const Record r = MakeRecord<ServerConfig>({
      F("read_header_timeout", &ServerConfig::ReadHeaderTimeout),
      F("read_timeout", &ServerConfig::ReadTimeout),
      F("write_timeout", &ServerConfig::WriteTimeout),
      F("idle_timeout", &ServerConfig::IdleTimeout),
      F("shutdown_timeout", &ServerConfig::ShutdownTimeout),
      F("shutdown_delay", &ServerConfig::ShutdownDelay),
      F("max_header_bytes", &ServerConfig::MaxHeaderBytes),
      F("upstream_max_idle_conns", &ServerConfig::UpstreamMaxIdleConns),
      F("upstream_max_idle_conns_per_host", &ServerConfig::UpstreamMaxIdleConnsPerHost),
  });
  return r;
}

const Record& healthRecord() {
  static const Record r = MakeRecord<HealthConfig>({
      F("enabled", &HealthConfig::Enabled),
      F("liveness_path", &HealthConfig::LivenessPath),
      F("readiness_path", &HealthConfig::ReadinessPath),
  });
  return r;
}

const Record& metricsRecord() {
  static const Record r = MakeRecord<MetricsConfig>({
      F("enabled", &MetricsConfig::Enabled),
      F("path", &MetricsConfig::Path),
  });
  return r;
}

const Record& tokenRecord() {
  static const Record r = MakeRecord<TokenConfig>({
      F("expiry_buffer", &TokenConfig::ExpiryBuffer),
      F("default_lifetime", &TokenConfig::DefaultLifetime),
      F("background_refresh", &TokenConfig::BackgroundRefresh),
      F("refresh_at", &TokenConfig::RefreshAt),
  });
  return r;
}

const Record& tlsRecord() {
  static const Record r = MakeRecord<TLSConfig>({
      F("cert_file", &TLSConfig::CertFile),
      F("key_file", &TLSConfig::KeyFile),
      F("min_version", &TLSConfig::MinVersion),
  });
  return r;
}

// The system's own wording of an errno, in the lower case the program's messages use.
std::string sysError(int err) {
  // strerror may reuse its buffer on a later call, so the text is copied at once. The cast to
  // unsigned char below matters because tolower is undefined for a negative char.
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Digits count in the first position too, so "$1A" refers to a variable named "1A".
bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// getenv returns null for an unset variable, and building a std::string from null is undefined. An
// unset variable and one set to nothing therefore look the same to expandEnv.
std::string getenvOrEmpty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// "$NAME" and "${NAME}" replaced by the variable's value (nothing when unset). A "$" that
// starts no reference, and an unclosed "${", stay as written.
std::string expandEnv(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // A "$" as the very last character has nothing after it to inspect, so it is copied like
    // ordinary text; this test also keeps the s[i + 1] below in range.
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += s.substr(i);
        break;
      }
      // The value goes straight to the output and is not scanned again, so a "$" inside a
      // variable's value stays literal. With A=x and B unset, "$A-${B}" becomes "x-".
      out += getenvOrEmpty(std::string(s.substr(i + 2, close - i - 2)));
      i = close + 1;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && isNameChar(s[j])) ++j;
    // No name character follows the "$". Only the "$" is consumed, so the next character gets its
    // own turn: in "$$HOME" the first "$" is kept and the second starts a reference.
    if (j == i + 1) {
      out += s[i++];
      continue;
    }
    out += getenvOrEmpty(std::string(s.substr(i + 1, j - i - 1)));
    i = j;
  }
  return out;
}

// Decodes the UTF-8 code point (of at most three bytes) at the front of s; length 0 when the
// bytes are not one.
std::pair<char32_t, size_t> firstRune(std::string_view s) {
  // The caller must pass a non-empty view, since the first byte is read unconditionally.
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;
  if (n == 0 || s.size() < n) return {0, 0};
  // The lead byte gives its low 5 bits (two-byte form) or low 4 bits (three-byte form), and each
  // continuation byte adds 6 more. For E3 80 80 the value runs 0x3, 0xC0, 0x3000, which is the
  // ideographic space.
  char32_t cp = b0 & (n == 2 ? 0x1F : 0x0F);
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// The result is a view into the caller's text, so it must not outlive it; callers that store it
// make a std::string first.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = firstRune(s);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The space characters are at most three bytes long; try each length from the end.
    bool trimmed = false;
    for (size_t n = 1; n <= 3 && n <= s.size() && !trimmed; ++n) {
      auto [cp, m] = firstRune(s.substr(s.size() - n));
      // The decoded length must equal the suffix length, otherwise a space followed by text would
      // match: for "a b" the two-byte suffix " b" starts with a space but m is 1. For "a" followed
      // by C2 A0, n = 1 fails because A0 is no lead byte, and n = 2 removes the no-break space.
      if (m == n && isUnicodeSpace(cp)) {
        s.remove_suffix(n);
        trimmed = true;
      }
    }
    if (!trimmed) break;
  }
  return s;
}

// Converts ASCII letters only, whatever the locale; other bytes, including those of multi-byte
// characters, pass unchanged. toUpper does the same in the other direction.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Nested sections pass the address of their own record, which calls those functions and so builds
// them before this table is complete.
const internal::Record& internal::ConfigRecord() {
  static const Record r = MakeRecord<Config>({
      F("port", &Config::Port),
      F("host", &Config::Host),
      F("apiKey", &Config::APIKey),
      F("login", &Config::Login, &loginRecord()),
      F("refresh", &Config::Refresh, &refreshRecord()),
      F("relay", &Config::Relay, &relayRecord()),
      F("debug", &Config::Debug),
      F("logfile", &Config::LogFile),
      F("log_level", &Config::LogLevel),
      F("log_format", &Config::LogFormat),
      F("access_log", &Config::AccessLog),
      F("secrets_managers", &Config::SecretsManagers),
      F("token_wait_timeout", &Config::TokenWaitTimeout),
      F("max_request_body_bytes", &Config::MaxRequestBodyBytes),
      F("server", &Config::Server, &serverRecord()),
      F("trusted_proxies", &Config::TrustedProxies),
      F("admin_port", &Config::AdminPort),
      F("health", &Config::Health, &healthRecord()),
      F("metrics", &Config::Metrics, &metricsRecord()),
      F("token", &Config::Token, &tokenRecord()),
      F("secrets_refresh_interval", &Config::SecretsRefreshInterval),
      F("tls", &Config::TLS, &tlsRecord()),
      F("ca_file", &Config::CAFile),
  });
  return r;
}

// Keys come from tokenParameterKeys and values are the field names in the token response.
// "ExpiresAt" is an accepted key but has no default here.
const StringMap& defaultTokenParameters() {
  static const StringMap m = {
      {"AccessToken", "access_token"},
      {"RefreshToken", "refresh_token"},
      {"ExpiresIn", "expires_in"},
  };
  return m;
}

void LoginConfig::ExpandEnv() {
  for (std::string* v : {&User, &Password, &AuthString}) {
    // The leading "$" decides whether a value is touched at all, so a password such as "pa$word"
    // is kept as written. Once it qualifies, references anywhere in it are expanded. A second run
    // could expand a value that itself came out starting with "$", which is why this must run only
    // once.
    if (!v->empty() && (*v)[0] == '$') *v = expandEnv(*v);
  }
}

// Check refuses longer values; the bound also holds for a record filled in by code that never
// ran Check, since callers count these in nanoseconds.
std::chrono::seconds TokenConfig::DefaultLifetimeDuration() const noexcept {
  return std::chrono::seconds(DefaultLifetime > 0 ? std::min(DefaultLifetime, kMaxDurationSeconds) : 300);
}

std::chrono::seconds TokenConfig::ExpiryBufferDuration() const noexcept {
  return std::chrono::seconds(std::min(ExpiryBuffer.value_or(10), kMaxDurationSeconds));
}

double TokenConfig::RefreshFraction() const noexcept { return RefreshAt > 0 ? RefreshAt : 0.8; }

Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit) {
  auto failed = [&](std::string_view op, int err) {
    return Fail(Error::New(fmt::format("{} {}: {}", op, path, sysError(err))));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("open", errno);
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(std::min(static_cast<size_t>(st.st_size), limit));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // A path such as /dev/zero or an endless pipe must end in an error, not in exhausted memory.
      if (data.size() + static_cast<size_t>(n) > limit) {
        ::close(fd);
        return Fail(Error::New(fmt::format("read {}: file is larger than {} bytes", path, limit)));
      }
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return failed("read", err);
  }
  ::close(fd);
  return data;
}

Result<std::string> ReadFile(const std::string& path) {
  auto data = ReadWholeFile(path, kMaxConfigFileBytes);
  if (!data) return Fail(Error::Wrap("failed to open config file", data.error()));
  return data;
}

Result<Config> Parse(std::string_view data, const ApplyOverrides& apply) {
  Config cfg;
  auto n = internal::strictUnmarshal(data, cfg);
  if (!n) return Wrapped("failed to parse config", n);
  // The decoder returns how many bytes the object took. Only white space may follow, so "{} {}" is
  // rejected instead of the second object being silently ignored.
  if (!internal::OnlyWhiteSpace(data.substr(*n))) {
    return Fail(Error::Wrap("failed to parse config",
                            Error::New("unexpected data after the configuration object")));
  }
  // Overrides go in before Check so that they meet the same validation and normalisation as values
  // from the file.
  if (apply) apply(cfg);
  if (auto r = cfg.Check(); !r) return Fail(r.error());
  return cfg;
}

Result<void> Config::Check() {
  if (auto r = Relay.Validate(); !r) return Wrapped("invalid relay configuration", r);
  if (auto r = parseTrustedProxies(); !r) return Wrapped("invalid configuration", r);
  if (auto r = validateSecretsManagers(SecretsManagers); !r) {
    return Wrapped("invalid secrets_managers configuration", r);
  }
  // The order matters: validate sees the numbers as configured, before applyDefaults replaces zero
  // and negative ones. The first failing step ends the run, and changes already made by earlier
  // steps stay in the Config.
  for (auto step : {&Config::validate, &Config::applyDefaults, &Config::normaliseLogging,
                    &Config::normaliseEndpoints}) {
    if (auto r = (this->*step)(); !r) return Wrapped("invalid configuration", r);
  }
  return {};
}

Result<void> Config::applyDefaults() {
  auto orDefault = [](int64_t& v, int64_t def) {
    if (v <= 0) v = def;
  };
  orDefault(TokenWaitTimeout, 30);
  orDefault(Relay.Timeout, 60);
  if (Login) orDefault(Login->Timeout, 10);
  if (Refresh) orDefault(Refresh->Timeout, 10);
  orDefault(MaxRequestBodyBytes, 10 << 20);
  orDefault(Server.ReadHeaderTimeout, 10);
  orDefault(Server.ReadTimeout, 60);
  orDefault(Server.IdleTimeout, 120);
  orDefault(Server.ShutdownTimeout, 15);
  if (Server.ShutdownDelay < 0) Server.ShutdownDelay = 0;
  orDefault(Server.MaxHeaderBytes, 1 << 20);
  orDefault(Server.UpstreamMaxIdleConns, 100);
  orDefault(Server.UpstreamMaxIdleConnsPerHost, 20);
  // Both terms are at most kMaxDurationSeconds by now. The derived write timeout keeps within
  // that bound too, so that a Config that passed Check passes it again.
  const int64_t least = std::min(TokenWaitTimeout + Relay.Timeout, kMaxDurationSeconds);
  if (Server.WriteTimeout <= 0) {
    Server.WriteTimeout = std::min(least + 5, kMaxDurationSeconds);
  } else if (Server.WriteTimeout < least) {
    return Failf(
        "server.write_timeout ({}s) must be at least token_wait_timeout + relay.timeout ({}s), "
        "otherwise slow but valid requests are cut off",
        Server.WriteTimeout, least);
  }
  return {};
}

Result<void> Config::normaliseEndpoints() {
  auto fill = [](std::string& path, std::string_view def) {
    path = std::string(trimSpace(path));
    if (path.empty()) path = def;
  };
  fill(Health.LivenessPath, "/healthz");
  fill(Health.ReadinessPath, "/readyz");
  fill(Metrics.Path, "/metrics");

  struct Endpoint {
    std::string_view label;
    const std::string& path;
    bool enabled;
  };
  const Endpoint endpoints[] = {
      {"health.liveness_path", Health.LivenessPath, Health.IsEnabled()},
      {"health.readiness_path", Health.ReadinessPath, Health.IsEnabled()},
      {"metrics.path", Metrics.Path, Metrics.IsEnabled()},
  };
  std::map<std::string_view, std::string_view> seen;
  for (const Endpoint& e : endpoints) {
    if (!e.enabled) continue;
    if (e.path[0] != '/' || e.path.find_first_of(" {}") != std::string::npos) {
      return Failf("{} {} must be a path starting with /", e.label, util::Quote(e.path));
    }
    if (auto r = checkNoNUL({{e.label, e.path}}); !r) return r;
    if (auto it = seen.find(e.path); it != seen.end()) {
      return Failf("{} and {} are both {}", it->second, e.label, util::Quote(e.path));
    }
    seen.emplace(e.path, e.label);
  }

  if (AdminPort < 0 || AdminPort > 65535) return Failf("admin_port {} is not a valid port", AdminPort);
  if (AdminPort != 0 && AdminPort == Port) return Failf("admin_port must differ from port ({})", Port);
  return {};
}

Result<void> Config::parseTrustedProxies() {
  // Check may run again on the same Config; without clearing, each run would append the prefixes
  // once more and break the one-per-entry match with TrustedProxies.
  trustedNets.clear();
  for (size_t i = 0; i < TrustedProxies.size(); ++i) {
    auto p = parsePrefixOrAddr(TrustedProxies[i]);
    if (!p) {
      return Failf("trusted_proxies[{}] {} is not an IP address or CIDR range", i,
                   util::Quote(TrustedProxies[i]));
    }
    trustedNets.push_back(*p);
  }
  return {};
}

Result<void> RelayConfig::Validate() {
  Method = toUpper(trimSpace(Method));
  if (Method.empty()) Method = "GET";
  if (Method.find_first_of(" \t/") != std::string::npos) {
    return Failf("relay.method {} is not a valid HTTP method or {}", util::Quote(Method),
                 util::Quote("inherit"));
  }

  const std::string written = Mode;
  Mode = toLower(trimSpace(Mode));
  if (Mode.empty()) Mode = "passthrough";
  if (Mode != "single" && Mode != "passthrough" && Mode != "parameter") {
    return Failf("unknown relay.mode {} (valid modes: single, passthrough, parameter)",
                 util::Quote(written));
  }

  if (Mode == "parameter") {
    URLParam = std::string(trimSpace(URLParam));
    if (URLParam.empty()) URLParam = "external_url";
    if (AllowedHosts.empty()) {
      return Failf(
          "relay.allowed_hosts must list at least one host in {} mode, otherwise callers could "
          "send the access token to any server",
          util::Quote(Mode));
    }
    for (size_t i = 0; i < AllowedHosts.size(); ++i) {
      std::string host = toLower(trimSpace(AllowedHosts[i]));
      if (host.empty() || host == "*" || host == "*." || host.find('\0') != std::string::npos) {
        return Failf("relay.allowed_hosts[{}] {} is not a valid host", i, util::Quote(AllowedHosts[i]));
      }
      AllowedHosts[i] = std::move(host);
    }
    auto nets = parseNetworks("relay.allowed_networks", AllowedNetworks);
    if (!nets) return Fail(nets.error());
    allowedNets = std::move(*nets);
  } else {
    allowedNets.clear();
    if (trimSpace(URL).empty()) return Failf("relay.url is required in {} mode", util::Quote(Mode));
    if (auto r = checkURL("relay.url", URL); !r) return r;
  }

  if (!AllowedNetworks.empty() && Mode != "parameter") {
    return Failf("relay.allowed_networks only applies in {} mode", util::Quote("parameter"));
  }
  for (const std::string& h : ForwardHeaders) {
    if (toLower(trimSpace(h)) == "x-api-key") {
      return Failf("relay.forward_headers must not include X-API-Key: the relay's API key is never sent upstream");
    }
  }
  return checkDurations({{"relay.timeout", Timeout}});
}

}  // namespace corvane::config
