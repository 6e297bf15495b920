// Serving a registry to a scraper, independent of any HTTP server: the HTTP layer hands over
// the request's Accept-Encoding and writes back what Scrape returns. Only the text format is
// produced, whatever the scraper's Accept header prefers; every scraper accepts it.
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

/// Gathers `registry` and writes it in the text format, gzip-compressed when
/// `accept_encoding` (the request's Accept-Encoding, empty when absent) allows it.
[[nodiscard]] ScrapeResponse Scrape(const Registry& registry, std::string_view accept_encoding);

/// True when an Accept-Encoding value accepts gzip: "gzip" (or "x-gzip") with a non-zero
/// quality, or "*" with a non-zero quality when gzip is not listed. Case-insensitive.
[[nodiscard]] bool AcceptsGzip(std::string_view accept_encoding);

/// `data` as a gzip member (RFC 1952).
[[nodiscard]] Result<std::string> Gzip(std::string_view data);

}  // namespace corvane::prom
