// The character rules of metric and label names in the exposition format.
#pragma once

#include <string_view>

namespace corvane::prom {

/// [a-zA-Z_:][a-zA-Z0-9_:]*
[[nodiscard]] bool IsValidMetricName(std::string_view name) noexcept;

/// [a-zA-Z_][a-zA-Z0-9_]*
[[nodiscard]] bool IsValidLabelName(std::string_view name) noexcept;

}  // namespace corvane::prom
