// Turns the configuration's log settings into the process-wide structured logger.
//
// Every record passes through the redaction twice: attribute by attribute while it is formatted
// (redact::ReplaceAttr) and as a whole line when it is written (redact::Writer).
#pragma once

#include <memory>

#include "config/config.hpp"
#include "internal/log/log.hpp"

namespace corvane::logging {

/// The logger `cfg` asks for, writing to `destination`: JSON lines when `log_format` is "json",
/// key=value lines otherwise; records below `cfg.LoggerLevel()` dropped; attributes rewritten by
/// redact::ReplaceAttr; output through a redact::Writer. Opens nothing, changes no global state.
[[nodiscard]] log::Logger New(const config::Config& cfg, std::shared_ptr<log::Writer> destination);

/// Sets up logging once at start: the destination is the log file when `logfile` is set and can
/// be opened (created 0600, appended to, never reopened), standard output otherwise; the logger
/// from New becomes the process default, and the plain line logger is routed into it. When the
/// file cannot be opened, says so at warn level through the new logger and carries on.
void Init(const config::Config& cfg);

/// Init with `console` standing for standard output (for embedding programs and tests).
void Init(const config::Config& cfg, std::shared_ptr<log::Writer> console);

}  // namespace corvane::logging
