/*
 * Normalises the log level and format settings and maps the level name to a Level, with one table
 * serving both the check and the lookup.
 */
#include <fmt/format.h>

#include "config/config.hpp"
#include "config/internal.hpp"
#include "internal/util/format.hpp"

namespace corvane::config {

const std::map<std::string, Level, std::less<>>& levelByName() {
  static const std::map<std::string, Level, std::less<>> m = {
      {"debug", Level::kDebug},
      {"info", Level::kInfo},
      {"warn", Level::kWarn},
      {"error", Level::kError},
  };
  return m;
}

Level Config::LoggerLevel() const noexcept {
  const auto& m = levelByName();
  auto it = m.find(LogLevel);
  // A name the table lacks, such as "WARN" before normaliseLogging has lowercased it, falls back
  // to info.
  return it == m.end() ? Level::kInfo : it->second;
}

Result<void> Config::normaliseLogging() {
  LogLevel = toLower(trimSpace(LogLevel));
  if (LogLevel.empty()) LogLevel = Debug ? "debug" : "info";
  if (!levelByName().contains(LogLevel)) {
    return Failf("log_level {} is not one of debug, info, warn or error", util::Quote(LogLevel));
  }
  // An explicit level wins over the flag: Debug = true with "warn" ends as false, so the two agree
  // afterwards.
  Debug = LogLevel == "debug";

  LogFormat = toLower(trimSpace(LogFormat));
  if (LogFormat.empty()) LogFormat = "text";
  if (LogFormat != "text" && LogFormat != "json") {
    return Failf("log_format {} is not one of text or json", util::Quote(LogFormat));
  }
  return {};
}

}  // namespace corvane::config
