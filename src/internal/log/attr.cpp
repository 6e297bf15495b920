/*
 * Builds the values of log attributes and writes them as text. A Value is a kind tag plus one
 * store for it: scalars sit in a union, strings in a Text, and errors, groups and general values
 * behind a shared untyped pointer. The factories set tag and store together, and AppendText relies
 * on the tag to pick the matching accessor, so the two must stay in step. Owned turns borrowed
 * text into shared copies, recursing through groups. The detail functions format times and doubles
 * and decide when text needs quotes.
 */
#include "internal/log/attr.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "internal/log/detail.hpp"
#include "internal/util/json.hpp"

namespace corvane::log {

namespace {

template <class Int>
void appendInteger(std::string& out, Int v) {
  // 24 bytes hold the longest 64-bit decimal, which is 20 characters counting a minus sign, so
  // to_chars cannot run out of room and its error code is not looked at.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

struct Named {
  Level level;
  std::string_view name;
};
// Highest first, because AppendLevel takes the first entry whose level is not above the value.
constexpr Named kNamed[] = {
    {Level::kError, "ERROR"}, {Level::kWarn, "WARN"}, {Level::kInfo, "INFO"}, {Level::kDebug, "DEBUG"}};

class JsonAny final : public AnyValue {
 public:
  explicit JsonAny(boost::json::value v) : v_(std::move(v)) {}
  void AppendText(std::string& out) const override {
    if (const auto* s = v_.if_string()) {
      out.append(s->data(), s->size());
    } else {
      out += util::json::Encode(v_);
    }
  }
  void AppendJSON(std::string& out) const override { out += util::json::Encode(v_); }

 private:
  boost::json::value v_;
};

}  // namespace

void AppendLevel(std::string& out, Level level) {
  const int v = static_cast<int>(level);
  for (const Named& n : kNamed) {
    const int base = static_cast<int>(n.level);
    // DEBUG catches whatever lies below it, so the loop always writes a name: 6 becomes WARN+2 and
    // -6 becomes DEBUG-2.
    if (v >= base || n.level == Level::kDebug) {
      out += n.name;
      if (v != base) fmt::format_to(std::back_inserter(out), "{:+d}", v - base);
      return;
    }
  }
}

std::string LevelName(Level level) {
  std::string s;
  AppendLevel(s, level);
  return s;
}

// The view is taken from the shared string, not from s, whose contents have been moved out. Each
// copy of the Text holds the same owner, so its view stays valid for as long as the copy lives.
Text::Text(std::string&& s) : owner_(std::make_shared<const std::string>(std::move(s))) { view_ = *owner_; }

Text Text::Owned() const {
  if (owned()) return *this;
  return Text(std::string(view_));
}

void AnyValue::AppendJSON(std::string& out) const {
  std::string text;
  AppendText(text);
  util::json::AppendString(out, text);
}

Value Value::String(Text s) noexcept {
  Value v;
  v.text_ = std::move(s);
  return v;
}

Value Value::Int64(std::int64_t i) noexcept {
  Value v;
  v.kind_ = Kind::kInt64;
  v.scalar_.i = i;
  return v;
}

Value Value::Uint64(std::uint64_t u) noexcept {
  Value v;
  v.kind_ = Kind::kUint64;
  v.scalar_.u = u;
  return v;
}

Value Value::Double(double d) noexcept {
  Value v;
  v.kind_ = Kind::kDouble;
  v.scalar_.d = d;
  return v;
}

Value Value::Bool(bool b) noexcept {
  Value v;
  v.kind_ = Kind::kBool;
  v.scalar_.b = b;
  return v;
}

Value Value::Duration(std::chrono::nanoseconds d) noexcept {
  Value v;
  v.kind_ = Kind::kDuration;
  v.scalar_.i = d.count();
  return v;
}

// Held as 64-bit nanoseconds since the epoch, which reach about 292 years to either side; time()
// converts back to the clock's own unit.
Value Value::Time(util::SysTime t) noexcept {
  Value v;
  v.kind_ = Kind::kTime;
  v.scalar_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return v;
}

Value Value::OfLevel(Level l) noexcept {
  Value v;
  v.kind_ = Kind::kLevel;
  v.scalar_.i = static_cast<int>(l);
  return v;
}

// The error is copied, so the Value may outlive e; later copies of the Value share that one
// object.
Value Value::Err(const corvane::Error& e) {
  Value v;
  v.kind_ = Kind::kError;
  v.ref_ = std::make_shared<const corvane::Error>(e);
  return v;
}

Value Value::Json(boost::json::value j) {
  return Any(std::make_shared<const JsonAny>(std::move(j)));
}

// The pointer becomes untyped as a pointer to AnyValue, the type any() casts back to. Json
// therefore hands its JsonAny through here instead of storing it in ref_ directly.
Value Value::Any(std::shared_ptr<const AnyValue> a) noexcept {
  Value v;
  v.kind_ = Kind::kAny;
  v.ref_ = std::move(a);
  return v;
}

Value Value::Group(std::vector<Attr> members) {
  Value v;
  v.kind_ = Kind::kGroup;
  v.ref_ = std::make_shared<const std::vector<Attr>>(std::move(members));
  return v;
}

util::SysTime Value::time() const noexcept {
  return util::SysTime(std::chrono::duration_cast<util::SysTime::duration>(std::chrono::nanoseconds(scalar_.i)));
}

const corvane::Error& Value::error() const noexcept { return *static_cast<const corvane::Error*>(ref_.get()); }

const AnyValue& Value::any() const noexcept { return *static_cast<const AnyValue*>(ref_.get()); }

std::span<const Attr> Value::group() const noexcept {
  if (kind_ != Kind::kGroup) return {};
  return *static_cast<const std::vector<Attr>*>(ref_.get());
}

void Value::AppendText(std::string& out) const {
  switch (kind_) {
    case Kind::kString: out += text_.view(); break;
    case Kind::kInt64: appendInteger(out, scalar_.i); break;
    case Kind::kUint64: appendInteger(out, scalar_.u); break;
    case Kind::kDouble: detail::AppendDouble(out, scalar_.d); break;
    case Kind::kBool: out += scalar_.b ? "true" : "false"; break;
    case Kind::kDuration: out += util::FormatDuration(duration()); break;
    case Kind::kTime: detail::AppendTimeMillis(out, time()); break;
    case Kind::kLevel: AppendLevel(out, level()); break;
    case Kind::kError: out += error().message(); break;
    case Kind::kAny: any().AppendText(out); break;
    // Members are written without quoting, and a nested group comes out in its own brackets: [a=1
    // b=[c=2]].
    case Kind::kGroup: {
      out.push_back('[');
      bool first = true;
      for (const Attr& a : group()) {
        if (!first) out.push_back(' ');
        first = false;
        out += a.key.view();
        out.push_back('=');
        a.value.AppendText(out);
      }
      out.push_back(']');
      break;
    }
  }
}

std::string Value::ToText() const {
  std::string s;
  AppendText(s);
  return s;
}

Value Value::Owned() const {
  switch (kind_) {
    case Kind::kString: return String(text_.Owned());
    case Kind::kGroup: {
      std::vector<Attr> members;
      members.reserve(group().size());
      for (const Attr& a : group()) members.push_back(a.Owned());
      return Group(std::move(members));
    }
    // The other kinds keep nothing in text_: scalars are inline and the rest is shared through
    // ref_, so a plain copy will do.
    default: return *this;
  }
}

namespace detail {

void AppendTimeMillis(std::string& out, util::SysTime t) {
  using namespace std::chrono;
  // floor rather than a cast, so that times before the epoch round down and the fraction stays
  // within 0..999: -1 ms is second -1 plus 999 ms.
  const auto ms = floor<milliseconds>(t);
  const auto sec = floor<seconds>(ms);
  // An access-log line per request formats the same second over and over; its text up to the
  // fraction is kept per thread (formatting it each time was a quarter of the line's cost).
  thread_local seconds::rep cachedSec = std::numeric_limits<seconds::rep>::min();
  thread_local std::array<char, 64> prefix{};
  thread_local std::size_t prefixLen = 0;
  // The starting value of cachedSec matches no second a log time can have, so a thread's first
  // call fills the prefix. Being per thread, the cache needs no lock.
  if (sec.time_since_epoch().count() != cachedSec) {
    const auto day = floor<days>(sec);
    const year_month_day ymd(day);
    const hh_mm_ss hms(sec - day);
    const auto r = fmt::format_to_n(prefix.data(), prefix.size(), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.",
                                    static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                    static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                    hms.seconds().count());
    prefixLen = std::min(r.size, prefix.size());
    cachedSec = sec.time_since_epoch().count();
  }
  out.append(prefix.data(), prefixLen);
  const auto milli = static_cast<unsigned>((ms - sec).count());
  // Three digits with leading zeros: 45 gives 0, 4 and 5, hence "045Z".
  const char tail[4] = {static_cast<char>('0' + milli / 100), static_cast<char>('0' + milli / 10 % 10),
                        static_cast<char>('0' + milli % 10), 'Z'};
  out.append(tail, sizeof tail);
}

namespace {

// Decodes one UTF-8 sequence at s[i]; -1 for an invalid one.
char32_t decodeRune(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return static_cast<char32_t>(-1);
  }
  // Checked before the loop reads ahead, so a sequence cut off by the end of s is invalid rather
  // than read past it.
  if (i + n > s.size()) return static_cast<char32_t>(-1);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return static_cast<char32_t>(-1);
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the end of Unicode and surrogates. The bytes C1 BF decode
  // to 0x7F, below the two-byte minimum of 0x80, so they are invalid.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return static_cast<char32_t>(-1);
  i += n;
  return cp;
}

bool unicodeSpace(char32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  // Bytes that end the plain stretch: those that force quoting (controls, space, '=', '"', DEL)
  // and those that start a multi-byte rune, which the loop below looks at.
  static constexpr auto kStop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c <= ' '; ++c) t[c] = true;
    t['='] = t['"'] = t[0x7F] = true;
    for (int c = 0x80; c < 256; ++c) t[c] = true;
    return t;
  }();
  std::size_t i = 0;
  while (i < s.size() && !kStop[static_cast<unsigned char>(s[i])]) ++i;
  // Text made only of plain ASCII is settled here, without decoding or a trial quoting.
  if (i == s.size()) return false;
  bool nonASCII = false;
  for (; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    const char32_t cp = decodeRune(s, i);
    // A valid multi-byte rune below 0xA0 is a control character (0x80 to 0x9F), quoted just like
    // the ASCII ones.
    if (cp == static_cast<char32_t>(-1) || cp < 0xA0 || unicodeSpace(cp)) return true;
    nonASCII = true;
  }
  // Whatever the quoting function would escape is not printable: quote the whole value then.
  return nonASCII && util::Quote(s).size() != s.size() + 2;
}

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += util::Quote(s);
  } else {
    out += s;
  }
}

void AppendDouble(std::string& out, double d) {
  // NaN is the one value unequal to itself. It and the infinities are taken out first because JSON
  // numbers have no form for them; AppendNumber gets only finite values.
  if (d != d) {
    out += "NaN";
  } else if (d == std::numeric_limits<double>::infinity()) {
    out += "+Inf";
  } else if (d == -std::numeric_limits<double>::infinity()) {
    out += "-Inf";
  } else {
    util::json::AppendNumber(out, d);
  }
}

}  // namespace detail
}  // namespace corvane::log
