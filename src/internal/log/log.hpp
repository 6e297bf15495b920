// The structured logger: a message plus typed attributes at a level.
//
// Usage:
//
//   #include "internal/log/log.hpp"
//   // Inside namespace corvane, log:: names this package (at global scope it would clash with
//   // the C library's log()).
//
//   log::Logger lg = log::Default();             // the process-wide logger (a cheap copy)
//   lg.Info("Server started", log::Int("port", 8080), log::Duration("timeout", 5s));
//   lg.Warn("Login failed; retrying", log::Err(err), log::Time("next_attempt", when));
//
//   // A derived logger carries its attributes on every record it writes:
//   log::Logger rl = lg.With(log::String("request_id", id));
//   rl.Debug("Relaying request", log::String("method", method));
//
//   // Installing a logger (logging set-up does this once at start):
//   log::SetDefault(log::Logger(log::NewJSONHandler(log::FdWriter::Stdout())));
//
// Attribute texts passed as std::string_view or lvalue std::string are viewed, not copied: they
// must live until the call returns, which they do when passed inline. With() copies what it keeps.
// A record below the handler's level costs one virtual call; nothing is formatted.
//
// The plain line logger (PrintLine) is the process's unstructured logger: lines go to a
// replaceable writer, stamped "2006/01/02 15:04:05 ". Until a logger is installed with
// SetDefault, the default logger writes its records as plain lines through it; installing one
// routes the line logger into the new logger, each line becoming one INFO record.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/log/attr.hpp"
#include "internal/log/handler.hpp"
#include "internal/log/writer.hpp"

namespace corvane::log {

/// A handler plus the attributes every record of this logger carries. Copies share both;
/// all operations are safe from any thread.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler);

  [[nodiscard]] bool Enabled(Level level) const noexcept { return handler_->Enabled(level); }

  template <class... A>
  void Debug(std::string_view msg, A&&... attrs) const {
    Log(Level::kDebug, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
  void Info(std::string_view msg, A&&... attrs) const {
    Log(Level::kInfo, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
  void Warn(std::string_view msg, A&&... attrs) const {
    Log(Level::kWarn, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
  void Error(std::string_view msg, A&&... attrs) const {
    Log(Level::kError, msg, std::forward<A>(attrs)...);
  }

  template <class... A>
  void Log(Level level, std::string_view msg, A&&... attrs) const {
    static_assert((std::is_convertible_v<A, Attr> && ...), "log attributes must be log::Attr");
    if (!handler_->Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      emit(level, msg, {});
    } else {
      const Attr list[] = {Attr(std::forward<A>(attrs))...};
      emit(level, msg, std::span<const Attr>(list));
    }
  }

  /// Logs with attributes already in a list.
  void LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const {
    if (handler_->Enabled(level)) emit(level, msg, attrs);
  }

  /// A logger whose records carry `attrs` (copied) after this logger's own.
  [[nodiscard]] Logger With(std::span<const Attr> attrs) const;
  template <class... A>
  [[nodiscard]] Logger With(A&&... attrs) const {
    static_assert((std::is_convertible_v<A, Attr> && ...), "log attributes must be log::Attr");
    if constexpr (sizeof...(A) == 0) {
      return *this;
    } else {
      const Attr list[] = {Attr(std::forward<A>(attrs))...};
      return With(std::span<const Attr>(list));
    }
  }

  const std::shared_ptr<Handler>& handler() const noexcept { return handler_; }
  std::span<const Attr> context() const noexcept;

 private:
  void emit(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const std::vector<Attr>> context_;
};

/// The process-wide logger: the plain handler until SetDefault installs another.
[[nodiscard]] Logger Default();

enum class LineRouting {
  /// The plain line logger's lines become INFO records of the new default's handler.
  kRoute,
  /// The plain line logger is left as it is.
  kKeep,
};

/// Installs `logger` as the process-wide default; safe while other threads log (they finish
/// with the logger they had). Installing a logger over the plain handler never routes, since
/// that handler writes through the line logger itself.
void SetDefault(Logger logger, LineRouting routing = LineRouting::kRoute);

/// Writes `line` through the plain line logger: the time stamp when enabled, the line, and a
/// line feed when it does not end in one, in one Write call. Write errors are dropped.
void PrintLine(std::string_view line);

/// The plain line logger's output (standard error at start).
void SetLineOutput(std::shared_ptr<Writer> out);
[[nodiscard]] std::shared_ptr<Writer> LineOutput();

/// Whether the plain line logger stamps each line with the local date and time (on at start;
/// routing into a structured logger turns it off, since records carry their own time).
void SetLineTimestamps(bool on);
[[nodiscard]] bool LineTimestamps();

}  // namespace corvane::log
