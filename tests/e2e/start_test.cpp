// A normal start: the records it logs in both formats, the level filter, the log file, load
// failures of every kind (never a crash) and the redaction of what reaches standard error.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "e2e/process.hpp"
#include "e2e/warnings.hpp"

namespace corvane::e2e {
namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

struct Rec {
  std::string level;
  std::string msg;
  Attrs attrs;
  friend bool operator==(const Rec&, const Rec&) = default;
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
  os << r.level << " " << r.msg;
  for (const auto& [k, v] : r.attrs) os << " " << k << "=<" << v << ">";
  return os;
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));  // an unterminated last line still shows in the results
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Reads `key=value key="quoted \"value\""` pairs; false when the text is not of that form.
bool parsePairs(std::string_view s, Attrs& out) {
  size_t i = 0;
  while (i < s.size()) {
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) return false;
    std::string key(s.substr(i, eq - i));
    if (key.empty() || key.find(' ') != std::string::npos) return false;
    i = eq + 1;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < s.size()) {
          char e = s[i++];
          value.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return false;
    } else {
      size_t sp = s.find(' ', i);
      value = std::string(s.substr(i, sp == std::string_view::npos ? s.size() - i : sp - i));
      i = sp == std::string_view::npos ? s.size() : sp;
    }
    out.emplace_back(std::move(key), std::move(value));
    if (i < s.size()) {
      if (s[i] != ' ') return false;
      ++i;
    }
  }
  return true;
}

// True when `s` starts with `shape`, where each 'd' in the shape stands for one decimal digit.
bool hasShape(std::string_view s, std::string_view shape) {
  if (s.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

// "2026-12-15T04:06:53Z", with an optional fraction and a "Z" or numeric zone.
bool isRFC3339(std::string_view s) {
  if (!hasShape(s, "dddd-dd-ddTdd:dd:dd")) return false;
  s.remove_prefix(19);
  if (!s.empty() && s[0] == '.') {
    size_t n = 1;
    while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
    if (n == 1) return false;
    s.remove_prefix(n);
  }
  return s == "Z" || ((s.size() == 6) && (s[0] == '+' || s[0] == '-') && hasShape(s.substr(1), "dd:dd"));
}

// One record of the text format: time, level and msg first, then the attributes.
Rec parseTextRecord(const std::string& line) {
  Attrs pairs;
  EXPECT_TRUE(parsePairs(line, pairs)) << line;
  if (pairs.size() < 3 || pairs[0].first != "time" || pairs[1].first != "level" ||
      pairs[2].first != "msg") {
    ADD_FAILURE() << "not a text record: " << line;
    return {};
  }
  EXPECT_TRUE(isRFC3339(pairs[0].second)) << line;
  return Rec{pairs[1].second, pairs[2].second, Attrs(pairs.begin() + 3, pairs.end())};
}

// One record of the JSON format: an object whose first members are time, level and msg.
Rec parseJSONRecord(const std::string& line) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << line;
    return {};
  }
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& m : v.as_object()) {
    if (!m.value().is_string()) {
      ADD_FAILURE() << "member " << m.key() << " is not a string: " << line;
      return {};
    }
    members.emplace_back(std::string(m.key()), std::string(m.value().as_string()));
  }
  if (members.size() < 3 || members[0].first != "time" || members[1].first != "level" ||
      members[2].first != "msg") {
    ADD_FAILURE() << "time, level and msg do not lead: " << line;
    return {};
  }
  EXPECT_TRUE(isRFC3339(members[0].second)) << line;
  return Rec{members[1].second, members[2].second, Attrs(members.begin() + 3, members.end())};
}

std::vector<Rec> parseRecords(const std::string& output, bool json) {
  std::vector<Rec> out;
  for (const std::string& line : splitLines(output)) {
    out.push_back(json ? parseJSONRecord(line) : parseTextRecord(line));
  }
  return out;
}

