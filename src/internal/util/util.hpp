// Helpers the relay and token packages share: ${NAME} templates, scalar conversions of decoded
// JSON values, random identifiers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace corvane::util {

/// Names to values for one filling of templates.
using Values = std::map<std::string, std::string, std::less<>>;

/// Replaces each ${NAME} whose NAME is in `values` by its value; unknown names, "$NAME",
/// "${}" and an unclosed "${" stay as written. Replacements are not scanned again.
std::string Substitute(std::string_view tmpl, const Values& values);

namespace detail {
// Sets `value` and answers true for a known name.
using FindValue = bool (*)(const void* find, std::string_view name, std::string_view& value);
std::string substitute(std::string_view tmpl, const void* find, FindValue call);
}  // namespace detail

/// As Substitute, with each name looked up by `find(name)`, which gives an
/// std::optional<std::string_view>: for callers whose values are not kept as a map of strings.
template <class Find>
std::string SubstituteWith(std::string_view tmpl, const Find& find) {
  return detail::substitute(tmpl, &find, [](const void* f, std::string_view name, std::string_view& value) {
    const std::optional<std::string_view> found = (*static_cast<const Find*>(f))(name);
    if (!found) return false;
    value = *found;
    return true;
  });
}

/// A text as itself; a number in shortest positional form ("3600", "0.5"); else {"", false}.
std::pair<std::string, bool> ToString(const json::Value& v);

/// Parses the whole of `s` as a decimal floating-point literal: optional sign, digits with an
/// optional fraction (".5" and "5." included), optional exponent; no blanks, no other forms.
/// Errors: `ParseFloat: parsing "<s>": invalid syntax` and `... value out of range` (beyond the
/// largest double); a value too small for a double becomes zero of its sign, without error.
Result<double> ParseFloat(std::string_view s);

/// A number as itself; a text parsed whole as a floating-point literal; else the error
/// "cannot convert to float64".
Result<double> ToFloat64(const json::Value& v);

/// 32 lower-case hexadecimal characters from 16 bytes of the system's secure random source.
Result<std::string> RandomID();

}  // namespace corvane::util
