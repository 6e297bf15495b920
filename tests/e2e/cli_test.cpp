// The executable's answers to help, version and rejected command lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/process.hpp"

namespace corvane::e2e {
namespace {

// Compared byte for byte, as the whole standard output for help and as the tail of standard error
// for rejected lines. A new option or a changed alignment in the program has to be repeated here.
const std::string kUsage =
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
    "    AWS Secrets Manager, HashiCorp Vault, and Azure Key Vault.\n";

// Brackets keep argument boundaries visible in a failure trace: {"-v", "-h"} becomes "[-v][-h]".
std::string describe(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

TEST(CommandLine, HelpPrintsTheUsageText) {
  TempDir dir;  // an empty working directory: help must not look for config.json
  // Help wins over version in either order, over a check of a file that does not exist, and over
  // an unknown option or a second file name that comes after it.
  const std::vector<std::vector<std::string>> lines = {
      {"-h"},
      {"--help"},
      {"-help"},
      {"--h"},
      {"-v", "-h"},
      {"-h", "-v"},
      {"--version", "--check-config", "missing.json", "--help"},
      {"-h", "--no-such-option", "a.json", "b.json"},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(describe(args));
    Outcome r = RunCorvane(args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, VersionPrintsTheBuildVersion) {
  TempDir dir;
  // missing.json is not in the directory, so the last line succeeds only if version is answered
  // before the check opens its file.
  const std::vector<std::vector<std::string>> lines = {
      {"-v"},
      {"--version"},
      {"-version=true"},
      {"--check-config", "missing.json", "-v"},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(describe(args));
    Outcome r = RunCorvane(args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    // CORVANE_VERSION is joined to its neighbours at compile time, so it must be defined as a
    // string literal.
    EXPECT_EQ(r.out, "Corvane version " CORVANE_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
  // Pins the number itself; the comparison above would pass with any value the build supplies. A
  // version bump must change this line too.
  EXPECT_STREQ(CORVANE_VERSION, "2.4.3");
}

TEST(CommandLine, RejectedLinesExitTwoWithTheErrorAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool fromParser;  // the option parser writes its own line first
  };
  // The parser's messages name an option with one dash however it was typed, so --bogus is
  // reported as -bogus. The last two cases parse correctly and fail on the number of config files.
  const std::vector<Case> cases = {
      {{"--bogus"}, "flag provided but not defined: -bogus", true},
      {{"relay.json", "--verbose=1"}, "flag provided but not defined: -verbose", true},
      {{"---config", "relay.json"}, "bad flag syntax: ---config", true},
      {{"--config"}, "flag needs an argument: -config", true},
      {{"--check-config=maybe"}, "invalid boolean value \"maybe\" for -check-config: parse error", true},
      {{"a.json", "b.json"}, "only one config file may be given, got [\"a.json\" \"b.json\"]", false},
      {{"--config", "a.json", "b.json"},
       "config file given both as --config \"a.json\" and as \"b.json\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    // No directory or files are prepared, since these lines must be refused before any config file
    // matters.
    Outcome r = RunCorvane(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    std::string want = c.error + "\n\n" + kUsage;
    // For --bogus the message thus appears twice in a row, followed by a blank line and the usage.
    if (c.fromParser) want = c.error + "\n" + want;
    EXPECT_EQ(r.err, want);
  }
}

}  // namespace
}  // namespace corvane::e2e
