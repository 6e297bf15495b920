// Records and the handlers that format them: text (key=value), JSON (one object per line) and
// the plain handler that writes through the process's line logger.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "internal/log/attr.hpp"
#include "internal/log/writer.hpp"
#include "internal/util/error.hpp"
#include "internal/util/format.hpp"

namespace corvane::log {

/// One log event. Borrowed: valid only during Handler::Handle.
struct Record {
  util::SysTime time;
  Level level = Level::kInfo;
  std::string_view message;
  /// Attributes of the logger (Logger::With), written before `attrs`.
  std::span<const Attr> context;
  /// Attributes of the call, in the order given.
  std::span<const Attr> attrs;
};

/// Formats and writes records.
///
/// Thread safety: Enabled and Handle are called from any thread at once.
class Handler {
 public:
  virtual ~Handler() = default;

  /// Whether a record of `level` would be written; callers check it before building a record.
  [[nodiscard]] virtual bool Enabled(Level level) const noexcept = 0;

  /// Formats `record` into one buffer and writes it with one Write call. A failed write is
  /// returned; the record is lost, nothing is retried.
  [[nodiscard]] virtual Result<void> Handle(const Record& record) = 0;
};

/// Rewrites one attribute before it is formatted. `groups` names the enclosing groups,
/// outermost first (empty at the top level). Returning an attribute with an empty key drops it.
/// Called for every attribute, including the built-in "time" (kTime), "level" (kLevel) and
/// "msg" (kString) attributes, and for the members of groups (not for the groups themselves).
/// Must be safe to call from several threads at once.
using ReplaceAttrFunc = std::function<Attr(std::span<const std::string_view> groups, Attr attr)>;

// Every member has a default initializer, so that designated initializers may name only some
// (g++ 12 warns about the members left out otherwise).
struct HandlerOptions {
  /// Records below this level are dropped.
  Level level = Level::kInfo;
  /// Optional.
  ReplaceAttrFunc replace_attr{};
  /// Optional: rewrites each formatted line before it is written. Returns true and fills `out`
  /// when it changed something; returns false, leaving `out` alone, when the line stays as it is.
  std::function<bool(std::string_view line, std::string& out)> rewrite_line{};
  /// Optional, used only with `replace_attr`: a quick test of a text that may hold only when
  /// `replace_attr` would leave every attribute whose rendering is a part of the text as it is,
  /// and `rewrite_line` (when set) the text itself. The handler then first formats a record
  /// without calling `replace_attr`; when no value had to be escaped and the test holds for the
  /// line, that line is written as it is, and the hooks are skipped.
  std::function<bool(std::string_view text)> untouched{};
};

/// `time=2026-12-15T04:06:53.120Z level=INFO msg="Server started" port=8080`: key=value pairs
/// separated by blanks, "time", "level" and "msg" first. A key or value is written as a
/// double-quoted text with escapes when it is empty or holds a blank, "=", a quotation mark, a
/// control or non-printable character or invalid UTF-8. Durations as "1.5s"; times in RFC 3339
/// with milliseconds in UTC. Group members as "group.key=value".
std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> out, HandlerOptions options = {});

/// `{"time":"...","level":"INFO","msg":"...","port":8080}`: one compact JSON object per line,
/// "time", "level" and "msg" first, then the attributes in order; durations as integer
/// nanoseconds, times as RFC 3339 texts with milliseconds, errors as their message, groups as
/// nested objects.
std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> out, HandlerOptions options = {});

/// The handler of the default logger before one is installed: `INFO msg key=value ...`, the
/// attributes quoted as by the text handler, written as one line through the plain line logger
/// (which puts its time stamp in front).
std::shared_ptr<Handler> NewPlainHandler(HandlerOptions options = {});

}  // namespace corvane::log
