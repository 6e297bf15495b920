// The warning texts a valid configuration can earn, as the user sees them.
#pragma once

#include <string>

namespace corvane::e2e {

inline const std::string kTypeWarning =
    "relay.type is deprecated and has no effect; the body format follows the incoming Content-Type";
inline const std::string kPasswordWarning =
    "login.grant_type \"password\" sends a user's password to the identity provider and is "
    "deprecated by OAuth 2.0 Security Best Current Practice (RFC 9700); use client_credentials or "
    "jwt where the provider supports them";
inline const std::string kPlainHTTPWarning =
    "the relay port serves plain HTTP on a non-loopback address; set tls.cert_file and "
    "tls.key_file, or make sure a TLS-terminating proxy is the only way to reach it";

}  // namespace corvane::e2e
