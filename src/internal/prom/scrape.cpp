/*
 * Answers one scrape: gathers the registry, chooses a format from the Accept value, writes the
 * body and compresses it if the client allows. Both request headers pass through the same list
 * parser, whose results are views into the header text and so must not outlive it. A gathering
 * failure ends the work early with an error response, while a compression failure only leaves the
 * body uncompressed.
 */
#include "internal/prom/scrape.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>
#include <vector>

#include "internal/prom/proto_format.hpp"
#include "internal/prom/text_format.hpp"

namespace corvane::prom {

namespace {

std::string_view trim(std::string_view s) {
  const std::string_view ws = " \t";
  std::size_t b = s.find_first_not_of(ws);
  // A blank string has to leave here: substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Folds ASCII letters only and ignores the locale; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A parameter's value, without the quotes of a quoted string.
std::string_view unquote(std::string_view v) {
  // The size check matters for a lone quote, which is both front and back: size() - 2 would wrap
  // around.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// The value of parameter `name` in "a=1;b=2", nothing when absent. Names are case-insensitive.
std::optional<std::string_view> param(std::string_view params, std::string_view name) {
  while (!params.empty()) {
    std::size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    std::size_t eq = p.find('=');
    // A piece without "=" is skipped, and the first match wins. For "version=0.0.4; q=0.5" and the
    // name "q", the first pass finds "version" and moves on, the second returns "0.5".
    if (eq != std::string_view::npos && equalFold(trim(p.substr(0, eq)), name)) return unquote(trim(p.substr(eq + 1)));
  }
  return std::nullopt;
}

// The quality of one "coding;q=0.5" element: 1 without a q parameter, 0 when it is malformed.
double quality(std::string_view params) {
  const std::optional<std::string_view> v = param(params, "q");
  if (!v) return 1;
  double q = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), q);
  // The number must fill the whole value: "0.5x" parses as 0.5 but stops at the x, so it counts as
  // 0 and the element is refused.
  if (ec != std::errc() || end != v->data() + v->size()) return 0;
  return q;
}

// One element of a comma-separated header such as Accept or Accept-Encoding: the value before
// the first ";", its parameters, and their quality.
struct Element {
  std::string_view value;
  std::string_view params;
  double q;
};

std::vector<Element> elements(std::string_view list) {
  std::vector<Element> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view element = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    std::size_t semi = element.find(';');
    std::string_view params = semi == std::string_view::npos ? std::string_view{} : element.substr(semi + 1);
    // "text/plain;version=0.0.4;q=0.5" becomes the value "text/plain", the parameters
    // "version=0.0.4;q=0.5" and the quality 0.5. An empty element between two commas yields an
    // empty value, which matches none of the names the callers look for.
    out.push_back({trim(element.substr(0, semi)), params, params.empty() ? 1 : quality(params)});
  }
  return out;
}

}  // namespace

ExpositionFormat NegotiateFormat(std::string_view accept) {
  std::vector<Element> ranges = elements(accept);
  std::erase_if(ranges, [](const Element& e) { return e.q <= 0; });
  // Stability is needed so that ranges of equal quality keep the order of the header, which then
  // decides between them.
  std::stable_sort(ranges.begin(), ranges.end(), [](const Element& a, const Element& b) { return a.q > b.q; });
  for (const Element& r : ranges) {
    if (equalFold(r.value, "application/vnd.google.protobuf") &&
        param(r.params, "proto") == "io.prometheus.client.MetricFamily") {
      // A missing or unknown encoding selects nothing, and the loop goes on to the next range.
      // Parameter values are compared exactly, unlike the media type and the parameter names.
      const std::string_view encoding = param(r.params, "encoding").value_or("");
      if (encoding == "delimited") return ExpositionFormat::kProtoDelimited;
      if (encoding == "text") return ExpositionFormat::kProtoText;
      if (encoding == "compact-text") return ExpositionFormat::kProtoCompact;
    }
    if (equalFold(r.value, "text/plain")) {
      const std::string_view version = param(r.params, "version").value_or("");
      if (version.empty() || version == "0.0.4") return ExpositionFormat::kText;
    }
  }
  return ExpositionFormat::kText;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  // The two are kept apart so that the position of "*" does not matter: with "gzip;q=0, *" the
  // entry for gzip decides and the answer is false.
  std::optional<double> gzip;
  std::optional<double> any;
  for (const auto& [coding, params, q] : elements(accept_encoding)) {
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
  // zlib counts its input in a uInt, so a larger size would be cut short by the cast below.
  if (data.size() > UINT_MAX) return Failf("gzip: input of {} bytes is too large", data.size());
  z_stream zs{};
  // 15 window bits plus 16 asks zlib for the gzip wrapper instead of the zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Failf("gzip: {}", zs.msg != nullptr ? zs.msg : "cannot initialise the compressor");
  }
  // deflateBound needs the initialised stream, and gives a size large enough for the whole output
  // in a single deflate call, so no loop that grows the buffer is needed.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  // zlib may declare next_in without const, but deflate only reads through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t written = zs.total_out;
  // Runs before the status is checked, so the compressor's memory is released on success and
  // failure alike.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Failf("gzip: compression did not finish (zlib status {})", rc);
  // The buffer was sized for the worst case; the unused zero bytes must be cut off or they would
  // trail the gzip data.
  out.resize(written);
  return out;
}

ScrapeResponse Scrape(const Registry& registry, std::string_view accept, std::string_view accept_encoding) {
  auto families = registry.Gather();
  if (!families) {
    return ScrapeResponse{.status = 500,
                          .content_type = "text/plain; charset=utf-8",
                          .content_encoding = "",
                          .body = families.error().message() + "\n"};
  }
  ScrapeResponse r{.status = 200, .content_type = "", .content_encoding = "", .body = ""};
  // Each case sets the content type together with the matching writer; a new format needs both, or
  // the client would decode the body as something else.
  switch (NegotiateFormat(accept)) {
    case ExpositionFormat::kProtoDelimited:
      r.content_type = kProtoDelimitedContentType;
      WriteProtoDelimited(*families, r.body);
      break;
    case ExpositionFormat::kProtoText:
      r.content_type = kProtoTextContentType;
      WriteProtoText(*families, false, r.body);
      break;
    case ExpositionFormat::kProtoCompact:
      r.content_type = kProtoCompactContentType;
      WriteProtoText(*families, true, r.body);
      break;
    case ExpositionFormat::kText:
      r.content_type = kTextContentType;
      WriteText(*families, r.body);
      break;
  }
  if (AcceptsGzip(accept_encoding)) {
    // Without the compressor the uncompressed body still answers the scrape.
    if (auto compressed = Gzip(r.body)) {
      // Body and encoding change together: naming gzip over an uncompressed body would make the
      // client fail to decode it.
      r.body = std::move(*compressed);
      r.content_encoding = "gzip";
    }
  }
  return r;
}

}  // namespace corvane::prom
