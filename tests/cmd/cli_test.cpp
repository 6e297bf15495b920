/*
 * Checks how parseArgs turns a command line into cliOptions, which lines it refuses, and how
 * cliOptions::apply lays the result over a Config. The parser tests walk tables: each row goes
 * through parseArgs with a fresh diagnostic stream, and both the returned Result and the text left
 * on that stream are compared. Accepted rows must leave the stream empty, while rejected rows
 * state whether the error was also printed there. The last test starts from filled cliOptions and
 * needs no parsing, so a failure there points at apply alone.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/corvane/cli.hpp"
#include "config/config.hpp"

namespace corvane::cmd {
namespace {

// The initial values match the outcome of an empty command line, so a row names just the fields
// that differ. Help rows have to clear configFile themselves: when help stops the parsing, the
// default file name is not filled in and the field stays empty.
struct Want {
  std::string configFile = "config.json";
  bool checkConfig = false;
  std::string logLevel;
  std::string logFormat;
  bool showVersion = false;
  bool showHelp = false;
};

// The label goes into the failure trace, because several rows differ only in dash count or
// argument order.
struct Accepted {
  std::string label;
  std::vector<std::string> args;
  Want want;
};

// Brackets around each argument make empty ones and inner blanks visible: {"a", ""} prints as
// [a][].
std::string describe(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

// The rows fix these rules: one or two dashes mean the same, a separate value is taken whatever it
// looks like (even "--"), and a later occurrence replaces an earlier one. A switch takes a value
// only through "=", so in {"--check-config", "false"} the word false becomes the file name. The
// terminator covers just the next argument: in {"--", "-x.json", "--log-level", "warn"} the level
// is still parsed as an option.
TEST(ParseArgs, AcceptedCommandLines) {
  const std::vector<Accepted> cases = {
      {"nothing given", {}, {}},
      {"positional only", {"relay.json"}, {.configFile = "relay.json"}},
      {"two dashes, separate value", {"--config", "a.json"}, {.configFile = "a.json"}},
      {"one dash, separate value", {"-config", "a.json"}, {.configFile = "a.json"}},
      {"equals form", {"--config=a.json"}, {.configFile = "a.json"}},
      {"one dash, equals form", {"-config=a.json"}, {.configFile = "a.json"}},
      {"value holding an equals sign", {"--config=a=b.json"}, {.configFile = "a=b.json"}},
      {"separate value starting with a dash", {"--config", "-odd.json"}, {.configFile = "-odd.json"}},
      {"separate value that looks like an option", {"--log-level", "--log-format"},
       {.logLevel = "--log-format"}},
      {"separate value that is the terminator", {"--config", "--"}, {.configFile = "--"}},
      {"both overrides", {"--log-level", "DEBUG", "-log-format=json"},
       {.logLevel = "DEBUG", .logFormat = "json"}},
      {"empty override value", {"--log-level="}, {}},
      {"last occurrence wins", {"--log-level", "warn", "--log-level=error", "--config", "a", "-config", "b"},
       {.configFile = "b", .logLevel = "error"}},
      {"empty --config falls back to the default", {"--config="}, {}},
      {"check mode", {"--check-config"}, {.checkConfig = true}},
      {"check mode, one dash", {"-check-config"}, {.checkConfig = true}},
      {"switch does not take the next argument", {"--check-config", "false"},
       {.configFile = "false", .checkConfig = true}},
      {"switch turned off again", {"--check-config", "--check-config=false"}, {}},
      {"-v", {"-v"}, {.showVersion = true}},
      {"--version", {"--version"}, {.showVersion = true}},
      {"--v", {"--v"}, {.showVersion = true}},
      {"-version=true", {"-version=true"}, {.showVersion = true}},
      {"--version then -v=0", {"--version", "-v=0"}, {}},
      {"option after the file name", {"cfg.json", "--log-level", "debug"},
       {.configFile = "cfg.json", .logLevel = "debug"}},
      {"options on both sides", {"--check-config", "cfg.json", "--log-format=json", "-v"},
       {.configFile = "cfg.json", .checkConfig = true, .logFormat = "json", .showVersion = true}},
      {"terminator then a dashed name", {"--", "-odd.json"}, {.configFile = "-odd.json"}},
      {"terminator then another terminator", {"--", "--"}, {.configFile = "--"}},
      {"terminator alone", {"--"}, {}},
      {"options still parsed after a terminated positional", {"--", "-x.json", "--log-level", "warn"},
       {.configFile = "-x.json", .logLevel = "warn"}},
      {"lone dash is positional", {"-"}, {.configFile = "-"}},
      {"empty argument is positional", {""}, {.configFile = ""}},
      {"empty --config plus a positional", {"--config", "", "b.json"}, {.configFile = "b.json"}},
      {"-h", {"-h"}, {.configFile = "", .showHelp = true}},
      {"--help", {"--help"}, {.configFile = "", .showHelp = true}},
      {"-help", {"-help"}, {.configFile = "", .showHelp = true}},
      {"--h", {"--h"}, {.configFile = "", .showHelp = true}},
      {"help with a value", {"--help=no"}, {.configFile = "", .showHelp = true}},
      {"help stops before a bad option", {"-h", "--bogus", "---x"}, {.configFile = "", .showHelp = true}},
      {"help stops before a missing value", {"--help", "--config"}, {.configFile = "", .showHelp = true}},
      {"help skips the positional rules", {"a.json", "b.json", "-h"},
       {.configFile = "", .showHelp = true}},
      {"help keeps what came before", {"-v", "--config", "x.json", "-h"},
       {.configFile = "x.json", .showVersion = true, .showHelp = true}},
      {"help before version", {"-h", "-v"}, {.configFile = "", .showHelp = true}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.label + " " + describe(c.args));
    std::ostringstream diag;
    Result<cliOptions> got = parseArgs(c.args, diag);
    // Fatal on purpose: the lines below dereference got, which holds no options after an error. It
    // also ends the test, so later rows do not run.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const Want& w = c.want;
    EXPECT_EQ(got->configFile, w.configFile);
    EXPECT_EQ(got->checkConfig, w.checkConfig);
    EXPECT_EQ(got->logLevel, w.logLevel);
    EXPECT_EQ(got->logFormat, w.logFormat);
    EXPECT_EQ(got->showVersion, w.showVersion);
    // Help is reported as a successful result with a flag set, not as an error. Options read
    // before it are kept, but two positionals before it are neither stored nor refused.
    EXPECT_EQ(got->showHelp, w.showHelp);
    // Holds for the help rows too: parseArgs itself prints no help text to this stream.
    EXPECT_EQ(diag.str(), "");
  }
}

TEST(ParseArgs, EverySwitchSpelling) {
  // Twelve accepted spellings, six for each state. Mixed case outside this list is refused, as
  // "tRUE" shows in the table of rejected lines.
  const std::vector<std::pair<std::string, bool>> spellings = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},  {"true", true},  {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [text, on] : spellings) {
    SCOPED_TRACE(text);
    std::ostringstream diag;
    // Start from the opposite state so that a value that is ignored shows up.
    std::vector<std::string> args = {on ? "--check-config=0" : "--check-config",
                                     "--check-config=" + text};
    // Two occurrences of one switch are legal and the second decides, which is what lets a single
    // command line set the opposite state first.
    Result<cliOptions> got = parseArgs(args, diag);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->checkConfig, on);
  }
}

// A line that parseArgs must refuse, with the complete error text, so that changed wording fails
// the test as well.
struct Rejected {
  std::vector<std::string> args;
  std::string error;
  bool fromParser;  // the option parser also writes its diagnostic line
};

// Messages name an option with one dash however it was typed, but a syntax error quotes the raw
// argument, as in "---config". Parsing stops at the first error, so "-h" after "--bogus" does not
// help. Quotes and line breaks in a refused value are escaped. The file name conflict does not
// depend on order, and an empty positional counts as given: {"--config", "a.json", ""} is refused,
// while an empty --config beside "b.json" is accepted.
TEST(ParseArgs, RejectedCommandLines) {
  const std::vector<Rejected> cases = {
      {{"--bogus"}, "flag provided but not defined: -bogus", true},
      {{"-bogus=1"}, "flag provided but not defined: -bogus", true},
      {{"--Config", "a"}, "flag provided but not defined: -Config", true},
      {{"--helpme"}, "flag provided but not defined: -helpme", true},
      {{"cfg.json", "--nope"}, "flag provided but not defined: -nope", true},
      {{"--bogus", "-h"}, "flag provided but not defined: -bogus", true},
      {{"---config", "a"}, "bad flag syntax: ---config", true},
      {{"---"}, "bad flag syntax: ---", true},
      {{"-=x"}, "bad flag syntax: -=x", true},
      {{"--=x"}, "bad flag syntax: --=x", true},
      {{"--config"}, "flag needs an argument: -config", true},
      {{"cfg.json", "-log-level"}, "flag needs an argument: -log-level", true},
      {{"--log-format"}, "flag needs an argument: -log-format", true},
      {{"--check-config=yes"}, "invalid boolean value \"yes\" for -check-config: parse error", true},
      {{"--check-config=tRUE"}, "invalid boolean value \"tRUE\" for -check-config: parse error", true},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error", true},
      {{"--version=a\"b\n"}, "invalid boolean value \"a\\\"b\\n\" for -version: parse error", true},
      {{"a.json", "b.json"}, "only one config file may be given, got [\"a.json\" \"b.json\"]", false},
      {{"a", "--log-level", "info", "b", "--", "c d"},
       "only one config file may be given, got [\"a\" \"b\" \"c d\"]", false},
      {{"a", ""}, "only one config file may be given, got [\"a\" \"\"]", false},
      {{"--config", "a.json", "b.json"},
       "config file given both as --config \"a.json\" and as \"b.json\"", false},
      {{"b.json", "--config=a.json"},
       "config file given both as --config \"a.json\" and as \"b.json\"", false},
      {{"--config", "a.json", ""}, "config file given both as --config \"a.json\" and as \"\"", false},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(describe(c.args));
    std::ostringstream diag;
    Result<cliOptions> got = parseArgs(c.args, diag);
    // Stops before error() is read from a result that holds options.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    // The parser's own errors appear twice, in the Result and as one line on the stream. The file
    // name rules are checked after parsing and return their error without printing, so a caller
    // has to report those itself.
    EXPECT_EQ(diag.str(), c.fromParser ? c.error + "\n" : "");
  }
}

// An empty string in cliOptions means the option was not given, so apply leaves that setting
// alone. This is also why "--log-level=" has no effect.
TEST(CliOptionsApply, OverridesOnlyTheLoggingSettingsGiven) {
  struct Case {
    std::string level, format;
    std::string wantLevel, wantFormat;
  };
  const std::vector<Case> cases = {
      {"", "", "warn", "json"},
      {"DEBUG", "", "DEBUG", "json"},
      {"", "text", "warn", "text"},
      {"error", "TEXT", "error", "TEXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + "/" + c.format);
    // The fields get values that differ from a fresh Config, so an apply that reset or replaced
    // the whole object would show up below.
    config::Config cfg;
    cfg.Port = 8080;
    cfg.Debug = true;
    cfg.LogFile = "relay.log";
    cfg.LogLevel = "warn";
    cfg.LogFormat = "json";
    cliOptions opts;
    opts.logLevel = c.level;
    opts.logFormat = c.format;
    opts.apply(cfg);
    // The text arrives exactly as typed: "DEBUG" and "TEXT" keep their capitals here. Trimming and
    // lower-casing happen when the configuration is checked, which therefore has to come after
    // apply.
    EXPECT_EQ(cfg.LogLevel, c.wantLevel);
    EXPECT_EQ(cfg.LogFormat, c.wantFormat);
    // Settings without a command line counterpart must come through unchanged.
    EXPECT_EQ(cfg.Port, 8080);
    EXPECT_TRUE(cfg.Debug);
    EXPECT_EQ(cfg.LogFile, "relay.log");
  }
}

}  // namespace
}  // namespace corvane::cmd
