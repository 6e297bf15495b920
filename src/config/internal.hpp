// Package-internal rules and helpers of the configuration, shared between its source files and
// exposed to its unit tests. Stateless; safe to call from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "internal/util/error.hpp"

namespace corvane::config {

/// Fails with "<label> is required" for a blank value and with "<label> %q must be an http://
/// or https:// URL" unless the value holds a "${" placeholder or is an http(s) URL with a host.
[[nodiscard]] Result<void> checkURL(std::string_view label, std::string_view value);

/// A setting's dotted name and its value.
template <class T>
using Setting = std::pair<std::string_view, T>;

/// Fails with "<label> (<N>s) must be at most 315360000 seconds (10 years)" at the first
/// duration above kMaxDurationSeconds. Negative values pass: each key has its own rule for them.
[[nodiscard]] Result<void> checkDurations(std::initializer_list<Setting<int64_t>> durations);

/// Fails with "<label> must not contain a NUL character" at the first value holding one.
[[nodiscard]] Result<void> checkNoNUL(std::initializer_list<Setting<std::string_view>> values);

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
