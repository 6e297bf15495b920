/*
 * Checks that registering a configuration's credentials makes the log redactor mask them wherever
 * they turn up inside a longer text. A filled Config goes to registerConfigSecrets together with a
 * Registry, and redact::String is then run against that same Registry, so registration has to come
 * before masking.
 */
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

  redact::Registry reg;
  registerConfigSecrets(cfg, reg);

  // The refresh token expects its MaskToken form instead of the fixed marker, and the user name
  // expects itself, which shows that ordinary settings stay readable.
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
      {cfg.Refresh->Token, redact::MaskToken(cfg.Refresh->Token)},
      {cfg.Login->User, cfg.Login->User},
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
