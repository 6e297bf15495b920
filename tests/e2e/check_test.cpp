// The check mode: what it prints on which stream and its status, for hand-written files and for
// every shipped example.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/process.hpp"
#include "e2e/warnings.hpp"

namespace corvane::e2e {
namespace {

// Starts with a colon because the path comes before it, spelled as the user gave it.
const std::string kValidLine = ": configuration is valid\n";
// Goes to standard output after the valid line, so a file that passes but needs secrets prints two
// lines there.
const std::string kPlaceholderNote =
    "Secret placeholders were not resolved; they are checked when the relay starts.\n";

// A fixed-token relay on loopback: valid, no warnings, no placeholders.
const std::string kMinimal =
    R"({"port": 8080, "host": "127.0.0.1", "relay": {"url": "https://api.example.com", "fixedtoken": "static-token-value"}})";

// The variables that would change a check's outcome are kept out of the child's way.
RunOptions In(const TempDir& dir) {
  // The child runs inside the temporary directory, so the tests can pass bare names and expect the
  // same names in the output.
  return RunOptions{.cwd = dir.path(), .env = {{"VAULT_ADDR", std::nullopt}}};
}

// Warnings do not affect the outcome: they go to standard error while the status stays 0 and the
// valid line still goes to standard output. Both streams are compared whole, so an extra line
// fails the test.
TEST(CheckMode, ValidFilesAndTheirWarnings) {
  struct Case {
    std::string label;
    std::string file;
    std::vector<std::string> warnings;
    bool note = false;
  };
  // Most rows bind to a loopback host, because leaving host out adds the plain HTTP warning, as
  // the second row shows. That row also fixes the order of two warnings. The note depends on the
  // exact spelling ${env:, so ${ENV:X} and ${ACCESSTOKEN} do not cause it, while a
  // secrets_managers section does even without a placeholder.
  const std::vector<Case> cases = {
      {"minimal", kMinimal, {}},
      {"all interfaces and a deprecated key",
       R"({"port": 8080, "relay": {"url": "https://api.example.com", "fixedtoken": "static-token-value", "type": "json"}})",
       {kTypeWarning, kPlainHTTPWarning}},
      {"password grant",
       R"({"port": 8080, "host": "localhost", "relay": {"url": "https://api.example.com"},
           "login": {"grant_type": "password", "url": "https://idp.example.com/token",
                     "user": "svc", "password": "pw-123456", "client_id": "c", "client_secret": "s"}})",
       {kPasswordWarning}},
      {"env placeholder anywhere in the bytes",
       R"({"port": 8080, "host": "::1", "relay": {"url": "https://api.example.com", "fixedtoken": "${env:UPSTREAM_TOKEN}"}})",
       {},
       true},
      {"env placeholder where only the raw bytes show it (a header name)",
       R"({"port": 8080, "host": "127.0.0.1", "relay": {"url": "https://api.example.com", "fixedtoken": "static-token-value",
           "headers": {"X-${env:NAME}": "v"}}})",
       {},
       true},
      {"secrets managers without any placeholder",
       R"({"port": 8080, "host": "127.0.0.1", "relay": {"url": "https://api.example.com", "fixedtoken": "static-token-value"},
           "secrets_managers": {"aws": {"type": "aws_secrets_manager", "region": "eu-west-1"}}})",
       {},
       true},
      {"template placeholders are not secret placeholders",
       R"({"port": 8080, "host": "127.0.0.1", "relay": {"url": "https://api.example.com", "fixedtoken": "static-token-value",
           "headers": {"Authorization": "Bearer ${ACCESSTOKEN}", "X-Env": "${ENV:X}"}}})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh directory for each case, so no file from an earlier one can be picked up.
    TempDir dir;
    dir.Write("relay.json", c.file);
    Outcome r = RunCorvane({"--check-config", "relay.json"}, In(dir));
    EXPECT_EQ(r.status, 0);
    std::string wantErr;
    for (const std::string& w : c.warnings) wantErr += "relay.json: warning: " + w + "\n";
    EXPECT_EQ(r.err, wantErr);
    EXPECT_EQ(r.out, "relay.json" + kValidLine + (c.note ? kPlaceholderNote : ""));
  }
}

