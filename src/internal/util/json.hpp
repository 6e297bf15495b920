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

/// The error of Decode for input that is empty or only white space: "EOF".
const Error& ErrEOF();
/// Found (with Is) in the error of Decode for a value followed by anything but white space.
const Error& ErrTrailingData();

/// Decodes one JSON document into a generic value: every number becomes a double (integers
/// too), a repeated object key keeps its later value. Text after the value (other than white
/// space) is an error. Empty input fails with "EOF"; nesting beyond kMaxDepth fails.
///
/// More precisely: numbers are read exactly from their text (correctly rounded, "-0" stays
/// negative zero); one beyond the range of a double (1e400) is an error, one too small for it
/// (1e-400) becomes zero. Invalid UTF-8 in texts is replaced by U+FFFD per bad byte. Errors name
/// the line and column: "invalid character 'x' at line 1, column 7", "unexpected EOF" for a
/// truncated document, "exceeded max depth of 10000 at ...". Thread safe; no exceptions.
Result<Value> Decode(std::string_view text);

/// Encodes compactly with object keys sorted by bytes, "<", ">" and "&" escaped as \u003c
/// \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD, and numbers in
/// shortest round-trip form (exponent form below 1e-6 and from 1e21, no fraction when whole).
/// Exactly: control characters as \n \r \t or \u00xx (lower-case hex); exponents carry a
/// sign ("1e+21", "1e-7", "1.5e-10"); -0 is "-0"; int64/uint64 values (made by hand, never by
/// Decode) are written as integers. Any depth is fine: the encoder does not recurse.
std::string Encode(const Value& v);

/// Appends one encoded text (with its quotation marks) under the rules of Encode.
void AppendString(std::string& out, std::string_view s);
/// Appends `d` in its shortest round-trip digits, positionally and never with an exponent:
/// 1e21 as "1" and 21 zeros, 1.5e-7 as "0.00000015", -0 as "-0". NaN and infinities as "NaN",
/// "+Inf" and "-Inf" (no caller of a JSON form should let them through).
void AppendPositional(std::string& out, double d);
/// Appends one encoded number under the rules of Encode. NaN and infinities have no JSON form;
/// they are written as null.
void AppendNumber(std::string& out, double d);

}  // namespace corvane::util::json
