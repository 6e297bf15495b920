// Formatting pieces the handlers share; not for use outside the log package.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/format.hpp"

namespace corvane::log {
class Handler;
}

namespace corvane::log::detail {

/// Whether `h` is the plain handler, which writes through the line logger.
bool IsPlainHandler(const Handler* h);

/// RFC 3339 in UTC with exactly three fraction digits, appended without allocating.
void AppendTimeMillis(std::string& out, util::SysTime t);

/// Whether the text handler writes `s` in quotation marks.
bool NeedsQuoting(std::string_view s);

/// `s` as is, or quoted with escapes when NeedsQuoting.
void AppendMaybeQuoted(std::string& out, std::string_view s);

/// A double as the text handler writes it: shortest round-trip form, "NaN", "+Inf", "-Inf".
void AppendDouble(std::string& out, double d);

}  // namespace corvane::log::detail
