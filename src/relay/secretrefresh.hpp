// Preparing a configuration's secrets before the relay uses it.
#pragma once

#include "config/config.hpp"
#include "redact/redact.hpp"

namespace corvane::relay {

/// Registers the configuration's credentials for redaction as secrets: the API key, the fixed
/// token, the login secrets (password, client secret, auth string, JWT key, JWT private key), the
/// configured refresh token, and a password in the user information of the token endpoints' and
/// the upstream's URLs. Values too short to redact are ignored by the registry; nothing is ever
/// unregistered, so earlier configurations' values stay masked.
void registerConfigSecrets(const config::Config& cfg, redact::Registry& registry = redact::Registry::Process());

}  // namespace corvane::relay
