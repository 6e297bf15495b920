// Serving a registry to a scraper, independent of any HTTP server: the HTTP layer hands over
// the request's Accept and Accept-Encoding and writes back what Scrape returns.
#pragma once

#include <string>
#include <string_view>

#include "internal/prom/registry.hpp"
#include "internal/util/error.hpp"

namespace corvane::prom {

struct ScrapeResponse {
  /// 200, or 500 when gathering failed (the body is then the error's text, uncompressed).
  int status = 200;
  std::string content_type{};
  /// "gzip" when the body is compressed, else empty (no Content-Encoding header).
  std::string content_encoding{};
  std::string body{};
};

enum class ExpositionFormat { kText, kProtoDelimited, kProtoText, kProtoCompact };

/// The format `accept` (the request's Accept, empty when absent) asks for: the media ranges in
/// order of quality, the first that names a format this package writes wins. The protocol-buffer
/// formats are named by their media type with proto=io.prometheus.client.MetricFamily and an
/// encoding of "delimited", "text" or "compact-text"; the text format by text/plain with version
/// 0.0.4 or none. A range with quality 0 is refused, and anything else falls back to the text
/// format, which every scraper reads.
[[nodiscard]] ExpositionFormat NegotiateFormat(std::string_view accept);

/// Gathers `registry` and writes it in the format `accept` asks for (NegotiateFormat),
/// gzip-compressed when `accept_encoding` (the request's Accept-Encoding, empty when absent)
/// allows it.
[[nodiscard]] ScrapeResponse Scrape(const Registry& registry, std::string_view accept, std::string_view accept_encoding);

/// True when an Accept-Encoding value accepts gzip: "gzip" (or "x-gzip") with a non-zero
/// quality, or "*" with a non-zero quality when gzip is not listed. Case-insensitive.
[[nodiscard]] bool AcceptsGzip(std::string_view accept_encoding);

/// `data` as a gzip member (RFC 1952).
[[nodiscard]] Result<std::string> Gzip(std::string_view data);

}  // namespace corvane::prom
