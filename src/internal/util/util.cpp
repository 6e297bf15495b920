#include "internal/util/util.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "internal/util/format.hpp"

namespace corvane::util {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The shape of a decimal literal, enough to tell overflow from underflow when the conversion
// reports a range error.
struct Literal {
  bool negative = false;
  std::size_t intDigits = 0;
  std::string_view digits[2];  // integer part, fraction
  int64_t exponent = 0;
};

// Checks that `s` is exactly one decimal literal; false otherwise.
bool scanLiteral(std::string_view s, Literal& lit) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) lit.negative = s[i++] == '-';
  std::size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  lit.digits[0] = s.substr(start, i - start);
  if (i < s.size() && s[i] == '.') {
    start = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    lit.digits[1] = s.substr(start, i - start);
  }
  if (lit.digits[0].empty() && lit.digits[1].empty()) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negExp = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negExp = s[i++] == '-';
    if (i == s.size() || !isDigit(s[i])) return false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Saturate: anything this large is out of range either way.
      if (lit.exponent < 1'000'000'000) lit.exponent = lit.exponent * 10 + (s[i] - '0');
    }
    if (negExp) lit.exponent = -lit.exponent;
  }
  return i == s.size();
}

// Decimal order of magnitude of a literal with a non-zero digit: m with 10^m <= |x| < 10^(m+1).
int64_t magnitude(const Literal& lit) {
  int64_t pos = 0;  // digits counted from the first integer digit
  for (std::string_view part : lit.digits) {
    for (char c : part) {
      if (c != '0') return static_cast<int64_t>(lit.digits[0].size()) - 1 - pos + lit.exponent;
      ++pos;
    }
  }
  return 0;
}

}  // namespace

Result<double> ParseFloat(std::string_view s) {
  Literal lit;
  if (!scanLiteral(s, lit)) return Failf("ParseFloat: parsing {}: invalid syntax", Quote(s));
  // from_chars takes no leading plus sign; the scan has vouched for the rest.
  std::string_view body = (!s.empty() && s[0] == '+') ? s.substr(1) : s;
  double d = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    if (magnitude(lit) >= 0) return Failf("ParseFloat: parsing {}: value out of range", Quote(s));
    return lit.negative ? -0.0 : 0.0;  // too small for a double: rounds to zero
  }
  if (ec != std::errc() || ptr != body.data() + body.size()) {
    return Failf("ParseFloat: parsing {}: invalid syntax", Quote(s));
  }
  return d;
}

namespace detail {

std::string substitute(std::string_view tmpl, const void* find, FindValue call) {
  std::size_t open = tmpl.find("${");
  if (open == std::string_view::npos) return std::string(tmpl);
  std::string out;
  std::size_t copied = 0;  // tmpl[0, copied) is already in out
  while (open != std::string_view::npos) {
    std::size_t close = tmpl.find('}', open + 2);
    if (close == std::string_view::npos) break;  // no placeholder can end any more
    if (close == open + 2) {                     // "${}" holds no name; a later "${" may
      open = tmpl.find("${", open + 1);
      continue;
    }
    std::string_view name = tmpl.substr(open + 2, close - open - 2);
    if (std::string_view value; call(find, name, value)) {
      // Room for the value and the rest of the template: a long value (a token) would
      // otherwise regrow the text more than once.
      out.reserve(out.size() + (open - copied) + value.size() + (tmpl.size() - close - 1));
      out.append(tmpl, copied, open - copied);
      out.append(value);
      copied = close + 1;
    }
    open = tmpl.find("${", close + 1);
  }
  out.append(tmpl, copied);
  return out;
}

}  // namespace detail

std::string Substitute(std::string_view tmpl, const Values& values) {
  return SubstituteWith(tmpl, [&values](std::string_view name) -> std::optional<std::string_view> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return std::string_view(it->second);
  });
}

std::pair<std::string, bool> ToString(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return {std::string(v.get_string()), true};
    case boost::json::kind::double_: {
      std::string out;
      json::AppendPositional(out, v.get_double());
      return {std::move(out), true};
    }
    case boost::json::kind::int64: return {std::to_string(v.get_int64()), true};
    case boost::json::kind::uint64: return {std::to_string(v.get_uint64()), true};
    default: return {"", false};
  }
}

Result<double> ToFloat64(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_: return v.get_double();
    case boost::json::kind::int64: return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(v.get_uint64());
    case boost::json::kind::string: return ParseFloat(v.get_string());
    default: return Failf("cannot convert to float64");
  }
}

Result<std::string> RandomID() {
  // One system call per 256 IDs rather than one per request. Request IDs are not secrets; the
  // pool is per thread, so no lock and no two threads hand out the same bytes.
  thread_local std::array<unsigned char, 4096> pool;
  thread_local std::size_t used = pool.size();
  unsigned char bytes[16];
  if (pool.size() - used < sizeof bytes) {
    std::size_t got = 0;
    while (got < pool.size()) {
      ssize_t n = getrandom(pool.data() + got, pool.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failf("failed to read random bytes: {}", std::system_category().message(errno));
      }
      got += static_cast<std::size_t>(n);
    }
    used = 0;
  }
  std::memcpy(bytes, pool.data() + used, sizeof bytes);
  // Handed-out bytes do not stay behind in the pool.
  std::memset(pool.data() + used, 0, sizeof bytes);
  used += sizeof bytes;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '\0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return id;
}

}  // namespace corvane::util