// The one record written before logging is set up: a plain line with a local time stamp, the
// level, the message and the attributes as key=value.
Rec parsePlainRecord(const std::string& line, const std::string& msg) {
  constexpr std::string_view stamp = "dddd/dd/dd dd:dd:dd ";
  size_t levelEnd = line.find(' ', stamp.size());
  if (!hasShape(line, stamp) || levelEnd == std::string::npos || levelEnd == stamp.size()) {
    ADD_FAILURE() << "not a plain record: " << line;
    return {};
  }
  std::string level = line.substr(stamp.size(), levelEnd - stamp.size());
  std::string rest = line.substr(levelEnd + 1);
  if (rest.rfind(msg + " ", 0) != 0) {
    ADD_FAILURE() << "message is not " << msg << ": " << line;
    return {};
  }
  Attrs attrs;
  EXPECT_TRUE(parsePairs(std::string_view(rest).substr(msg.size() + 1), attrs)) << line;
  return Rec{level, msg, attrs};
}

// These files hold a secret placeholder, which this build refuses before it builds the server:
// the start records and warnings are then complete and the process ends on its own.
// The refusal names the file's first placeholder.
Rec noServer(const std::string& placeholder = "${env:CORVANE_TEST_TOKEN}") {
  return Rec{"ERROR",
             "Failed to start",
             {{"error", "failed to prepare the configuration: secret placeholders cannot be resolved by this build "
                        "(the first is " +
                            placeholder + ")"}}};
}
const Rec kNoServer = noServer();

Rec starting(const std::string& level) {
  return Rec{"INFO", "Starting Corvane", {{"version", CORVANE_VERSION}, {"log_level", level}}};
}

Rec warning(const std::string& text) { return Rec{"WARN", text, {}}; }

std::string relayFile(const std::string& extra) {
  return R"({"port": 8080, "relay": {"url": "https://api.example.com", "fixedtoken": "${env:CORVANE_TEST_TOKEN}"})" +
         extra + "}";
}

