// The configuration of the whole program: one tree of records rooted in Config, read from a
// single JSON file, decoded strictly, defaulted, normalised and validated by Parse.
//
// Ownership and threads: Parse returns a Config owned by its caller, who may adjust it in place
// until it is published; from then on a Config is never changed, only replaced as a whole, so
// any number of threads may read a published Config without a lock. Config is a value type:
// copying it (as the secret re-fetch does to build a successor) copies the whole tree.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "config/ipprefix.hpp"
#include "internal/util/error.hpp"

namespace corvane::config {

using StringMap = std::map<std::string, std::string>;

/// The longest duration any setting may hold, in seconds: ten years, far beyond any useful
/// timeout, lifetime or interval. Bounding every duration here lets the rest of the program add
/// a few of them together, add one to a clock reading, or count one in nanoseconds, without
/// ever overflowing 64 bits.
inline constexpr int64_t kMaxDurationSeconds = 315'360'000;

/// Log levels on the structured logger's numeric scale.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

/// `login`: how access tokens are obtained from the identity provider.
struct LoginConfig {
  std::string User;
  std::string Password;
  std::string AuthString;
  std::string ClientID;
  std::string ClientSecret;
  std::string GrantType;
  std::string Scope;
  std::string Audience;
  std::string Resource;
  std::string ClientAuth;
  std::string JWTKey;
  std::string JWTIssuer;
  std::string JWTAudience;
  std::string JWTGrantType;
  std::string JWTAlgorithm;
  std::string JWTPrivateKey;
  std::string JWTPrivateKeyFile;
  std::string JWTKeyID;
  std::string JWTSubject;
  std::string JWTScope;
  int64_t JWTLifetime = 0;
  /// Further assertion claims, as a generic decoder gives them: numbers are doubles.
  std::map<std::string, boost::json::value> JWTClaims;
  std::string Data;
  std::string Method;
  std::string URL;
  StringMap Headers;
  StringMap Parameters;
  int64_t RetryAttempts = 0;
  int64_t RetryInterval = 0;
  int64_t RetryMaxInterval = 0;
  int64_t Timeout = 0;

  /// Replaces User, Password and AuthString, each only when it starts with "$", by its
  /// environment expansion ("$NAME" and "${NAME}"; unset variables expand to nothing). Run once,
  /// after secret placeholders are resolved. Reads the process environment.
  void ExpandEnv();

 private:
  friend class Config;
  [[nodiscard]] Result<void> validate();
};

/// `refresh`: how tokens are renewed with the refresh-token grant.
struct RefreshConfig {
  std::string Token;
  std::string Data;
  std::string Method;
  std::string URL;
  StringMap Headers;
  StringMap Parameters;
  int64_t Timeout = 0;

 private:
  friend class Config;
  [[nodiscard]] Result<void> validate();
};

/// `relay`: where and how inbound requests are relayed.
class RelayConfig {
 public:
  std::string Mode;
  std::string URLParam;
  std::vector<std::string> AllowedHosts;
  std::vector<std::string> AllowedNetworks;
  std::string URL;
  std::string Data;
  std::string Method;
  std::string FixedToken;
  std::string Type;
  bool PushHeaders = false;
  std::vector<std::string> ForwardHeaders;
  std::vector<std::string> StripHeaders;
  StringMap Headers;
  StringMap Parameters;
  int64_t Timeout = 0;
  bool FollowRedirects = false;

  /// Checks the relay rules and normalises method, mode, url_param and allowed_hosts in place;
  /// fills AllowedNetworkPrefixes in parameter mode. Idempotent.
  [[nodiscard]] Result<void> Validate();

  /// `allowed_networks` parsed, one prefix per entry; empty until Validate has run.
  const std::vector<IPPrefix>& AllowedNetworkPrefixes() const noexcept { return allowedNets; }

 private:
  std::vector<IPPrefix> allowedNets;
};

/// `server`: listener timeouts (seconds) and limits (bytes).
struct ServerConfig {
  int64_t ReadHeaderTimeout = 0;
  int64_t ReadTimeout = 0;
  int64_t WriteTimeout = 0;
  int64_t IdleTimeout = 0;
  int64_t ShutdownTimeout = 0;
  int64_t ShutdownDelay = 0;
  int64_t MaxHeaderBytes = 0;
  /// The outbound connection pool of each event loop: connections kept open for reuse, in all
  /// and for one host. Read once at start.
  int64_t UpstreamMaxIdleConns = 0;
  int64_t UpstreamMaxIdleConnsPerHost = 0;
};

/// `health`: liveness and readiness endpoints.
struct HealthConfig {
  std::optional<bool> Enabled;
  std::string LivenessPath;
  std::string ReadinessPath;

  /// True when `enabled` is absent or true.
  bool IsEnabled() const noexcept { return Enabled.value_or(true); }
};

/// `metrics`: the metrics endpoint.
struct MetricsConfig {
  std::optional<bool> Enabled;
  std::string Path;

  /// True when `enabled` is absent or true.
  bool IsEnabled() const noexcept { return Enabled.value_or(true); }
};

/// `token`: token lifetime and renewal.
struct TokenConfig {
  std::optional<int64_t> ExpiryBuffer;
  int64_t DefaultLifetime = 0;
  std::optional<bool> BackgroundRefresh;
  double RefreshAt = 0;

  /// True when `background_refresh` is absent or true.
  bool BackgroundRefreshEnabled() const noexcept { return BackgroundRefresh.value_or(true); }
  /// `default_lifetime`, or 300 seconds when it is 0 or less; never above kMaxDurationSeconds.
  std::chrono::seconds DefaultLifetimeDuration() const noexcept;
  /// `expiry_buffer`, or 10 seconds when it is absent (0 is a valid explicit value); never
  /// above kMaxDurationSeconds.
  std::chrono::seconds ExpiryBufferDuration() const noexcept;
  /// `refresh_at`, or 0.8 when it is 0 or less.
  double RefreshFraction() const noexcept;

