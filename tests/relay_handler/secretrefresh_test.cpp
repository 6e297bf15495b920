#include "relay/secretrefresh.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

TEST(RegisterConfigSecrets, EveryCredentialIsMaskedInLogText) {
  config::Config cfg;
  cfg.APIKey = "api-key-123456";
  cfg.Relay.FixedToken = "fixed-token-abcdef";
  cfg.Login.emplace();
  cfg.Login->Password = "password-value";
  cfg.Login->ClientSecret = "client-secret-value";
  cfg.Login->AuthString = "authstring-value";
  cfg.Login->JWTKey = "jwt-hmac-key-value";
  cfg.Login->JWTPrivateKey = "-----BEGIN KEY----- pem-body-value";
  cfg.Login->User = "plain-user-name";  // not a credential
  cfg.Refresh.emplace();
  cfg.Refresh->Token = "refresh-token-0123456789";
  // Templates make these no URL to a parser until they are substituted.
  cfg.Relay.URL = "http://upuser:upstream%2Fpass@127.0.0.1:9/base/${IP}?ip=${IP}";
  cfg.Login->URL = "https://iduser:idp-pass-123@127.0.0.1:9/token";
  cfg.Refresh->URL = "http://ruser:refresh-pass-456@127.0.0.1:9/refresh?rt=${REFRESHTOKEN}";

  redact::Registry reg;
  registerConfigSecrets(cfg, reg);
  // Renewals register tokens by the dozen; the configured refresh token must outlast them.
  for (int i = 0; i < 40; ++i) reg.AddToken("renewed-token-" + std::to_string(i));

  const struct {
    std::string value, want;
  } cases[] = {
      {cfg.APIKey, "[REDACTED]"},
      {cfg.Relay.FixedToken, "[REDACTED]"},
      {cfg.Login->Password, "[REDACTED]"},
      {cfg.Login->ClientSecret, "[REDACTED]"},
      {cfg.Login->AuthString, "[REDACTED]"},
      {cfg.Login->JWTKey, "[REDACTED]"},
      {cfg.Login->JWTPrivateKey, "[REDACTED]"},
      {cfg.Refresh->Token, "[REDACTED]"},
      {cfg.Login->User, cfg.Login->User},
      {"upstream%2Fpass", "[REDACTED]"},
      {"upstream/pass", "[REDACTED]"},
      {"idp-pass-123", "[REDACTED]"},
      {"refresh-pass-456", "[REDACTED]"},
      {"upuser", "upuser"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact::String("v=" + c.value + ";", reg), "v=" + c.want + ";") << c.value;
  }
}

// Login and Refresh are left unset here, so registration must cope with both sections missing.
TEST(RegisterConfigSecrets, AbsentSectionsAndEmptyValuesAreFine) {
  config::Config cfg;
  redact::Registry reg;
  registerConfigSecrets(cfg, reg);
  EXPECT_EQ(redact::String("nothing to hide", reg), "nothing to hide");
}

}  // namespace
}  // namespace corvane::relay
