#include "internal/util/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "internal/util/format.hpp"
#include "internal/util/util.hpp"

namespace corvane::util::json {

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrTrailingData() {
  static const Error e = Error::New("unexpected data after the JSON value");
  return e;
}

namespace {

namespace bj = boost::json;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Builds the value like Boost's own parser does, except that every number becomes a double read
// exactly from its text (Boost's doubles may be off by one unit in the last place, and its
// integers would keep their own kinds), numbers beyond the range of a double are an error, and
// invalid UTF-8 in texts is replaced rather than rejected.
class Builder {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  Builder() { st_.reset(); }

  bj::value release() { return st_.release(); }
  // A number that could not be converted; the parser reports it as the handler's failure.
  const std::optional<Error>& numberError() const { return numberError_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    st_.push_object(n);  // keeps the last of repeated keys
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st_.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    withText(s, [this](std::string_view t) { st_.push_key(t); });
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    withText(s, [this](std::string_view t) { st_.push_string(t); });
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code& ec) {
    // "-0" is the only integer text whose double differs from the integer's.
    if (i != 0) return pushExact(static_cast<double>(i));
    return on_double(0, s, ec);
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    return pushExact(static_cast<double>(u));  // the conversion rounds to nearest, like the text
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(text);
      text = number_;
    }
    Result<double> d = ParseFloat(text);
    if (!d) {
      std::string shown = text.size() <= 40 ? std::string(text) : std::string(text.substr(0, 37)) + "...";
      numberError_ = Error::New(fmt::format("number {} is out of the range of a double", shown));
      ec = bj::error::exponent_overflow;
      return false;
    }
    return pushExact(*d);
  }
  bool on_bool(bool b, bj::error_code&) {
    st_.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st_.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool pushExact(double d) {
    number_.clear();
    st_.push_double(d);
    return true;
  }

  template <class Push>
  void withText(bj::string_view last, Push push) {
    std::string_view s(last.data(), last.size());
    if (!text_.empty()) {
      text_.append(s);
      s = text_;
    }
    if (ValidUTF8(s)) {
      push(s);
    } else {
      push(ToValidUTF8(s));
    }
    text_.clear();
  }

  bj::value_stack st_;
  std::string text_;    // a text split over several parser calls
  std::string number_;  // likewise for a number
  std::optional<Error> numberError_;
};

// Go-style quoting of one byte for a syntax error: 'x', '"', '\'', '\x01'.
std::string quoteByte(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = Quote(std::string_view(&c, 1));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

std::string position(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return fmt::format("line {}, column {}", line, offset - lineStart + 1);
}

Error parseError(std::string_view text, std::size_t offset, const bj::error_code& ec) {
  if (ec == bj::error::incomplete) return Error::New("unexpected EOF");
  if (ec == bj::error::too_deep) {
    return Error::New(fmt::format("exceeded max depth of {} at {}", kMaxDepth, position(text, offset)));
  }
  if (ec == bj::error::syntax && offset < text.size()) {
    return Error::New(fmt::format("invalid character {} at {}", quoteByte(text[offset]), position(text, offset)));
  }
  return Error::New(fmt::format("invalid JSON at {}: {}", position(text, offset), ec.message()));
}

}  // namespace

Result<Value> Decode(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), isSpace)) return Fail(ErrEOF());
  try {
    bj::parse_options opt;
    opt.max_depth = kMaxDepth;
    opt.allow_invalid_utf8 = true;  // replaced by the builder instead
    bj::basic_parser<Builder> p(opt);
    bj::error_code ec;
    std::size_t used = p.write_some(false, text.data(), text.size(), ec);
    if (ec) {
      if (const auto& e = p.handler().numberError()) return Fail(*e);
      return Fail(parseError(text, used, ec));
    }
    // The parser stops after the value and the white space behind it.
    if (used < text.size()) {
      return Fail(Error::WithCauses(fmt::format("invalid character {} after top-level value at {}",
                                                quoteByte(text[used]), position(text, used)),
                                    {ErrTrailingData()}));
    }
    return p.handler().release();
  } catch (const std::exception& e) {
    return Failf("failed to decode JSON: {}", e.what());
  }
}

