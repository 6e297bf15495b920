#include "logging/logging.hpp"

#include <optional>

#include "redact/redact.hpp"

namespace corvane::logging {

log::Logger New(const config::Config& cfg, std::shared_ptr<log::Writer> destination) {
  // Both scales share the numeric values, so a level converts as its number.
  // The handler redacts whole lines itself rather than through a redacting writer: a line that
  // holds nothing to redact, which is nearly every line, is then scanned once instead of once
  // per attribute and once more as a whole.
  const log::HandlerOptions options{
      .level = static_cast<log::Level>(static_cast<int>(cfg.LoggerLevel())),
      .replace_attr = redact::ReplaceAttr,
      .rewrite_line = [](std::string_view line, std::string& out) { return redact::Redact(line, out); },
      .untouched = [](std::string_view text) { return redact::Untouched(text); },
  };
  if (cfg.LogFormat == "json") return log::Logger(log::NewJSONHandler(std::move(destination), options));
  return log::Logger(log::NewTextHandler(std::move(destination), options));
}

void Init(const config::Config& cfg, std::shared_ptr<log::Writer> console) {
  std::shared_ptr<log::Writer> destination = std::move(console);
  std::optional<Error> openError;
  if (!cfg.LogFile.empty()) {
    auto file = log::FdWriter::OpenAppend(cfg.LogFile, 0600);
    if (file) {
      destination = *std::move(file);
    } else {
      openError = file.error();
    }
  }
  const log::Logger logger = New(cfg, std::move(destination));
  log::SetDefault(logger, log::LineRouting::kRoute);
  if (openError) {
    logger.Warn("Unable to open log file, logging to stdout", log::String("logfile", cfg.LogFile),
                log::Err(*openError));
  }
}

void Init(const config::Config& cfg) { Init(cfg, log::FdWriter::Stdout()); }

}  // namespace corvane::logging
