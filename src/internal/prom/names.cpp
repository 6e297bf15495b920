/*
 * Tests names byte by byte against fixed ASCII ranges rather than the locale-dependent character
 * functions, so a non-ASCII letter is refused.
 */
#include "internal/prom/names.hpp"

namespace corvane::prom {

namespace {

bool isLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool IsValidMetricName(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit fails only at index 0: "2xx_total" is refused, "http_2xx" passes.
    if (!(isLetter(c) || c == ':' || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(isLetter(c) || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

}  // namespace corvane::prom
