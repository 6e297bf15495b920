/*
 * Renders gathered families as text by appending to one string. Each family gets its two header
 * lines, then every metric becomes one sample line, or for a histogram a group of lines built from
 * the same labels. Numbers take two routes: counts are printed as exact integers, all other values
 * through FormatFloat.
 */
#include "internal/prom/text_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace corvane::prom {

namespace {

std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        // Help text is not enclosed in quotes, so a double quote needs escaping only in label
        // values.
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

// One sample line; `le` (histogram buckets) is written after the series' own labels.
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, const std::string* le, std::string_view value) {
  out += name;
  out += suffix;
  // A sample with neither labels nor le gets no braces at all.
  if (!labels.empty() || le != nullptr) {
    out += '{';
    bool first = true;
    for (const LabelPair& l : labels) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      appendEscaped(out, l.value, true);
      out += '"';
    }
    if (le != nullptr) {
      // The comma depends on the series having labels of its own: {le="0.5"} without,
      // {code="200",le="0.5"} with.
      if (!first) out += ',';
      out += "le=\"";
      out += *le;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

std::string countText(std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back exactly; this form also
  // exposes the decimal exponent that picks the layout. 100000 becomes "1e+05", exponent 5, and is
  // printed again as "100000"; 1000000 becomes "1e+06" and is returned as it is.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  std::size_t e = text.find('e');
  int exp = 0;
  // The exponent is "+NN" or "-NN"; from_chars does not take a plus sign.
  std::string_view digits = text.substr(e + 2);
  std::from_chars(digits.data(), digits.data() + digits.size(), exp);
  if (text[e + 1] == '-') exp = -exp;
  if (exp < -4 || exp >= 6) return std::string(text);
  // Overwrites the buffer that text and digits point into, so neither may be used from here on.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

void WriteText(std::span<const MetricFamily> families, std::string& out) {
  for (const MetricFamily& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += typeName(f.type);
    out += '\n';
    for (const Metric& m : f.metrics) {
      if (f.type != MetricType::kHistogram) {
        appendSample(out, f.name, "", m.labels, nullptr, FormatFloat(m.value));
        continue;
      }
      // Counts are written as they come, so they must already be cumulative and in bound order.
      for (const Bucket& b : m.buckets) {
        std::string le = FormatFloat(b.upper_bound);
        appendSample(out, f.name, "_bucket", m.labels, &le, countText(b.cumulative_count));
      }
      // The +Inf line comes from the total, so m.buckets must hold finite bounds only or that line
      // would appear twice. With buckets 0.1 at 2 and 0.5 at 5 and a total of 6, the bucket lines
      // read 2, 5, 6 and _count reads 6.
      const std::string inf = "+Inf";
      appendSample(out, f.name, "_bucket", m.labels, &inf, countText(m.sample_count));
      appendSample(out, f.name, "_sum", m.labels, nullptr, FormatFloat(m.sample_sum));
      appendSample(out, f.name, "_count", m.labels, nullptr, countText(m.sample_count));
    }
  }
}

}  // namespace corvane::prom
