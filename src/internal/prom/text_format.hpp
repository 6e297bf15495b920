// The text exposition format, version 0.0.4: "# HELP" and "# TYPE" lines, then one line per
// sample; histograms as cumulative _bucket series with an "le" label (ending at +Inf), _sum and
// _count.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/prom/collector.hpp"

namespace corvane::prom {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

/// A sample value as scrapers expect it: the shortest text that reads back as the same double,
/// positional for exponents from -4 to 5 ("0.005", "100000"), else with an exponent of at least
/// two digits ("1e+06", "1.5e-05"); "+Inf", "-Inf" and "NaN" for the special values.
[[nodiscard]] std::string FormatFloat(double v);

/// Appends `families` to `out`, in the order given (Registry::Gather sorts them). Help texts
/// have backslash and newline escaped; label values also the double quote.
void WriteText(std::span<const MetricFamily> families, std::string& out);

}  // namespace corvane::prom
