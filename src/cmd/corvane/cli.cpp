/*
 * Turns the command line into a cliOptions, whose log settings can later be laid over a loaded
 * configuration. parseArgs owns the position in the argument list and lends it to parseOptions,
 * which consumes options by way of a table and stops at each argument that is not one. parseArgs
 * collects that argument as a file name and resumes, so options and the file name may come in
 * either order. The checks on the file name wait until the whole list is read.
 */
#include "cmd/corvane/cli.hpp"

#include <array>
#include <ostream>
#include <vector>

#include "config/config.hpp"
#include "internal/util/format.hpp"

namespace corvane::cmd {

// Written out by hand, not built from the options table, so a new row there needs its line here
// too.
const std::string_view usageText =
    "Corvane - OAuth 2.0 Authentication Relay Server\n"
    "\n"
    "Usage:\n"
    "    corvane [options] [config_file]\n"
    "\n"
    "Options:\n"
    "    --config FILE        Configuration file (default: config.json)\n"
    "    --check-config       Check the configuration file and exit; secrets\n"
    "                         managers and the identity provider are not contacted\n"
    "    --log-level LEVEL    Override log_level: debug, info, warn or error\n"
    "    --log-format FORMAT  Override log_format: text or json\n"
    "    -h, --help           Show this help message\n"
    "    -v, --version        Show version information\n"
    "\n"
    "Arguments:\n"
    "    config_file    Path to configuration file, instead of --config\n"
    "\n"
    "Description:\n"
    "    Corvane is a server that handles OAuth 2.0 authentication and token management,\n"
    "    relaying authenticated requests to configured endpoints. It can fetch secrets from\n"
    "    AWS Secrets Manager, HashiCorp Vault, and Azure Key Vault.";

namespace {

// An option either holds a text or is a switch; exactly one of the two members is set.
struct Option {
  std::string_view name;
  std::string cliOptions::*text;
  // parseOptions tells the kinds apart by this member alone: when it is null, text is
  // dereferenced.
  bool cliOptions::*flag;
};

constexpr std::array<Option, 5> options{{
    {"config", &cliOptions::configFile, nullptr},
    {"check-config", nullptr, &cliOptions::checkConfig},
    {"log-level", &cliOptions::logLevel, nullptr},
    {"log-format", &cliOptions::logFormat, nullptr},
    {"version", nullptr, &cliOptions::showVersion},
}};

// Names match whole, so "log" finds nothing; "v" is the one short form. The result points into the
// static table, or is null for an unknown name.
const Option* findOption(std::string_view name) {
  if (name == "v") name = "version";
  for (const Option& o : options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The switch values people write in scripts; anything else is a mistake worth stopping for.
bool parseSwitch(std::string_view v, bool& out) {
  static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view y : yes) {
    // The comma operator stores the value and then returns true: the result says that the word was
    // understood, not what it means.
    if (v == y) return out = true, true;
  }
  for (std::string_view n : no) {
    if (v == n) return out = false, true;
  }
  return false;
}

// Positional promises that args[i] exists, which parseArgs relies on when it takes the file name.
enum class Stop { Positional, End, Help };

// Consumes options from args[i] on until the first argument that is not one, the end of the
// list, a "--" (consumed) or a help request.
Result<Stop> parseOptions(std::span<const std::string> args, size_t& i, cliOptions& opts,
                          std::ostream& diagnostics) {
  auto reject = [&](std::string msg) -> std::unexpected<Error> {
    diagnostics << msg << '\n';
    return Fail(Error::New(std::move(msg)));
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" count as positional too.
    if (arg.size() < 2 || arg[0] != '-') return Stop::Positional;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;
        return i < args.size() ? Stop::Positional : Stop::End;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return reject("bad flag syntax: " + arg);
    }
    ++i;

    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits: "--config=a=b" gives the value "a=b", and "--config=" gives an
    // empty value that still counts as given.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Option* opt = findOption(name);
    if (opt == nullptr) {
      if (name == "help" || name == "h") return Stop::Help;
      return reject(fmt::format("flag provided but not defined: -{}", name));
    }
    if (opt->flag != nullptr) {
      // A bare switch means on and never takes the next argument: in "--version false", "false"
      // becomes a file name.
      bool on = true;
      if (hasValue && !parseSwitch(value, on)) {
        return reject(fmt::format("invalid boolean value {} for -{}: parse error",
                                  util::Quote(value), name));
      }
      opts.*(opt->flag) = on;
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) return reject(fmt::format("flag needs an argument: -{}", name));
      // Taken whatever its form, so that a value may itself start with a dash.
      value = args[i++];
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    opts.*(opt->text) = std::string(value);
  }
  return Stop::End;
}

}  // namespace

void cliOptions::apply(config::Config& cfg) const {
  // Empty stands for not given and leaves the configured value alone.
  if (!logLevel.empty()) cfg.LogLevel = logLevel;
  if (!logFormat.empty()) cfg.LogFormat = logFormat;
}

Result<cliOptions> parseArgs(std::span<const std::string> args, std::ostream& diagnostics) {
  cliOptions opts;
  std::vector<std::string> positionals;
  size_t i = 0;
  for (;;) {
    Result<Stop> stop = parseOptions(args, i, opts, diagnostics);
    if (!stop) return Fail(stop.error());
    if (*stop == Stop::Help) {
      // Help ends parsing at once: later arguments are not looked at, and two file names before it
      // are no error.
      opts.showHelp = true;
      return opts;
    }
    if (*stop == Stop::End) break;
    // Options may follow the file name, so parsing resumes after it.
    positionals.push_back(args[i++]);
  }

  if (positionals.size() > 1) {
    return Failf("only one config file may be given, got {}", util::QuoteList(positionals));
  }
  if (positionals.size() == 1) {
    // Giving both is refused even when they name the same file.
    if (!opts.configFile.empty()) {
      return Failf("config file given both as --config {} and as {}",
                   util::Quote(opts.configFile), util::Quote(positionals[0]));
    }
    opts.configFile = positionals[0];
    return opts;
  }
  if (opts.configFile.empty()) opts.configFile = "config.json";
  return opts;
}

}  // namespace corvane::cmd
