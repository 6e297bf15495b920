// The command line of the corvane executable: the options, their grammar and the usage text.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace corvane::config {
class Config;
}

namespace corvane::cmd {

/// What the command line asked for.
struct cliOptions {
  std::string configFile;  // "config.json" unless --config or a positional names another
  bool checkConfig = false;
  std::string logLevel;   // empty: the file's log_level stands
  std::string logFormat;  // empty: the file's log_format stands
  bool showVersion = false;
  bool showHelp = false;

  /// Puts the command-line overrides into a freshly decoded configuration. Every configuration
  /// the process builds from the file goes through here, so that a rebuild keeps the overrides.
  void apply(config::Config& cfg) const;
};

/// The usage text, 21 lines; the last one has no line feed of its own.
extern const std::string_view usageText;

/// Parses the command line without the program name. A rejected option is also reported on
/// `diagnostics` as one line before the error is returned. A help request ends parsing at once
/// and is not an error: the result has showHelp set and nothing after the request is examined.
Result<cliOptions> parseArgs(std::span<const std::string> args, std::ostream& diagnostics);

}  // namespace corvane::cmd
