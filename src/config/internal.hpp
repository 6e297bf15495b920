// Package-internal rules and helpers of the configuration, shared between its source files and
// exposed to its unit tests. Stateless; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "internal/util/error.hpp"

namespace corvane::config {

/// Fails with "<label> is required" for a blank value and with "<label> %q must be an http://
/// or https:// URL" unless the value holds a "${" placeholder or is an http(s) URL with a host.
[[nodiscard]] Result<void> checkURL(std::string_view label, std::string_view value);

/// Trims and upper-cases `method` in place; fails when it holds a blank, tab or "/".
[[nodiscard]] Result<void> normaliseMethod(std::string_view label, std::string& method);

/// Fills an empty mapping with the defaults (when `fillDefaults`), then requires known keys and
/// a non-blank AccessToken entry.
[[nodiscard]] Result<void> checkTokenParameters(std::string_view label, StringMap& mapping,
                                                bool fillDefaults);

/// Parses each entry with parsePrefixOrAddr; fails with "<label>[i] %q is not an IP address or
/// CIDR range" at the first bad entry.
[[nodiscard]] Result<std::vector<IPPrefix>> parseNetworks(std::string_view label,
                                                          const std::vector<std::string>& entries);

/// The rules of the secrets_managers entries. Reads VAULT_ADDR from the environment.
[[nodiscard]] Result<void> validateSecretsManagers(
    const std::map<std::string, std::optional<SecretsManagerConfig>>& managers);

/// True for "localhost" and for a bare loopback IP address (127.0.0.0/8, ::1, their
/// IPv4-mapped forms).
bool isLoopbackHost(std::string_view host);

/// Surrounding white space removed: ASCII blanks and the Unicode space characters.
std::string_view trimSpace(std::string_view s);

/// ASCII lower and upper case copies.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

}  // namespace corvane::config
