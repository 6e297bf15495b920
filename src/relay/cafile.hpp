// The outbound CA file, checked once when the relay starts: an unreadable file, or one without a
// single certificate, stops the start instead of failing every https request later.
#pragma once

#include <cstddef>
#include <string>

#include "internal/util/error.hpp"

namespace corvane::relay {

/// Reads the PEM file at `path` and counts the certificates in it (blocks that are not
/// certificates, and certificates that do not parse, are skipped). Fails with
/// "ca_file: open <path>: ..." when it cannot be read and "ca_file <path> holds no PEM
/// certificates" when none was found.
///
/// The trust itself lives in libcurl, which is handed the same path as its bundle file: the
/// file's authorities are trusted beside the system's, which libcurl keeps reading from its CA
/// directory (/etc/ssl/certs on Debian), never instead of them.
[[nodiscard]] Result<std::size_t> loadCAFile(const std::string& path);

}  // namespace corvane::relay
