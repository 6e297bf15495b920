// JSON for every package: one encoder with the program's output rules and one decoder into
// generic values whose numbers are doubles. Boost.JSON underneath.
#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/util/error.hpp"

namespace corvane::util::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

/// Deepest nesting the decoders accept; deeper input is an error, never a stack overflow.
inline constexpr std::size_t kMaxDepth = 10000;

/// Decodes one JSON document into a generic value: every number becomes a double (integers
/// too), a repeated object key keeps its later value. Text after the value (other than white
/// space) is an error. Empty input fails with "EOF"; nesting beyond kMaxDepth fails.
Result<Value> Decode(std::string_view text);

/// Encodes compactly with object keys sorted by bytes, "<", ">" and "&" escaped as \u003c
/// \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD, and numbers in
/// shortest round-trip form (exponent form below 1e-6 and from 1e21, no fraction when whole).
std::string Encode(const Value& v);

/// Appends one encoded text (with its quotation marks) under the rules of Encode.
void AppendString(std::string& out, std::string_view s);
/// Appends one encoded number under the rules of Encode. NaN and infinities have no JSON form;
/// they are written as null.
void AppendNumber(std::string& out, double d);

}  // namespace corvane::util::json
