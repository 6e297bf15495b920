#include "relay/secretrefresh.hpp"

#include <string>

#include <boost/url/parse.hpp>

namespace corvane::relay {

namespace {

// libcurl sends such a password as Basic credentials, and the URL is logged as written. The
// user information is found by hand: a URL that holds a template ("${IP}" in its path or query)
// is no URL to a parser until it is substituted, and is logged substituted, password and all.
void registerURLPassword(std::string_view url, redact::Registry& registry) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return;
  const std::string_view userinfo = authority.substr(0, at);
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view password = userinfo.substr(colon + 1);
  registry.AddSecret(password);
  // The view parse_uri gives refers to this text, which must outlive it.
  const std::string rebuilt = "http://" + std::string(userinfo) + "@host/";
  if (auto u = boost::urls::parse_uri(rebuilt); u && u->has_password()) registry.AddSecret(u->password());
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
