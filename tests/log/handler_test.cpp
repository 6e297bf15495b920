/*
 * Pins down the exact bytes that the text and JSON handlers write, and the rules the logger
 * applies before a handler sees a record. The handler tests mostly build a record with a fixed
 * time and hand it straight to a handler, so whole lines can be compared. The logger tests go
 * through Logger, where the time is the current one, so they search for fragments, parse the line
 * or drop the time attribute. Writers that count or fail stand in for a real destination.
 */
#include "internal/log/log.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace corvane::log {
namespace {

using namespace std::chrono_literals;

// 2026-12-15T04:06:53.120Z
const util::SysTime kWhen = util::SysTime(std::chrono::sys_days(std::chrono::year{2026} / 12 / 15).time_since_epoch() +
                                          4h + 6min + 53s + 120ms + 999us);

// Passes the record directly to the handler, without a Logger in between. The handler must write
// into the same buf; clearing it first lets one buffer serve several handlers in a test.
std::string handle(const std::shared_ptr<Handler>& h, const std::shared_ptr<BufferWriter>& buf,
                   std::span<const Attr> attrs, Level level = Level::kInfo, std::string_view msg = "m") {
  buf->Clear();
  const Record r{kWhen, level, msg, {}, attrs};
  EXPECT_TRUE(h->Handle(r).has_value());
  return buf->str();
}

std::string textOf(const Attr& a) {
  auto buf = std::make_shared<BufferWriter>();
  return handle(NewTextHandler(buf), buf, std::span(&a, 1));
}

std::string jsonOf(const Attr& a) {
  auto buf = std::make_shared<BufferWriter>();
  return handle(NewJSONHandler(buf), buf, std::span(&a, 1));
}

// Ends with a space, and the JSON head with a comma, so a test appends its attribute and the line
// ending. The fixed time is 53.120999 seconds, so ".120" also shows that fractions are cut, not
// rounded up to ".121".
constexpr std::string_view kTextHead = "time=2026-12-15T04:06:53.120Z level=INFO msg=m ";
constexpr std::string_view kJSONHead = R"({"time":"2026-12-15T04:06:53.120Z","level":"INFO","msg":"m",)";

TEST(TextHandler, QuotesValuesOnlyWhenNeeded) {
  struct Case {
    std::string value;
    std::string want;
  };
  // Quotes are forced by an empty value, a blank, '=', '"', a control character or invalid UTF-8.
  // A lone backslash, an accented letter and '?' stay bare, so the URL is quoted for its '=' and
  // "/v1/items?" is not.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"line\nfeed", R"("line\nfeed")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"del\x7f", R"("del\x7f")"},
      {"back\\slash", "back\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", R"("bad\xff")"},
      // A non-ASCII blank: quoted, its escaping is the quoting function's business.
      {"no\xc2\xa0" "break", util::Quote("no\xc2\xa0" "break")},
      {"https://x.example/p?q=1", R"("https://x.example/p?q=1")"},
      {"/v1/items?", "/v1/items?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textOf(String("k", c.value)), std::string(kTextHead) + "k=" + c.want + "\n") << c.value;
  }
}

// A bare key with a space or '=' would make it unclear where the key stops and the value starts.
TEST(TextHandler, QuotesKeysLikeValues) {
  EXPECT_EQ(textOf(Int("two words", 1)), std::string(kTextHead) + "\"two words\"=1\n");
  EXPECT_EQ(textOf(Int("a=b", 1)), std::string(kTextHead) + "\"a=b\"=1\n");
}

TEST(Handlers, WriteEachKindOfValue) {
  struct Case {
    std::string name;
    Attr attr;
    std::string text;
    std::string json;
  };
  // The two formats differ on purpose in some rows: a duration is readable in text but a count of
  // nanoseconds in JSON (1500ms gives 1500000000), and NaN and infinity become null because JSON
  // has no such numbers. Groups turn into dotted keys in text and nested objects in JSON, while a
  // group without a name puts its members at the outer level in both.
  const std::vector<Case> cases = {
      {"int64", Int64("n", -42), "n=-42", R"("n":-42)"},
      {"uint64", Uint64("n", 18446744073709551615ULL), "n=18446744073709551615", R"("n":18446744073709551615)"},
      {"double", Double("x", 1.5), "x=1.5", R"("x":1.5)"},
      {"large double", Double("x", 1e21), "x=1e+21", R"("x":1e+21)"},
      {"nan", Double("x", std::nan("")), "x=NaN", R"("x":null)"},
      {"infinity", Double("x", -std::numeric_limits<double>::infinity()), "x=-Inf", R"("x":null)"},
      {"bool", Bool("ok", false), "ok=false", R"("ok":false)"},
      {"duration", Duration("took", 1500ms), "took=1.5s", R"("took":1500000000)"},
      {"sub-second duration", Duration("took", 250us), "took=250µs", R"("took":250000)"},
      {"time", Time("at", kWhen), "at=2026-12-15T04:06:53.120Z", R"("at":"2026-12-15T04:06:53.120Z")"},
      // Each line also stamps kWhen: the seconds below alternate with its second.
      {"time, same second", Time("at", kWhen + 5ms), "at=2026-12-15T04:06:53.125Z", R"("at":"2026-12-15T04:06:53.125Z")"},
      {"time, next second", Time("at", kWhen + 880ms), "at=2026-12-15T04:06:54.000Z", R"("at":"2026-12-15T04:06:54.000Z")"},
      {"time, a day before", Time("at", kWhen - 24h), "at=2026-12-14T04:06:53.120Z", R"("at":"2026-12-14T04:06:53.120Z")"},
      {"error", Err(corvane::Error::Wrap("failed to load", corvane::Error::New("open x: denied"))),
       R"(error="failed to load: open x: denied")", R"("error":"failed to load: open x: denied")"},
      {"json object", Json("body", boost::json::parse(R"({"b":[1,"x"],"a":null})")),
       R"(body="{\"a\":null,\"b\":[1,\"x\"]}")", R"("body":{"a":null,"b":[1,"x"]})"},
      {"json text", Json("s", "a <b>"), R"(s="a <b>")", R"("s":"a \u003cb\u003e")"},
      {"group", Group("req", String("method", "GET"), Int("size", 3)), "req.method=GET req.size=3",
       R"("req":{"method":"GET","size":3})"},
      {"nested group", Group("a", Group("b", Bool("c", true)), Int("d", 1)), "a.b.c=true a.d=1",
       R"("a":{"b":{"c":true},"d":1})"},
      {"unnamed group", Group("", Int("x", 1), Int("y", 2)), "x=1 y=2", R"("x":1,"y":2)"},
      {"escaped json key and value", String("k\"", "v\n"), R"("k\""="v\n")", R"("k\"":"v\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs through both handlers, and the comparison covers the whole line, so a stray
    // space, comma or missing newline fails too.
    EXPECT_EQ(textOf(c.attr), std::string(kTextHead) + c.text + "\n");
    const std::string json = jsonOf(c.attr);
    EXPECT_EQ(json, std::string(kJSONHead) + c.json + "}\n");
    if (!json.empty() && c.name != "nan" && c.name != "infinity") {
      EXPECT_NO_THROW(boost::json::parse(json)) << json;
    }
  }
}

TEST(Handlers, DropEmptyGroupsAndKeylessAttributes) {
  auto buf = std::make_shared<BufferWriter>();
  // The first two must vanish without leaving a separator behind. A keyless plain value is
  // dropped, whereas a keyless group with members is written inline.
  const Attr attrs[] = {Group("empty"), String("", "lost"), Int("kept", 1)};
  EXPECT_EQ(handle(NewTextHandler(buf), buf, attrs), std::string(kTextHead) + "kept=1\n");
  EXPECT_EQ(handle(NewJSONHandler(buf), buf, attrs), std::string(kJSONHead) + R"("kept":1})" "\n");
}

TEST(Handlers, WriteBuiltinsFirstThenAttributesInOrder) {
  auto buf = std::make_shared<BufferWriter>();
  // The key z appears twice and both values must stay, in call order. The JSON is compared as text
  // because a parsed object would keep just one z.
  const Attr attrs[] = {Int("z", 1), String("a", "x"), Int("z", 2)};
  EXPECT_EQ(handle(NewTextHandler(buf), buf, attrs, Level::kWarn, "Login failed; retrying"),
            "time=2026-12-15T04:06:53.120Z level=WARN msg=\"Login failed; retrying\" z=1 a=x z=2\n");
  EXPECT_EQ(handle(NewJSONHandler(buf), buf, attrs, Level::kError, "Login failed; retrying"),
            R"({"time":"2026-12-15T04:06:53.120Z","level":"ERROR","msg":"Login failed; retrying","z":1,"a":"x","z":2})"
            "\n");
}

TEST(Levels, NamesAndOffsets) {
  // A level takes the nearest name at or below it plus the distance: -1 is DEBUG (-4) plus 3, and
  // 7 is WARN (4) plus 3. Below DEBUG the offset turns negative, so -6 is DEBUG-2.
  const std::vector<std::pair<int, std::string>> cases = {
      {-4, "DEBUG"}, {-6, "DEBUG-2"}, {-1, "DEBUG+3"}, {0, "INFO"}, {2, "INFO+2"},
      {4, "WARN"},   {7, "WARN+3"},   {8, "ERROR"},    {12, "ERROR+4"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(LevelName(static_cast<Level>(level)), name) << level;
}

// Counts how often it is rendered, to prove disabled records are never formatted.
class CountingValue final : public AnyValue {
 public:
  void AppendText(std::string& out) const override {
    ++renders;
    out += "rendered";
  }
  // Mutable because AppendText is const and still has to count.
  mutable std::atomic<int> renders{0};
};

TEST(Logger, DropsRecordsBelowTheMinimumBeforeFormatting) {
  auto buf = std::make_shared<BufferWriter>();
  const Logger lg(NewTextHandler(buf, HandlerOptions{.level = Level::kWarn}));
  auto counted = std::make_shared<CountingValue>();

  lg.Debug("debug", Any("v", counted));
  lg.Info("info", Any("v", counted));
  // No rendering at all for the two calls above: the level check comes before any value is turned
  // into text, so a disabled record does not pay for formatting.
  EXPECT_EQ(counted->renders, 0);
  EXPECT_EQ(buf->writes(), 0u);
  EXPECT_FALSE(lg.Enabled(Level::kInfo));
  EXPECT_TRUE(lg.Enabled(Level::kWarn));

  lg.Warn("warn", Any("v", counted));
  lg.Error("error");
  // Level 5 has no name of its own but lies above the minimum of 4, so it passes and is written as
  // WARN+1.
  lg.Log(static_cast<Level>(5), "between");
  ASSERT_EQ(buf->Lines().size(), 3u);
  EXPECT_NE(buf->Lines()[0].find("level=WARN msg=warn v=rendered"), std::string::npos);
  EXPECT_NE(buf->Lines()[1].find("level=ERROR msg=error"), std::string::npos);
  EXPECT_NE(buf->Lines()[2].find("level=WARN+1 msg=between"), std::string::npos);
  // Of the three records written, one carries the counted value, and it is rendered exactly once.
  EXPECT_EQ(counted->renders, 1);
}

TEST(Logger, WritesEachRecordWithOneWrite) {
  auto buf = std::make_shared<BufferWriter>();
  const Logger lg(NewJSONHandler(buf));
  for (int i = 0; i < 5; ++i) lg.Info("Relayed", Int("i", i), String("path", "/a b"), Duration("took", 2ms));
  // One write per record matters when a destination is shared: a record split over several writes
  // could have another one land in the middle.
  EXPECT_EQ(buf->writes(), 5u);
  for (const std::string& line : buf->Lines()) {
    const auto obj = boost::json::parse(line).as_object();
    EXPECT_EQ(obj.at("path"), "/a b");
  }
}

TEST(Logger, WithCarriesOwnedCopiesOfItsAttributes) {
  auto buf = std::make_shared<BufferWriter>();
  // Returning an empty Attr removes the time, the one part that changes from run to run, so the
  // full output can be compared below.
  const Logger base(NewTextHandler(buf, HandlerOptions{.replace_attr = [](auto, Attr a) {
                                           return a.key.view() == "time" ? Attr{} : a;
                                         }}));
  std::string id = "4bf92f3577b34da6a3ce929d0e0e4736";
  std::string key = "request_id";
  const Logger req = base.With(String(key, id));
  // The logger must not depend on the caller's strings once With has returned.
  id.assign(id.size(), 'x');
  // Same length as "request_id", so the characters are overwritten in place, as they are for id
  // above. A logger still pointing at the caller's strings would print the new text.
  key.assign("clobbered!");
  // Derived after the caller's strings changed, so it must take request_id from req's own copy.
  // Attributes from With come before those of the call, and base stays without either.
  const Logger deeper = req.With(Int("attempt", 2));

  req.Info("Relaying", String("method", "GET"));
  deeper.Warn("Retrying");
  base.Info("Plain");
  EXPECT_EQ(buf->str(),
            "level=INFO msg=Relaying request_id=4bf92f3577b34da6a3ce929d0e0e4736 method=GET\n"
            "level=WARN msg=Retrying request_id=4bf92f3577b34da6a3ce929d0e0e4736 attempt=2\n"
            "level=INFO msg=Plain\n");
}

TEST(ReplaceAttr, SeesBuiltinsAndGroupMembersAndCanRewriteOrDrop) {
  struct Call {
    std::vector<std::string> groups;
    std::string key;
    Kind kind;
  };
  std::vector<Call> calls;
  HandlerOptions opts;
  // Records each call before changing anything. The groups and key arrive as views, so they are
  // copied into strings that are still valid when the checks run after the handler has returned.
  opts.replace_attr = [&](std::span<const std::string_view> groups, Attr a) {
    calls.push_back({std::vector<std::string>(groups.begin(), groups.end()), std::string(a.key.view()),
                     a.value.kind()});
    if (a.key.view() == "time") return Attr{};
    // Changes key and value together: the level comes out as severity=INFO!, which shows that the
    // built-in fields can be renamed as well as rewritten.
    if (a.key.view() == "level") return Attr{"severity", Value::String(std::string(a.value.ToText()) + "!")};
    if (a.key.view() == "secret") return Attr{a.key, Value::String("***")};
    return a;
  };
  const Attr attrs[] = {String("secret", "hunter2"), Group("g", Int("n", 1), String("secret", "x"))};
  for (bool json : {false, true}) {
    // The callback holds calls by reference and serves both handlers, so the text run's entries
    // must go before the JSON run is counted.
    calls.clear();
    auto buf = std::make_shared<BufferWriter>();
    auto h = json ? NewJSONHandler(buf, opts) : NewTextHandler(buf, opts);
    const std::string out = handle(h, buf, attrs);
    if (json) {
      EXPECT_EQ(out, R"({"severity":"INFO!","msg":"m","secret":"***","g":{"n":1,"secret":"***"}})" "\n");
    } else {
      EXPECT_EQ(out, "severity=INFO! msg=m secret=*** g.n=1 g.secret=***\n");
    }
    // Six calls: time, level, msg, the outer secret, then n and secret inside g. The group gets no
    // call of its own; its name reaches the callback as the path of its members.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].key, "time");
    EXPECT_EQ(calls[0].kind, Kind::kTime);
    EXPECT_EQ(calls[1].key, "level");
    EXPECT_EQ(calls[1].kind, Kind::kLevel);
    EXPECT_EQ(calls[2].key, "msg");
    EXPECT_EQ(calls[2].kind, Kind::kString);
    EXPECT_TRUE(calls[3].groups.empty());
    EXPECT_EQ(calls[4].groups, std::vector<std::string>{"g"});
    EXPECT_EQ(calls[4].key, "n");
    EXPECT_EQ(calls[5].groups, std::vector<std::string>{"g"});
  }
}

class FailingWriter final : public Writer {
 public:
  // Fails on every call, so the tests can follow the error from the writer to the caller.
  Result<std::size_t> Write(std::string_view) override { return Failf("write /dev/full: no space left on device"); }
};

TEST(Handlers, ReturnTheWriteErrorAndTheLoggerCarriesOn) {
  for (auto h : {NewTextHandler(std::make_shared<FailingWriter>()), NewJSONHandler(std::make_shared<FailingWriter>())}) {
    const Record r{kWhen, Level::kInfo, "m", {}, {}};
    auto res = h->Handle(r);
    ASSERT_FALSE(res.has_value());
    // The handler hands the writer's message on unchanged, with no prefix of its own.
    EXPECT_EQ(res.error().message(), "write /dev/full: no space left on device");
    // Logger's Error gives the caller no result to check, so a failed write costs the record and
    // the program goes on.
    Logger(h).Error("dropped");  // must not throw or crash
  }
}

}  // namespace
}  // namespace corvane::log
