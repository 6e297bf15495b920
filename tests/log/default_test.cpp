/*
 * Checks how the default logger and the plain line logger feed each other: the plain handler
 * writes through the line logger, while installing another handler sends plain lines into that
 * handler as records. Each test captures the line logger's output in a buffer, so a test can tell
 * which side a line reached and whether it arrived once.
 */
#include "internal/log/log.hpp"

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "log/restore_logging.hpp"

namespace corvane::log {
namespace {

// "2006/01/02 15:04:05 " at the start of a line.
bool stamped(std::string_view line) {
  // A 'd' stands for a digit and other characters for themselves. The shape is 20 characters long,
  // which is why the tests below cut the stamp off with substr(20).
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

class DefaultLogger : public test::RestoreLogging {
 protected:
  void SetUp() override {
    // The base class must save the current line output and stamp setting first; after the calls
    // below it would save the test's own values and restore those.
    RestoreLogging::SetUp();
    SetLineOutput(lines_);
    SetLineTimestamps(true);
  }
  std::shared_ptr<BufferWriter> lines_ = std::make_shared<BufferWriter>();
};

TEST_F(DefaultLogger, PlainHandlerWritesStampedLinesThroughTheLineLogger) {
  const Logger plain(NewPlainHandler());
  plain.Debug("Hidden below info");
  plain.Info("Server started", Int("port", 8080), String("mode", "single relay"));
  plain.Error("Shutdown failed", Err(Error::New("context deadline exceeded")));
  PrintLine("a plain line\n");

  const auto got = lines_->Lines();
  // Four calls give three lines, since the debug record is below the plain handler's minimum.
  ASSERT_EQ(got.size(), 3u) << lines_->str();
  for (const std::string& l : got) EXPECT_TRUE(stamped(l)) << l;
  EXPECT_EQ(got[0].substr(20), "INFO Server started port=8080 mode=\"single relay\"");
  EXPECT_EQ(got[1].substr(20), "ERROR Shutdown failed error=\"context deadline exceeded\"");
  // The newline passed to PrintLine ends the line and adds no blank one.
  EXPECT_EQ(got[2].substr(20), "a plain line");
  EXPECT_EQ(lines_->writes(), 3u);
}

TEST_F(DefaultLogger, InstallingRoutesLinesIntoTheNewLoggerAsInfoRecords) {
  auto out = std::make_shared<BufferWriter>();
  // No routing argument here, unlike the kKeep tests: this form redirects plain lines and switches
  // their stamps off, as each becomes a record with its own time field.
  SetDefault(Logger(NewJSONHandler(out)));
  EXPECT_FALSE(LineTimestamps());

  PrintLine("legacy message with password=x\n");
  Default().Warn("Structured", Int("n", 1));

  const auto got = out->Lines();
  ASSERT_EQ(got.size(), 2u) << out->str();
  const auto first = boost::json::parse(got[0]).as_object();
  EXPECT_EQ(first.at("level"), "INFO");
  EXPECT_EQ(first.at("msg"), "legacy message with password=x");
  // The three members are time, level and msg; "password=x" stays inside the message and is not
  // split off as an attribute.
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(boost::json::parse(got[1]).as_object().at("msg"), "Structured");
  EXPECT_EQ(lines_->writes(), 0u);
}

TEST_F(DefaultLogger, RoutedLinesObeyTheNewLoggersLevel) {
  auto out = std::make_shared<BufferWriter>();
  // A routed line counts as INFO, so a WARN minimum drops it before it reaches the writer.
  SetDefault(Logger(NewTextHandler(out, HandlerOptions{.level = Level::kWarn})));
  PrintLine("informational");
  EXPECT_EQ(out->writes(), 0u);
}

TEST_F(DefaultLogger, KeepLeavesTheLineLoggerAlone) {
  auto out = std::make_shared<BufferWriter>();
  SetDefault(Logger(NewTextHandler(out)), LineRouting::kKeep);
  PrintLine("still plain");
  EXPECT_EQ(out->writes(), 0u);
  ASSERT_EQ(lines_->Lines().size(), 1u);
  EXPECT_TRUE(LineTimestamps());
}

TEST_F(DefaultLogger, ReinstallingThePlainHandlerDoesNotLoopThroughTheLineLogger) {
  // The plain handler itself writes to the line logger. If lines were routed back to the default
  // logger here, one record would circle between the two; a single stamped line shows that it does
  // not.
  SetDefault(Logger(NewPlainHandler()));
  Default().Info("Once");
  const auto got = lines_->Lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(20), "INFO Once");
}

}  // namespace
}  // namespace corvane::log
