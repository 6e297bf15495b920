/*
 * Hands a configuration's credentials to the redaction registry; start-up calls it after
 * ExpandEnv, so login values are registered as expanded.
 */
#include "relay/secretrefresh.hpp"

namespace corvane::relay {

void registerConfigSecrets(const config::Config& cfg, redact::Registry& registry) {
  registry.AddSecret(cfg.APIKey);
  registry.AddSecret(cfg.Relay.FixedToken);
  if (cfg.Login) {
    const config::LoginConfig& l = *cfg.Login;
    registry.AddSecret(l.Password);
    registry.AddSecret(l.ClientSecret);
    registry.AddSecret(l.AuthString);
    registry.AddSecret(l.JWTKey);
    registry.AddSecret(l.JWTPrivateKey);
  }
  // Independent of the login block: a configuration without a login still registers its refresh
  // token.
  if (cfg.Refresh) registry.AddToken(cfg.Refresh->Token);
}

}  // namespace corvane::relay
