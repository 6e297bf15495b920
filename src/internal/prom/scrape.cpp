/*
 * Turns a registry and an Accept-Encoding value into a complete response. The families are
 * gathered first, and a failure there ends in a plain 500 without looking at the header. Otherwise
 * the text is written in full, and only then is the header parsed and the body compressed in one
 * step.
 */
#include "internal/prom/scrape.hpp"

#include <zlib.h>

#include <charconv>
#include <climits>
#include <optional>

#include "internal/prom/text_format.hpp"

namespace corvane::prom {

namespace {

std::string_view trim(std::string_view s) {
  const std::string_view ws = " \t";
  std::size_t b = s.find_first_not_of(ws);
  // Blank input must leave here: substr throws when its start is npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The quality of one "coding;q=0.5" element: 1 without a q parameter, 0 when it is malformed.
double quality(std::string_view params) {
  while (!params.empty()) {
    std::size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    std::size_t eq = p.find('=');
    // Parameters other than q are skipped; the first q found decides.
    if (eq == std::string_view::npos || !equalFold(trim(p.substr(0, eq)), "q")) continue;
    std::string_view v = trim(p.substr(eq + 1));
    double q = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
    // The whole value must be consumed: "0.5x" parses as 0.5 but stops at the x, so the coding
    // counts as refused.
    if (ec != std::errc() || end != v.data() + v.size()) return 0;
    return q;
  }
  return 1;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  // Kept apart from "*" and optional, so that an explicit refusal differs from no mention:
  // "gzip;q=0, *" gives gzip 0 and any 1, and the answer is false. When a coding is repeated, the
  // last one counts.
  std::optional<double> gzip;
  std::optional<double> any;
  while (!accept_encoding.empty()) {
    std::size_t comma = accept_encoding.find(',');
    std::string_view element = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    std::size_t semi = element.find(';');
    std::string_view coding = trim(element.substr(0, semi));
    double q = semi == std::string_view::npos ? 1 : quality(element.substr(semi + 1));
    if (equalFold(coding, "gzip") || equalFold(coding, "x-gzip")) {
      gzip = q;
    } else if (coding == "*") {
      any = q;
    }
  }
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

Result<std::string> Gzip(std::string_view data) {
  // zlib's avail_in is an unsigned int, so a larger size would be cut off by the cast below.
  if (data.size() > UINT_MAX) return Failf("gzip: input of {} bytes is too large", data.size());
  z_stream zs{};
  // 15 window bits plus 16 asks zlib for the gzip wrapper instead of the zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Failf("gzip: {}", zs.msg != nullptr ? zs.msg : "cannot initialise the compressor");
  }
  // The bound depends on the stream's settings, so it is asked for after initialisation. With that
  // much room a single deflate call with Z_FINISH can complete, and no output loop is needed.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t written = zs.total_out;
  // Comes before the status check so that the compressor's memory is released on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Failf("gzip: compression did not finish (zlib status {})", rc);
  out.resize(written);
  return out;
}

ScrapeResponse Scrape(const Registry& registry, std::string_view accept_encoding) {
  auto families = registry.Gather();
  if (!families) {
    return ScrapeResponse{.status = 500,
                          .content_type = "text/plain; charset=utf-8",
                          .content_encoding = "",
                          .body = families.error().message() + "\n"};
  }
  ScrapeResponse r{.status = 200, .content_type = std::string(kTextContentType), .content_encoding = "", .body = ""};
  WriteText(*families, r.body);
  if (AcceptsGzip(accept_encoding)) {
    // Without the compressor the plain text still answers the scrape.
    if (auto compressed = Gzip(r.body)) {
      // Body and encoding change together, so a failed compression leaves both describing plain
      // text.
      r.body = std::move(*compressed);
      r.content_encoding = "gzip";
    }
  }
  return r;
}

}  // namespace corvane::prom
