#include "relay/secretrefresh.hpp"

#include <string>

#include <boost/url/parse.hpp>

namespace corvane::relay {

namespace {

// libcurl sends such a password as Basic credentials, and the URL is logged as written.
void registerURLPassword(std::string_view url, redact::Registry& registry) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_password()) return;
  registry.AddSecret(u->encoded_password());
  registry.AddSecret(u->password());
}

}  // namespace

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
  // A secret, not a token: it comes from the file and lasts as long as the process, while the
  // registry keeps only the most recent tokens, and the renewals would soon push it out.
  if (cfg.Refresh) registry.AddSecret(cfg.Refresh->Token);
  registerURLPassword(cfg.Relay.URL, registry);
  if (cfg.Login) registerURLPassword(cfg.Login->URL, registry);
  if (cfg.Refresh) registerURLPassword(cfg.Refresh->URL, registry);
}

}  // namespace corvane::relay