TEST(CheckMode, ProblemsAreOneLineOnStandardError) {
  struct Case {
    std::string label;
    std::string file;
    std::vector<std::string> extraArgs;
    std::string error;  // the line after "relay.json: "
  };
  // The command-line rows start from a valid file, which shows that overrides are applied before
  // the rules run. The file with "prot" has no relay section either, but the unknown key is
  // reported because parsing stops there. In the CA row ca_file names the configuration itself: it
  // exists and can be read, yet holds no certificate.
  const std::vector<Case> cases = {
      {"rule of the root", R"({"port": 0, "relay": {"url": "https://a.example", "fixedtoken": "tok"}})", {},
       "invalid configuration: port 0 is not a valid port (1-65535)"},
      {"relay rule", R"({"port": 1, "relay": {"mode": "proxy", "fixedtoken": "tok"}})", {},
       "invalid relay configuration: unknown relay.mode \"proxy\" (valid modes: single, passthrough, parameter)"},
      {"unknown key", R"({"port": 1, "prot": 2})", {},
       "failed to parse config: json: unknown field \"prot\""},
      {"empty file", "", {}, "failed to parse config: EOF"},
      {"trailing data", kMinimal + "}", {},
       "failed to parse config: unexpected data after the configuration object"},
      {"log level override", kMinimal, {"--log-level", "verbose"},
       "invalid configuration: log_level \"verbose\" is not one of debug, info, warn or error"},
      {"log format override after the file name", kMinimal, {"--log-format=xml"},
       "invalid configuration: log_format \"xml\" is not one of text or json"},
      {"unreadable CA file",
       R"({"port": 1, "ca_file": "/nonexistent/ca.pem", "relay": {"url": "https://a.example", "fixedtoken": "t"}})",
       {}, "ca_file: open /nonexistent/ca.pem: no such file or directory"},
      {"CA file without a certificate",
       R"({"port": 1, "ca_file": "relay.json", "relay": {"url": "https://a.example", "fixedtoken": "t"}})", {},
       "ca_file relay.json holds no PEM certificates"},
      {"problem reported even with placeholders",
       R"({"port": 70000, "relay": {"url": "https://a.example", "fixedtoken": "${env:T}"}})", {},
       "invalid configuration: port 70000 is not a valid port (1-65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.Write("relay.json", c.file);
    std::vector<std::string> args = {"--check-config", "relay.json"};
    // The extra options come after the file name, so they must be recognised there too.
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    Outcome r = RunCorvane(args, In(dir));
    EXPECT_EQ(r.status, 1);
    // Neither the valid line nor the placeholder note may appear after a problem, even in the row
    // whose token is a placeholder.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "relay.json: " + c.error + "\n");
  }
}

TEST(CheckMode, UnreadableFileNamesThePathAsGiven) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "conf.d");
  // One path that does not exist and one that exists but is a directory; both must be reported as
  // a failure to open.
  for (const std::string& path : {std::string("missing.json"), std::string("conf.d")}) {
    SCOPED_TRACE(path);
    Outcome r = RunCorvane({"--check-config", path}, In(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Just the start is compared, since the reason after it differs between the two cases.
    // Counting the newlines below then ensures that the reason stays on one line.
    const std::string prefix = path + ": failed to open config file: ";
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
}

// Both files have the same content, so the printed path is what tells which one was read.
TEST(CheckMode, PathForms) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  dir.Write("config.json", kMinimal);
  dir.Write("sub/relay.json", kMinimal);
  struct Case {
    std::vector<std::string> args;
    std::string printed;
  };
  // Without a name config.json in the working directory is used. The path is echoed without being
  // normalised, so "./sub/../sub/relay.json" comes back unchanged. The flag may follow the file
  // name, take one dash or carry =true, and "--" ends the options.
  const std::vector<Case> cases = {
      {{"--check-config"}, "config.json"},
      {{"--check-config", "./sub/../sub/relay.json"}, "./sub/../sub/relay.json"},
      {{"sub/relay.json", "-check-config"}, "sub/relay.json"},
      {{"--config=sub/relay.json", "--check-config=true"}, "sub/relay.json"},
      {{"--check-config", "--", (dir.path() / "sub" / "relay.json").string()},
       (dir.path() / "sub" / "relay.json").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    Outcome r = RunCorvane(c.args, In(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.printed + kValidLine);
    EXPECT_EQ(r.err, "");
  }
}

// A check must leave no trace on disk. The file asks for a log file and debug level, yet neither
// the log file nor a log line may appear.
TEST(CheckMode, SetsUpNoLogging) {
  TempDir dir;
  dir.Write("relay.json",
            R"({"port": 8080, "host": "127.0.0.1", "logfile": "relay.log", "log_level": "debug",
                "relay": {"url": "https://api.example.com", "fixedtoken": "static-token-value"}})");
  Outcome r = RunCorvane({"--check-config", "relay.json"}, In(dir));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "relay.json" + kValidLine);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "relay.log"));
}

TEST(CheckMode, EveryShippedExamplePasses) {
  struct Expect {
    std::vector<std::string> warnings;
    bool note;
  };
  // Compared in both directions: the loop over the directory rejects an example that is not listed
  // here, and the last loop rejects an entry without a file. Adding, renaming or removing an
  // example therefore means changing this table.
  const std::map<std::string, Expect> expected = {
      {"client-credentials.json", {{}, true}},
      {"demo.json", {{}, false}},
      {"password.json", {{kPasswordWarning}, true}},
      {"jwt.json", {{}, true}},
      {"custom.json", {{}, false}},
      {"relay-single.json", {{}, true}},
      {"relay-passthrough.json", {{}, true}},
      {"relay-parameter.json", {{}, true}},
      {"fixed-token.json", {{}, true}},
      {"secrets-env.json", {{}, true}},
      {"secrets-vault.json", {{}, true}},
      {"secrets-aws.json", {{}, true}},
      {"secrets-azure.json", {{}, true}},
  };
  const std::filesystem::path examples = std::filesystem::path(CORVANE_SOURCE_DIR) / "examples";
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(examples)) {
    if (entry.path().extension() != ".json") continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    seen.insert(name);
    auto want = expected.find(name);
    // Fatal, because the lines below read through the iterator, which must not be done at end().
    ASSERT_NE(want, expected.end()) << "an example without expectations: add it to the table";
    // Runs in the examples directory itself, not on a copy, so relative paths in an example
    // resolve as they do for a user there.
    Outcome r = RunCorvane({"--check-config", name},
                           RunOptions{.cwd = examples, .env = {{"VAULT_ADDR", std::nullopt}}});
    EXPECT_EQ(r.status, 0);
    std::string wantErr;
    for (const std::string& w : want->second.warnings) wantErr += name + ": warning: " + w + "\n";
    EXPECT_EQ(r.err, wantErr);
    EXPECT_EQ(r.out, name + kValidLine + (want->second.note ? kPlaceholderNote : ""));
  }
  for (const auto& [name, want] : expected) {
    EXPECT_TRUE(seen.contains(name)) << name << " is expected but missing from examples/";
  }
}

}  // namespace
}  // namespace corvane::e2e
