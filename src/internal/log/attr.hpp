// Levels, attribute values and attributes of structured log records.
//
// Texts (keys and string values) are borrowed by default: an attribute made for one logging call
// only views the caller's text, which lives until the call returns, so the hot path copies no
// text. A std::string passed as an rvalue is owned instead, and Logger::With makes owned copies
// of everything it keeps.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/util/error.hpp"
#include "internal/util/format.hpp"

namespace corvane::log {

/// Severity; records below a handler's minimum are dropped before anything is formatted.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

/// "DEBUG", "INFO", "WARN", "ERROR"; levels in between as the nearest lower one plus an offset
/// ("INFO+2", "DEBUG-1").
std::string LevelName(Level level);
/// Appends LevelName(level) without allocating.
void AppendLevel(std::string& out, Level level);

/// A key or string value: a view the caller keeps alive, or an owned immutable text shared by
/// its copies. Copying never copies the characters.
class Text {
 public:
  constexpr Text() noexcept = default;
  constexpr Text(std::string_view v) noexcept : view_(v) {}  // NOLINT: implicit by design
  constexpr Text(const char* s) noexcept : view_(s) {}       // NOLINT
  Text(const std::string& s) noexcept : view_(s) {}          // NOLINT: borrowed
  Text(std::string&& s);                                     // NOLINT: owned

  std::string_view view() const noexcept { return view_; }
  bool empty() const noexcept { return view_.empty(); }
  bool owned() const noexcept { return owner_ != nullptr; }
  /// The same text, safe to keep after the caller's text is gone.
  Text Owned() const;

 private:
  std::string_view view_;
  std::shared_ptr<const std::string> owner_;
};

struct Attr;

enum class Kind : std::uint8_t {
  kString,
  kInt64,
  kUint64,
  kDouble,
  kBool,
  kDuration,
  kTime,
  kLevel,
  kError,
  kAny,
  kGroup,
};

/// A general value that is neither a scalar nor a text: anything with a text form.
class AnyValue {
 public:
  virtual ~AnyValue() = default;
  /// The text form, as the text handler prints it (before quoting).
  virtual void AppendText(std::string& out) const = 0;
  /// The JSON form; by default the text form as a JSON string.
  virtual void AppendJSON(std::string& out) const;
};

/// The value of an attribute. Cheap to copy; scalars are held inline.
class Value {
 public:
  /// The empty text.
  Value() noexcept = default;

  static Value String(Text s) noexcept;
  static Value Int64(std::int64_t v) noexcept;
  static Value Uint64(std::uint64_t v) noexcept;
  static Value Double(double v) noexcept;
  static Value Bool(bool v) noexcept;
  static Value Duration(std::chrono::nanoseconds d) noexcept;
  static Value Time(util::SysTime t) noexcept;
  static Value OfLevel(Level l) noexcept;
  /// An error; printed as its message.
  static Value Err(const corvane::Error& e);
  /// A JSON value: embedded as JSON by the JSON handler, printed as compact JSON by the text
  /// handler (a JSON string as its text).
  static Value Json(boost::json::value v);
  static Value Any(std::shared_ptr<const AnyValue> v) noexcept;
  static Value Group(std::vector<Attr> members);

  Kind kind() const noexcept { return kind_; }
  std::string_view string() const noexcept { return text_.view(); }
  std::int64_t int64() const noexcept { return scalar_.i; }
  std::uint64_t uint64() const noexcept { return scalar_.u; }
  double float64() const noexcept { return scalar_.d; }
  bool boolean() const noexcept { return scalar_.b; }
  std::chrono::nanoseconds duration() const noexcept { return std::chrono::nanoseconds(scalar_.i); }
  util::SysTime time() const noexcept;
  Level level() const noexcept { return static_cast<Level>(scalar_.i); }
  /// Valid for kError only.
  const corvane::Error& error() const noexcept;
  /// Valid for kAny only.
  const AnyValue& any() const noexcept;
  /// The members of a group; empty for every other kind.
  std::span<const Attr> group() const noexcept;

  /// The text form of any value, unquoted: texts as they are, numbers in decimal, durations as
  /// "1.5s", times in RFC 3339 with milliseconds, errors as their message, groups as "[k=v ...]".
  void AppendText(std::string& out) const;
  std::string ToText() const;

  /// The same value with every borrowed text copied, safe to keep.
  Value Owned() const;

 private:
  Kind kind_ = Kind::kString;
  union Scalar {
    std::int64_t i;
    std::uint64_t u;
    double d;
    bool b;
  } scalar_{.i = 0};
  Text text_;
  std::shared_ptr<const void> ref_;  // Error, AnyValue or std::vector<Attr> by kind
};

/// A key and a value. An attribute whose key is empty after the ReplaceAttr hook is dropped.
struct Attr {
  Text key;
  Value value;

  /// A copy that owns all its texts (see Value::Owned).
  Attr Owned() const { return Attr{key.Owned(), value.Owned()}; }
};

// Attribute constructors, one per kind.
inline Attr String(Text key, Text v) { return Attr{key, Value::String(std::move(v))}; }
inline Attr Int64(Text key, std::int64_t v) { return Attr{key, Value::Int64(v)}; }
inline Attr Uint64(Text key, std::uint64_t v) { return Attr{key, Value::Uint64(v)}; }
/// Any integer type: signed as Int64, unsigned as Uint64.
template <std::integral T>
  requires(!std::same_as<T, bool>)
Attr Int(Text key, T v) {
  if constexpr (std::is_signed_v<T>) {
    return Int64(key, static_cast<std::int64_t>(v));
  } else {
    return Uint64(key, static_cast<std::uint64_t>(v));
  }
}
inline Attr Double(Text key, double v) { return Attr{key, Value::Double(v)}; }
inline Attr Bool(Text key, bool v) { return Attr{key, Value::Bool(v)}; }
template <class Rep, class Period>
Attr Duration(Text key, std::chrono::duration<Rep, Period> d) {
  return Attr{key, Value::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))};
}
inline Attr Time(Text key, util::SysTime t) { return Attr{key, Value::Time(t)}; }
/// An error under the key "error", the key every error travels under.
inline Attr Err(const corvane::Error& e) { return Attr{"error", Value::Err(e)}; }
inline Attr Err(Text key, const corvane::Error& e) { return Attr{key, Value::Err(e)}; }
inline Attr Json(Text key, boost::json::value v) { return Attr{key, Value::Json(std::move(v))}; }
inline Attr Any(Text key, std::shared_ptr<const AnyValue> v) { return Attr{key, Value::Any(std::move(v))}; }
/// A named group of attributes: "g.k=v" in the text format, a nested object in JSON.
template <class... A>
Attr Group(Text key, A&&... members) {
  return Attr{key, Value::Group(std::vector<Attr>{Attr(std::forward<A>(members))...})};
}

}  // namespace corvane::log