 private:
  friend class Config;
  [[nodiscard]] Result<void> validate() const;
};

/// `tls`: serving TLS of the listeners.
struct TLSConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string MinVersion;

  /// Serving TLS is on when a certificate file is configured.
  bool Enabled() const noexcept { return !CertFile.empty(); }

  /// The minimum protocol version: 0x0303 (TLS 1.2) for "" and "1.2", 0x0304 for "1.3";
  /// anything else, taken as written, is an error.
  [[nodiscard]] Result<uint16_t> MinTLSVersion() const;

 private:
  friend class Config;
  [[nodiscard]] Result<void> validate() const;
};

/// Kind-specific settings of an "aws_secrets_manager" entry.
struct AWSConfig {
  std::string Region;
  std::string Profile;
};

/// `auth` of a "hashicorp_vault" entry.
struct VaultAuthConfig {
  std::string Type;
  std::string Mount;
  std::string RoleID;
  std::string SecretIDEnv;
  std::string TokenEnv;
  std::string Role;
  std::string TokenPath;
};

/// Kind-specific settings of a "hashicorp_vault" entry.
struct VaultConfig {
  std::string Address;
  std::string Namespace;
  std::string Mount;
  int64_t KVVersion = 0;
  std::optional<VaultAuthConfig> Auth;
};

/// Kind-specific settings of an "azure_key_vault" entry.
struct AzureConfig {
  std::string VaultURL;
  std::string TenantID;
  std::string ClientID;
  std::string ClientSecretEnv;
};

/// One `secrets_managers` entry. After a successful load exactly the record matching Type is
/// present. In the file the kind's keys stand flat beside "type".
struct SecretsManagerConfig {
  std::string Type;
  std::optional<config::AWSConfig> AWSConfig;
  std::optional<config::VaultConfig> VaultConfig;
  std::optional<config::AzureConfig> AzureConfig;

  /// Decodes one entry object: "type" read leniently first, then the whole entry strictly as
  /// "type" plus that kind's keys. Replaces the previous contents.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view data);
};

/// The root of the configuration file.
class Config {
 public:
  int64_t Port = 0;
  std::string Host;
  std::string APIKey;
  std::optional<LoginConfig> Login;
  std::optional<RefreshConfig> Refresh;
  RelayConfig Relay;
  bool Debug = false;
  std::string LogFile;
  std::string LogLevel;
  std::string LogFormat;
  std::optional<bool> AccessLog;
  /// By alias; an entry written as null is present with no value (and fails Check).
  std::map<std::string, std::optional<SecretsManagerConfig>> SecretsManagers;
  int64_t TokenWaitTimeout = 0;
  int64_t MaxRequestBodyBytes = 0;
  ServerConfig Server;
  std::vector<std::string> TrustedProxies;
  int64_t AdminPort = 0;
  HealthConfig Health;
  MetricsConfig Metrics;
  TokenConfig Token;
  int64_t SecretsRefreshInterval = 0;
  TLSConfig TLS;
  std::string CAFile;

  /// Validates, fills in defaults and normalises in place; the first failing rule ends it.
  /// Idempotent on a Config that has passed it.
  [[nodiscard]] Result<void> Check();

  /// True when `access_log` is absent or true.
  bool AccessLogEnabled() const noexcept { return AccessLog.value_or(true); }
  /// The level named by LogLevel; info for a name that is not a level.
  Level LoggerLevel() const noexcept;
  /// `trusted_proxies` parsed, one prefix per entry in order; empty until Check has run.
  const std::vector<IPPrefix>& TrustedNetworks() const noexcept { return trustedNets; }

 private:
  [[nodiscard]] Result<void> validate();
  [[nodiscard]] Result<void> applyDefaults();
  [[nodiscard]] Result<void> normaliseLogging();
  [[nodiscard]] Result<void> normaliseEndpoints();
  [[nodiscard]] Result<void> parseTrustedProxies();

  std::vector<IPPrefix> trustedNets;
};

/// Called on the decoded Config before Check, to apply command-line overrides.
using ApplyOverrides = std::function<void(Config&)>;

/// The whole file at `path`, or "failed to open config file: ..." naming the path and cause.
/// The largest configuration file ReadFile accepts; far above any real configuration.
inline constexpr std::size_t kMaxConfigFileBytes = 256u << 20;

[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

/// The whole file at `path`, of at most `limit` bytes; errors read "open <path>: <cause>" or
/// "read <path>: <cause>".
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit);

/// Decodes `data` strictly as one JSON object, calls `apply` (when set) and runs Check.
/// Decoding errors read "failed to parse config: ..."; Check's errors come unchanged.
[[nodiscard]] Result<Config> Parse(std::string_view data, const ApplyOverrides& apply);

/// The warnings a valid configuration can still earn, in a fixed order; possibly empty.
std::vector<std::string> Warnings(const Config& cfg);

/// The accepted `grant_type` values; the empty text means custom.
inline constexpr std::array<std::string_view, 5> grantTypes = {"", "custom", "client_credentials",
                                                               "password", "jwt"};
/// The accepted keys of a `parameters` token-response mapping.
inline constexpr std::array<std::string_view, 4> tokenParameterKeys = {"AccessToken", "RefreshToken",
                                                                       "ExpiresIn", "ExpiresAt"};
/// The token-response mapping used where a configuration states none.
const StringMap& defaultTokenParameters();
/// The log level names and their levels.
const std::map<std::string, Level, std::less<>>& levelByName();

}  // namespace corvane::config