namespace {

// Printable ASCII other than the quotation mark, the backslash and the characters HTML gives
// meaning to: written as it is.
constexpr std::array<bool, 256> kVerbatim = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[static_cast<std::size_t>(b)] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size() && kVerbatim[static_cast<unsigned char>(s[i])]) ++i;
  if (i == s.size()) {
    // Nearly every text a log line holds (its keys, IDs, paths, addresses) escapes nothing:
    // one write instead of three appends.
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + s.size() + 2, [&](char* p, std::size_t) {
      p[at] = '"';
      if (!s.empty()) std::memcpy(p + at + 1, s.data(), s.size());
      p[at + 1 + s.size()] = '"';
      return at + s.size() + 2;
    });
    return;
  }
  out.push_back('"');
  std::size_t copied = 0;  // s[0, copied) is already in out
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (kVerbatim[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s, copied, i - copied);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // other control characters and the characters HTML gives meaning to
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0x0F]);
      }
      copied = ++i;
      continue;
    }
    auto [cp, n] = DecodeRune(s, i);
    if (cp < 0 || cp == 0x2028 || cp == 0x2029) {
      // Invalid bytes become U+FFFD; the line and paragraph separators end a line in
      // JavaScript, so they never appear raw in output that may land inside a script.
      out.append(s, copied, i - copied);
      out += cp < 0 ? "\\ufffd" : (cp == 0x2028 ? "\\u2028" : "\\u2029");
      copied = i + n;
    }
    i += n;
  }
  out.append(s, copied);
  out.push_back('"');
}

namespace {

// The shortest digits that read back as `d` (finite), with the decimal exponent of the first:
// 1234.5 gives {"12345", 3}, 0.001 gives {"1", -3}, 0 gives {"0", 0}.
struct Digits {
  bool negative;
  char digits[24];
  int count;
  int exponent;
};

Digits shortestDigits(double d) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  Digits out{};
  const char* p = buf;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.count++] = *p;
  }
  std::from_chars(*(p + 1) == '+' ? p + 2 : p + 1, r.ptr, out.exponent);
  return out;
}

}  // namespace

void AppendPositional(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  Digits g = shortestDigits(d);
  if (g.negative) out.push_back('-');
  std::string_view digits(g.digits, static_cast<std::size_t>(g.count));
  if (g.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-g.exponent - 1), '0');
    out += digits;
    return;
  }
  auto whole = static_cast<std::size_t>(g.exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out += digits.substr(0, whole);
    out.push_back('.');
    out += digits.substr(whole);
  }
}

void AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  double a = std::fabs(d);
  if (a >= 1e-3 && a < 1e9) {
    // Most numbers written are durations in milliseconds with three decimals. When the value
    // is exactly the nearest double to such a decimal, that decimal (its trailing zeros
    // dropped) is its shortest form: below 1e9 the doubles lie far closer together than 0.001,
    // so no shorter decimal reads back as the same value.
    const double k = a * 1000.0;
    if (k == std::trunc(k) && k / 1000.0 == a) {
      const auto n = static_cast<std::uint64_t>(k);
      char buf[24];
      char* p = buf;
      if (d < 0) *p++ = '-';
      p = std::to_chars(p, buf + sizeof buf, n / 1000).ptr;
      if (std::uint64_t frac = n % 1000; frac != 0) {
        *p++ = '.';
        *p++ = static_cast<char>('0' + frac / 100);
        frac %= 100;
        if (frac != 0) {
          *p++ = static_cast<char>('0' + frac / 10);
          if (frac % 10 != 0) *p++ = static_cast<char>('0' + frac % 10);
        }
      }
      out.append(buf, static_cast<std::size_t>(p - buf));
      return;
    }
  }
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    AppendPositional(out, d);
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // A negative exponent keeps no leading zero ("1e-7", not "1e-07"), as browsers print it.
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

namespace {

// One container being written; the encoder keeps its own stack so that depth costs heap, not
// call stack.
struct Frame {
  const Value* v;
  std::size_t next = 0;
  std::vector<const bj::key_value_pair*> members;  // objects only, sorted by key bytes
};

void appendScalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: out += std::to_string(v.get_int64()); break;
    case bj::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case bj::kind::double_: AppendNumber(out, v.get_double()); break;
    case bj::kind::string: AppendString(out, v.get_string()); break;
    case bj::kind::array:
    case bj::kind::object: break;  // containers are the caller's
  }
}

}  // namespace

std::string Encode(const Value& root) {
  std::string out;
  std::vector<Frame> stack;
  auto enter = [&](const Value& v) {
    if (v.is_array()) {
      out.push_back('[');
      stack.push_back(Frame{&v, 0, {}});
    } else if (v.is_object()) {
      out.push_back('{');
      Frame f{&v, 0, {}};
      f.members.reserve(v.get_object().size());
      for (const auto& kv : v.get_object()) f.members.push_back(&kv);
      std::sort(f.members.begin(), f.members.end(),
                [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
      stack.push_back(std::move(f));
    } else {
      appendScalar(out, v);
    }
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.v->is_array()) {
      const Array& a = f.v->get_array();
      if (f.next == a.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.next++ > 0) out.push_back(',');
      enter(a[f.next - 1]);  // may reallocate the stack: f is not used after this
    } else {
      if (f.next == f.members.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      const bj::key_value_pair* kv = f.members[f.next++];
      AppendString(out, kv->key());
      out.push_back(':');
      enter(kv->value());
    }
  }
  return out;
}

}  // namespace corvane::util::json
