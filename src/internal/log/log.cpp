#include "internal/log/log.hpp"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "internal/log/detail.hpp"
#include "internal/log/scratch.hpp"

namespace corvane::log {
namespace {

// Process-wide state is created on first use and never destroyed, so that threads still logging
// while the process exits find it intact.
struct LineLogger {
  std::mutex mu;
  std::shared_ptr<Writer> out = FdWriter::Stderr();
  bool stamps = true;
};

LineLogger& lineLogger() {
  static auto* l = new LineLogger;
  return *l;
}

// A mutex rather than std::atomic<std::shared_ptr>: the critical sections are a pointer copy,
// and the thread sanitizer cannot see through the library's lock-bit implementation.
struct DefaultLogger {
  std::mutex mu;
  Logger logger{NewPlainHandler()};
  /// Counts the changes of `logger`; read without the lock.
  std::atomic<std::uint64_t> generation{1};
};

DefaultLogger& defaultLogger() {
  static auto* d = new DefaultLogger;
  return *d;
}

// What the line logger writes into once routed: each line one INFO record.
class HandlerWriter final : public Writer {
 public:
  explicit HandlerWriter(std::shared_ptr<Handler> h) : h_(std::move(h)) {}

  Result<std::size_t> Write(std::string_view bytes) override {
    if (!h_->Enabled(Level::kInfo)) return bytes.size();
    std::string_view msg = bytes;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    const Record r{std::chrono::system_clock::now(), Level::kInfo, msg, {}, {}};
    auto handled = h_->Handle(r);
    if (!handled) return Fail(handled.error());
    return bytes.size();
  }

 private:
  std::shared_ptr<Handler> h_;
};

}  // namespace

Logger::Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

std::span<const Attr> Logger::context() const noexcept {
  if (!context_) return {};
  return *context_;
}

Logger Logger::With(std::span<const Attr> attrs) const {
  if (attrs.empty()) return *this;
  auto merged = std::make_shared<std::vector<Attr>>();
  merged->reserve(context().size() + attrs.size());
  merged->assign(context().begin(), context().end());
  for (const Attr& a : attrs) merged->push_back(a.Owned());
  Logger l = *this;
  l.context_ = std::move(merged);
  return l;
}

void Logger::emit(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  const Record r{std::chrono::system_clock::now(), level, msg, context(), attrs};
  // A record that cannot be written is lost; logging never fails its caller.
  (void)handler_->Handle(r);
}

Logger Default() {
  DefaultLogger& d = defaultLogger();
  // Asked for on every request: each thread keeps a copy until the logger changes, and takes
  // the lock only then. A copy holds the old handler only until its thread asks again.
  thread_local Logger cached{nullptr};
  thread_local std::uint64_t seen = 0;
  if (d.generation.load(std::memory_order_acquire) != seen) {
    std::lock_guard lock(d.mu);
    cached = d.logger;
    seen = d.generation.load(std::memory_order_relaxed);
  }
  return cached;
}

void SetDefault(Logger logger, LineRouting routing) {
  if (routing == LineRouting::kRoute && !detail::IsPlainHandler(logger.handler().get())) {
    LineLogger& l = lineLogger();
    std::lock_guard lock(l.mu);
    l.out = std::make_shared<HandlerWriter>(logger.handler());
    l.stamps = false;
  }
  DefaultLogger& d = defaultLogger();
  // The old logger is released outside the lock: its handler may be the last owner of a file.
  std::lock_guard lock(d.mu);
  std::swap(d.logger, logger);
  d.generation.fetch_add(1, std::memory_order_release);
}

void PrintLine(std::string_view line) {
  LineLogger& l = lineLogger();
  Scratch s;
  std::string& buf = s.str();
  std::lock_guard lock(l.mu);
  if (l.stamps) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    fmt::format_to(std::back_inserter(buf), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  buf += line;
  if (line.empty() || line.back() != '\n') buf.push_back('\n');
  (void)l.out->Write(buf);
}

void SetLineOutput(std::shared_ptr<Writer> out) {
  LineLogger& l = lineLogger();
  std::lock_guard lock(l.mu);
  l.out = std::move(out);
}

std::shared_ptr<Writer> LineOutput() {
  LineLogger& l = lineLogger();
  std::lock_guard lock(l.mu);
  return l.out;
}

void SetLineTimestamps(bool on) {
  LineLogger& l = lineLogger();
  std::lock_guard lock(l.mu);
  l.stamps = on;
}

bool LineTimestamps() {
  LineLogger& l = lineLogger();
  std::lock_guard lock(l.mu);
  return l.stamps;
}

}  // namespace corvane::log
