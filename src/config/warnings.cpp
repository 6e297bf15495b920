/*
 * Collects advice about settings that are accepted but deprecated or exposed, as texts for the
 * caller to report; the configuration is only read.
 */
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/internal.hpp"

namespace corvane::config {

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  auto addr = parseAddr(host);
  // Other host names are not resolved. They count as non-loopback, as does an empty host, and so
  // draw the plain HTTP warning.
  if (!addr) return false;
  if (addr->is_v4()) return addr->to_v4().is_loopback();
  const auto v6 = addr->to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::vector<std::string> Warnings(const Config& cfg) {
  std::vector<std::string> out;
  if (!cfg.Relay.Type.empty()) {
    out.emplace_back("relay.type is deprecated and has no effect; the body format follows the incoming Content-Type");
  }
  if (cfg.Login && cfg.Login->GrantType == "password") {
    out.emplace_back(
        "login.grant_type \"password\" sends a user's password to the identity provider and is deprecated by "
        "OAuth 2.0 Security Best Current Practice (RFC 9700); use client_credentials or jwt where the provider "
        "supports them");
  }
  // cert_file stands for both files, as TLSConfig::validate refuses one without the other.
  if (cfg.TLS.CertFile.empty() && !isLoopbackHost(cfg.Host)) {
    out.emplace_back(
        "the relay port serves plain HTTP on a non-loopback address; set tls.cert_file and tls.key_file, or make "
        "sure a TLS-terminating proxy is the only way to reach it");
  }
  return out;
}

}  // namespace corvane::config
