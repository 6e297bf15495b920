/*
 * Checks what a config turns into when logging starts: output format, level threshold, redaction
 * and destination. The New tests pass in a BufferWriter and read back its lines, so they leave the
 * default logger alone. The InitTest cases call Init, which replaces process-wide state, and so
 * run on a fixture that saves and restores it. The last test forks, because it needs a real
 * standard output to capture. Secrets added with redact::AddSecret reach the loggers without being
 * passed to them and are not removed here, so later tests in the process run with them too.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "log/restore_logging.hpp"
#include "redact/redact.hpp"

namespace corvane::logging {
namespace {

// Leaving out file gives an empty LogFile, which is what the New tests use; the Init tests pass a
// path.
config::Config configWith(std::string format, std::string level, std::string file = "") {
  config::Config cfg;
  cfg.LogFormat = std::move(format);
  cfg.LogLevel = std::move(level);
  cfg.LogFile = std::move(file);
  return cfg;
}

// A file that cannot be opened yields an empty string, the same as an empty file, so callers check
// the content or line count they expect.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A trailing newline adds no empty element: "a\nb\n" gives two lines. A last line without a
// newline still counts, and blank lines in between are kept.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(New, FormatFollowsLogFormat) {
  struct Case {
    std::string format;
    bool json;
  };
  // The match is exact and case-sensitive: an empty format and "JSON" both end up as text.
  for (const Case& c : std::vector<Case>{{"json", true}, {"text", false}, {"", false}, {"JSON", false}}) {
    SCOPED_TRACE(c.format);
    auto buf = std::make_shared<log::BufferWriter>();
    New(configWith(c.format, "info"), buf).Info("Server started", log::Int("port", 8080));
    const auto got = buf->Lines();
    ASSERT_EQ(got.size(), 1u);
    if (c.json) {
      const auto obj = boost::json::parse(got[0]).as_object();
      std::vector<std::string> keys;
      // Boost.JSON objects iterate in insertion order, so comparing this list checks the order of
      // the fields in the line as well as their names.
      for (const auto& kv : obj) keys.emplace_back(kv.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "port"}));
      EXPECT_EQ(obj.at("level"), "INFO");
      EXPECT_EQ(obj.at("msg"), "Server started");
      EXPECT_EQ(obj.at("port"), 8080);
    } else {
      // The timestamp differs from run to run, so the text line is pinned from both ends and the
      // time value is left out.
      EXPECT_TRUE(got[0].starts_with("time=")) << got[0];
      EXPECT_TRUE(got[0].ends_with(" level=INFO msg=\"Server started\" port=8080")) << got[0];
    }
  }
}

TEST(New, DropsRecordsBelowTheConfiguredLevel) {
  struct Case {
    std::string level;
    std::vector<std::string> want;
  };
  // Each threshold keeps its own level and those above it. An unknown name is no error; it acts
  // like "info", so three of the four records remain.
  const std::vector<Case> cases = {
      {"debug", {"d", "i", "w", "e"}},
      {"info", {"i", "w", "e"}},
      {"warn", {"w", "e"}},
      {"error", {"e"}},
      {"nonsense", {"i", "w", "e"}},
  };
  for (const Case& c : cases) {
    auto buf = std::make_shared<log::BufferWriter>();
    const log::Logger lg = New(configWith("json", c.level), buf);
    lg.Debug("d");
    lg.Info("i");
    lg.Warn("w");
    lg.Error("e");
    std::vector<std::string> got;
    for (const std::string& l : buf->Lines()) got.emplace_back(boost::json::parse(l).as_object().at("msg").as_string());
    EXPECT_EQ(got, c.want) << c.level;
  }
}

TEST(New, RedactsMessagesAttributesAndErrorsInBothFormats) {
  redact::AddSecret("logging-test-secret-42");
  // The secret sits in the inner error. Wrapping joins the texts as "outer: inner", so redaction
  // has to cover the whole chain, not just the outer message.
  const auto err = Error::Wrap("token request failed", Error::New("server said logging-test-secret-42 is bad"));
  for (const std::string format : {"json", "text"}) {
    SCOPED_TRACE(format);
    auto buf = std::make_shared<log::BufferWriter>();
    // The body attribute holds no registered secret. It is caught by the password= pattern, which
    // replaces the value "p" and leaves " next" in place.
    New(configWith(format, "info"), buf)
        .Error("Leaked logging-test-secret-42 here", log::Err(err), log::String("body", "password=p next"),
               log::Int("count", 3));
    const std::string out = buf->str();
    // Searching the raw output first catches a leak in any field, including one that the checks
    // below do not name.
    EXPECT_EQ(out.find("logging-test-secret-42"), std::string::npos) << out;
    if (format == "json") {
      // The whole buffer parses as one document because a single record was written; the newline
      // after it is plain whitespace to the parser.
      const auto obj = boost::json::parse(out).as_object();
      EXPECT_EQ(obj.at("msg"), "Leaked [REDACTED] here");
      EXPECT_EQ(obj.at("error"), "token request failed: server said [REDACTED] is bad");
      EXPECT_EQ(obj.at("body"), "password=[REDACTED] next");
      EXPECT_EQ(obj.at("count"), 3);
    } else {
      EXPECT_NE(out.find(R"( msg="Leaked [REDACTED] here" error="token request failed: server said [REDACTED] is bad")"
                         R"( body="password=[REDACTED] next" count=3)"),
                std::string::npos)
          << out;
    }
  }
}

// The handler skips the per-attribute redaction when the whole line holds nothing to redact;
// its lines must be those of redacting every attribute and then the line through a writer.
TEST(New, WritesWhatRedactingEachAttributeAndThenTheLineWould) {
  redact::AddSecret("quoted\"secret-7");  // escaped in every line that holds it
  redact::AddSecret("plain-secret-8");
  // In text the line reads path=/spans-9, so the secret appears only once key and value are
  // joined. In JSON a quote and a colon stand between them, so nothing matches there.
  redact::AddSecret("path=/spans-9");     // from the key into the value
  // Digits only, so that it equals the printed form of the integer attribute in one of the cases
  // below.
  redact::AddSecret("975318642");
  struct Case {
    std::string name;
    std::string msg;
    std::vector<log::Attr> attrs;
  };
  // The first two cases hold nothing to redact, and the second still needs quotes in text. The
  // others each give a reason to redact, or a kind of attribute that a shortcut could overlook.
  const std::vector<Case> cases = {
      {"clean", "request",
       {log::String("request_id", "4bf92f3577b34da6a3ce929d0e0e4736"), log::String("method", "GET"),
        log::String("path", "/small"), log::Int("status", 200), log::Double("duration_ms", 1.25)}},
      {"quoted but unescaped", "request", {log::String("path", "/a b=c")}},
      {"secret in a value", "request", {log::String("path", "/x/plain-secret-8/y")}},
      {"secret only in the escaped form", "request", {log::String("path", "/q/quoted\"secret-7")}},
      {"secret across key and value", "request", {log::String("path", "/spans-9")}},
      {"pattern in a value", "request", {log::String("path", "/p?password=hunter2")}},
      {"integer equal to a secret", "request", {log::Int("n", 975318642)}},
      {"structured value", "request", {log::Json("obj", boost::json::object{{"a", 1}})}},
      {"error value", "Failed", {log::Err(Error::New("upstream said plain-secret-8"))}},
      {"group", "request", {log::Group("g", log::String("k", "v"), log::String("s", "plain-secret-8"))}},
      {"secret in the message", "Saw plain-secret-8", {}},
  };
  // The two loggers stamp their records separately, so the time has to go before comparing. Text
  // is cut at the first blank, leaving " level=...". For {"time":"T","level":"INFO" the search
  // finds the quote after T, and adding one leaves ,"level":"INFO".
  auto lineTime = [](const std::string& l) {
    if (l.starts_with("time=")) return l.substr(l.find(' '));
    return l.substr(l.find("\",\"") + 1);
  };
  for (const std::string format : {"json", "text"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(format + ": " + c.name);
      auto got = std::make_shared<log::BufferWriter>();
      auto want = std::make_shared<log::BufferWriter>();
      const log::HandlerOptions o{.replace_attr = redact::ReplaceAttr};
      // The reference takes the long way: ReplaceAttr handles each attribute, then redact::Writer
      // goes over the finished line before it reaches want.
      auto reference = std::make_shared<redact::Writer>(want);
      const log::Logger ref(format == "json" ? log::NewJSONHandler(reference, o) : log::NewTextHandler(reference, o));
      New(configWith(format, "info"), got).LogAttrs(log::Level::kInfo, c.msg, c.attrs);
      ref.LogAttrs(log::Level::kInfo, c.msg, c.attrs);
      ASSERT_EQ(got->Lines().size(), 1u);
      ASSERT_EQ(want->Lines().size(), 1u);
      EXPECT_EQ(lineTime(got->Lines()[0]), lineTime(want->Lines()[0]));
      // Equality alone would also hold if both sides leaked. This substring is shared by the
      // quoted and the plain secret, so it must not survive in any case.
      EXPECT_EQ(got->str().find("secret-"), std::string::npos) << got->str();
    }
  }
}

// Each override has to call its base version. The base saves the logging state before a test can
// call Init, and on the way out it restores that state before the directory holding the log files
// is deleted.
class InitTest : public log::test::RestoreLogging {
 protected:
  void SetUp() override {
    RestoreLogging::SetUp();
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-logging-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    RestoreLogging::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  // Takes the place of standard output. GoogleTest builds a new fixture object for each test, so
  // the buffer starts empty.
  std::shared_ptr<log::BufferWriter> console_ = std::make_shared<log::BufferWriter>();
};

TEST_F(InitTest, MissingDirectoryWarnsOnTheConsoleAndKeepsLoggingThere) {
  const std::string path = dir_ + "/missing/corvane.log";
  Init(configWith("json", "info", path), console_);
  log::Default().Info("Server started");
  log::PrintLine("a plain line");

  const auto got = console_->Lines();
  // One warning from Init, one record from the default logger and one plain line. The plain line
  // comes out as a JSON record too, so it goes through the configured format.
  ASSERT_EQ(got.size(), 3u) << console_->str();
  const auto warning = boost::json::parse(got[0]).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : warning) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "logfile", "error"}));
  EXPECT_EQ(warning.at("level"), "WARN");
  EXPECT_EQ(warning.at("msg"), "Unable to open log file, logging to stdout");
  EXPECT_EQ(std::string_view(warning.at("logfile").as_string()), path);
  EXPECT_EQ(std::string_view(warning.at("error").as_string()), "open " + path + ": no such file or directory");
  EXPECT_EQ(boost::json::parse(got[1]).as_object().at("msg"), "Server started");
  EXPECT_EQ(boost::json::parse(got[2]).as_object().at("msg"), "a plain line");
  // Init reports the missing parent directory but must not create it.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
}

TEST_F(InitTest, WarningAndStartRecordFollowTheConfiguredLevel) {
  const std::string path = dir_ + "/missing/corvane.log";
  Init(configWith("text", "warn", path), console_);
  log::Default().Info("Server started");
  auto got = console_->Lines();
  ASSERT_EQ(got.size(), 1u) << console_->str();
  EXPECT_NE(got[0].find("level=WARN msg=\"Unable to open log file, logging to stdout\" logfile=" + path),
            std::string::npos);

  // Emptied so that the next count covers the second Init alone. At level "error" the warning
  // about the file is itself filtered out, leaving just the "Shown" record.
  console_->Clear();
  Init(configWith("text", "error", path), console_);
  log::Default().Warn("Also hidden");
  log::Default().Error("Shown");
  got = console_->Lines();
  ASSERT_EQ(got.size(), 1u) << console_->str();
  EXPECT_NE(got[0].find("msg=Shown"), std::string::npos);
}

TEST_F(InitTest, AppendsToAnExistingFileAndCreatesNewOnesOwnerOnly) {
  const std::string existing = dir_ + "/existing.log";
  { std::ofstream(existing) << "earlier record\n"; }
  Init(configWith("text", "info", existing), console_);
  log::Default().Info("Appended");
  log::PrintLine("plain");
  // The file is read while the logger is still installed, so records must already be in it without
  // a flush or close.
  const auto got = lines(slurp(existing));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "earlier record");
  EXPECT_TRUE(got[1].ends_with("level=INFO msg=Appended")) << got[1];
  EXPECT_TRUE(got[2].ends_with("level=INFO msg=plain")) << got[2];
  // Counts write calls rather than text, so even an empty write to the console would fail the
  // test.
  EXPECT_EQ(console_->writes(), 0u);

  const std::string fresh = dir_ + "/fresh.log";
  // With this mask a file requested as 0666 would come out as 0644, so finding 0600 below shows
  // that the mode was asked for at open. The mask belongs to the whole process and is put back
  // right after Init.
  const mode_t old = umask(022);
  Init(configWith("json", "info", fresh), console_);
  umask(old);
  log::Default().Info("First");
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(lines(slurp(fresh)).size(), 1u);
}

// The real Init writes to standard output: run it in a child whose descriptor 1 is a file.
TEST(InitStdout, WarningGoesToStandardOutput) {
  char tmpl[] = "/tmp/corvane-stdout-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string captured = tmpl;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child replaces its own descriptor 1 and default logger, so the parent's stay as they were.
  // It leaves through _exit, which skips the test framework's cleanup and does not flush stdio
  // buffers: the records must have reached the descriptor by then. Status 3 marks a failed dup2.
  if (pid == 0) {
    if (dup2(fd, STDOUT_FILENO) < 0) _exit(3);
    Init(configWith("text", "info", "/nonexistent-dir-for-corvane/x.log"));
    log::Default().Info("After the warning");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(fd);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal has to be
  // ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const auto got = lines(slurp(captured));
  // Removed before the content checks, so a failure there leaves no file behind.
  std::filesystem::remove(captured);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("level=WARN msg=\"Unable to open log file, logging to stdout\" "
                        "logfile=/nonexistent-dir-for-corvane/x.log "
                        "error=\"open /nonexistent-dir-for-corvane/x.log: no such file or directory\""),
            std::string::npos)
      << got[0];
  EXPECT_TRUE(got[1].ends_with("level=INFO msg=\"After the warning\"")) << got[1];
}

}  // namespace
}  // namespace corvane::logging