TEST(StartUp, LogsTheStartAndTheWarningsInOrder) {
  struct Case {
    std::string label;
    std::string file;  // written as relay.json
    std::vector<std::string> args;
    bool json;
    std::vector<Rec> records;
  };
  const std::vector<Case> cases = {
      {"text by default", relayFile(R"(, "host": "127.0.0.1")"), {"relay.json"}, false,
       {starting("info"), kNoServer}},
      {"warnings in order after the start",
       R"({"port": 8080, "host": "0.0.0.0", "relay": {"url": "https://api.example.com", "fixedtoken": "${env:T}", "type": "form"}})",
       {"relay.json"}, false,
       {starting("info"), warning(kTypeWarning), warning(kPlainHTTPWarning), noServer("${env:T}")}},
      {"password grant warning",
       R"({"port": 8080, "host": "localhost", "relay": {"url": "https://api.example.com"},
           "login": {"grant_type": "password", "url": "https://idp.example.com/token",
                     "user": "svc", "password": "${env:PW}", "client_id": "c", "client_secret": "s"}})",
       {"relay.json"}, false, {starting("info"), warning(kPasswordWarning), noServer("${env:PW}")}},
      {"secret back-end without a placeholder",
       R"({"port": 8080, "host": "127.0.0.1", "relay": {"url": "https://api.example.com", "fixedtoken": "t"},
           "secrets_managers": {"vault": {"type": "hashicorp_vault", "address": "https://vault.example.com:8200"}}})",
       {"relay.json"}, false,
       {starting("info"),
        Rec{"ERROR", "Failed to start",
            {{"error", "failed to prepare the configuration: secrets_managers cannot be used by this build"}}}}},
      {"json from the command line", relayFile(R"(, "host": "127.0.0.1")"),
       {"--log-format", "json", "relay.json"}, true, {starting("info"), kNoServer}},
      {"json from the file, option after the file name", relayFile(R"(, "host": "127.0.0.1", "log_format": "JSON")"),
       {"relay.json", "--log-level", "DEBUG"}, true, {starting("debug"), kNoServer}},
      {"debug flag of the file", relayFile(R"(, "host": "127.0.0.1", "debug": true)"), {"relay.json"}, false,
       {starting("debug"), kNoServer}},
      {"warn hides the start record", relayFile(R"(, "log_level": "warn")"), {"relay.json"}, false,
       {warning(kPlainHTTPWarning), kNoServer}},
      {"command line beats the file", relayFile(R"(, "log_level": "debug")"),
       {"--log-level=error", "relay.json"}, false, {kNoServer}},
      {"empty override keeps the file's level", relayFile(R"(, "host": "127.0.0.1", "log_level": " Warn ")"),
       {"--log-level=", "--config", "relay.json"}, false, {kNoServer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.Write("relay.json", c.file);
    Outcome r = RunCorvane(c.args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(parseRecords(r.out, c.json), c.records) << r.out;
  }
}

TEST(StartUp, ReadsConfigJsonFromTheWorkingDirectoryByDefault) {
  TempDir dir;
  dir.Write("config.json", relayFile(R"(, "host": "127.0.0.1")"));
  Outcome r = RunCorvane({}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(parseRecords(r.out, false), (std::vector<Rec>{starting("info"), kNoServer}));
}

TEST(StartUp, LogFileReceivesTheRecords) {
  TempDir dir;
  std::ofstream(dir.path() / "relay.log") << "earlier line\n";
  dir.Write("relay.json", relayFile(R"(, "host": "127.0.0.1", "logfile": "relay.log", "log_format": "json")"));
  Outcome r = RunCorvane({"relay.json"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::ifstream f(dir.path() / "relay.log");
  std::string first;
  std::getline(f, first);
  EXPECT_EQ(first, "earlier line");  // appended to, not truncated
  std::string rest((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(parseRecords(rest, true), (std::vector<Rec>{starting("info"), kNoServer}));
}

// Writes `size` bytes made by repeating `unit`, in pieces, without holding them in memory.
void writeRepeated(std::ofstream& f, const std::string& unit, size_t size) {
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += unit;
  while (size > 0) {
    size_t n = std::min(size, chunk.size());
    f.write(chunk.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

TEST(StartUp, LoadFailuresAreReportedNeverCrash) {
  struct Case {
    std::string label;
    std::function<std::string(const TempDir&)> make;  // returns the path to pass
    std::string errorPrefix;
    std::vector<std::string> extraArgs = {};
  };
  const std::string jwtRelay =
      R"({"port": 8080, "relay": {"url": "https://api.example.com"}, "login": {"grant_type": "jwt",
          "url": "https://idp.example.com/token", "jwt_claims": {"deep": )";
  const std::vector<Case> cases = {
      {"missing file", [](const TempDir&) { return std::string("missing.json"); },
       "failed to open config file: "},
      {"directory as the path",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.path() / "conf.d");
         return std::string("conf.d");
       },
       "failed to open config file: "},
      {"empty file", [](const TempDir& d) { return d.Write("c.json", "").string(); },
       "failed to parse config: EOF"},
      {"white space only", [](const TempDir& d) { return d.Write("c.json", " \n\t\r\n").string(); },
       "failed to parse config: "},
      {"garbage bytes",
       [](const TempDir& d) {
         std::mt19937 rng(20240601);
         std::string bytes(64 * 1024, '\0');
         for (char& b : bytes) b = static_cast<char>(rng() & 0xff);
         bytes[0] = '\x9c';  // never the start of a JSON value
         return d.Write("c.json", bytes).string();
       },
       "failed to parse config: "},
      {"a NUL inside the object",
       [](const TempDir& d) { return d.Write("c.json", std::string("{\"port\": 80\0 }", 14)).string(); },
       "failed to parse config: "},
      {"invalid UTF-8 in a key",
       [](const TempDir& d) { return d.Write("c.json", "{\"port\": 8080, \"\xff\xfe\": 1}").string(); },
       ""},
      {"invalid UTF-8 in a value",
       [](const TempDir& d) {
         return d.Write("c.json", relayFile(", \"log_level\": \"\xc3\x28\"")).string();
       },
       ""},
      {"truncated object", [](const TempDir& d) { return d.Write("c.json", R"({"port": 8080, "relay": {)").string(); },
       "failed to parse config: "},
      {"port 1e400", [](const TempDir& d) { return d.Write("c.json", R"({"port": 1e400})").string(); },
       "failed to parse config: "},
      {"port 2^63", [](const TempDir& d) { return d.Write("c.json", R"({"port": 9223372036854775808})").string(); },
       "failed to parse config: "},
      {"port -2^63-1", [](const TempDir& d) { return d.Write("c.json", R"({"port": -9223372036854775809})").string(); },
       "failed to parse config: "},
      {"port as text", [](const TempDir& d) { return d.Write("c.json", R"({"port": "8080"})").string(); },
       "failed to parse config: "},
      {"arrays nested 100000 deep",
       [&](const TempDir& d) {
         return d.Write("c.json", jwtRelay + std::string(100000, '[') + std::string(100000, ']') + "}}}").string();
       },
       "failed to parse config: "},
      {"objects nested 100000 deep",
       [&](const TempDir& d) {
         std::string open;
         for (int i = 0; i < 100000; ++i) open += "{\"a\":";
         return d.Write("c.json", jwtRelay + open + "1" + std::string(100000, '}') + "}}}").string();
       },
       "failed to parse config: "},
      {"a 100 MB file",
       [](const TempDir& d) {
         std::filesystem::path p = d.path() / "big.json";
         std::ofstream f(p, std::ios::binary);
         f << R"({"port": 0, "relay": {"url": "https://api.example.com", "fixedtoken": "tok"}, "apiKey": ")";
         writeRepeated(f, "abcdefghij", 100u << 20);
         f << "\"}";
         f.close();
         return p.string();
       },
       "invalid configuration: port 0 is not a valid port (1-65535)"},
      {"a rule violated", [](const TempDir& d) { return d.Write("c.json", relayFile(R"(, "admin_port": 8080)")).string(); },
       "invalid configuration: admin_port must differ from port (8080)"},
      {"a level override the file cannot fix", [](const TempDir& d) { return d.Write("c.json", relayFile("")).string(); },
       "invalid configuration: log_level \"verbose\" is not one of debug, info, warn or error", {"--log-level=verbose"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::vector<std::string> args = {c.make(dir)};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    Outcome r = RunCorvane(args, {.cwd = dir.path(), .limit = std::chrono::seconds(600)});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = splitLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err.substr(0, 2000);
    Rec rec = parsePlainRecord(lines[0], "Failed to load config");
    EXPECT_EQ(rec.level, "ERROR");
    ASSERT_EQ(rec.attrs.size(), 1u) << lines[0].substr(0, 2000);
    EXPECT_EQ(rec.attrs[0].first, "error");
    const std::string& error = rec.attrs[0].second;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.substr(0, c.errorPrefix.size()), c.errorPrefix) << error.substr(0, 2000);
    EXPECT_LT(error.size(), 4096u) << "the error should not carry the input along";
  }
}

TEST(StartUp, SecretShapedTextInALoadErrorIsRedacted) {
  struct Case {
    std::string key;      // an unknown key, which the error quotes
    std::string secret;   // must not reach standard error
    std::string redacted; // stands in its place
  };
  const std::vector<Case> cases = {
      {"client_secret=hunter2hunter2", "hunter2hunter2", "client_secret=[REDACTED]"},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload", "eyJhbGciOiJIUzI1NiJ9", "Bearer [REDACTED]"},
      {"x-api-key=k3y-v4lue-123", "k3y-v4lue-123", "x-api-key=[REDACTED]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TempDir dir;
    dir.Write("relay.json", R"({"port": 8080, ")" + c.key + R"(": 1})");
    Outcome r = RunCorvane({"relay.json"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Failed to load config"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("unknown field"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.secret), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.redacted), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace corvane::e2e
