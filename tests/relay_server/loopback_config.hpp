// The configuration the in-process relays of the tests share, so that a test states only what
// it is about.
#pragma once

#include <string>

#include "config/config.hpp"

namespace corvane::testing {

/// Loopback on a port the kernel picks, the operational endpoints on the relay port, and the
/// documented server timeouts. No relay target and no token source yet.
inline config::Config LoopbackConfig() {
  config::Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = 0;
  cfg.Health.LivenessPath = "/healthz";
  cfg.Health.ReadinessPath = "/readyz";
  cfg.Metrics.Path = "/metrics";
  cfg.Server.ReadHeaderTimeout = 10;
  cfg.Server.ReadTimeout = 60;
  cfg.Server.WriteTimeout = 95;
  cfg.Server.IdleTimeout = 120;
  cfg.Server.ShutdownTimeout = 15;
  cfg.Server.MaxHeaderBytes = 1 << 20;
  return cfg;
}

/// A client_credentials login at `url` as "relay-client" / "relay-secret", tried once.
inline config::LoginConfig ClientCredentialsLogin(std::string url) {
  config::LoginConfig login;
  login.GrantType = "client_credentials";
  login.URL = std::move(url);
  login.ClientID = "relay-client";
  login.ClientSecret = "relay-secret";
  login.Parameters = {{"AccessToken", "access_token"}, {"RefreshToken", "refresh_token"}, {"ExpiresIn", "expires_in"}};
  login.RetryAttempts = 1;
  login.Timeout = 10;
  return login;
}

}  // namespace corvane::testing
