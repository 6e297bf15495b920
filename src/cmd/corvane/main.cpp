// The corvane executable: command line, configuration check, start-up.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/corvane/cli.hpp"
#include "cmd/corvane/fatal.hpp"
#include "config/config.hpp"
#include "internal/log/log.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "logging/logging.hpp"
#include "redact/redact.hpp"
#include "relay/cafile.hpp"
#include "relay/server.hpp"
#include "relay/signals.hpp"

#ifndef CORVANE_VERSION
#error "CORVANE_VERSION must be defined by the build"
#endif

namespace corvane::cmd {
namespace {

constexpr std::string_view version = CORVANE_VERSION;

constexpr std::string_view placeholderNote =
    "Secret placeholders were not resolved; they are checked when the relay starts.";

Error fromException(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::bad_alloc&) {
    return Error::New("not enough memory");
  } catch (const std::exception& e) {
    return Error::New(e.what());
  } catch (...) {
    return Error::New("unknown failure");
  }
}

// Calls into other packages report failures as values; this keeps a stray exception (memory
// exhaustion on a huge file, say) on the same road instead of ending the process abruptly.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return Fail(fromException(std::current_exception()));
  }
}

// Every configuration the process builds from the file must carry the command-line overrides.
// The first ${alias:name} placeholder anywhere in the file ("${", a name with a colon, "}"), or
// nothing.
std::string_view firstSecretPlaceholder(std::string_view data) {
  for (size_t at = data.find("${"); at != std::string_view::npos; at = data.find("${", at + 2)) {
    size_t close = data.find('}', at + 2);
    if (close == std::string_view::npos) return {};
    if (data.substr(at + 2, close - at - 2).find(':') != std::string_view::npos) return data.substr(at, close + 1 - at);
  }
  return {};
}

config::ApplyOverrides overridesOf(const cliOptions& options) {
  return [&options](config::Config& cfg) { options.apply(cfg); };
}

}  // namespace

[[noreturn]] void logFatal(std::string_view message, const Error& err) {
  log::Default().Error(message, log::Err(err));
  std::cout.flush();
  std::exit(1);
}

int checkConfig(const cliOptions& options, std::ostream& out, std::ostream& errOut) {
  const std::string& path = options.configFile;
  auto problem = [&](const Error& err) {
    errOut << fmt::format("{}: {}\n", path, err.message()) << std::flush;
    return 1;
  };
  Result<std::string> data = guarded([&] { return config::ReadFile(path); });
  if (!data) return problem(data.error());
  Result<config::Config> cfg = guarded([&] { return config::Parse(*data, overridesOf(options)); });
  if (!cfg) return problem(cfg.error());

  // Values may still be unresolved placeholders; the user is told what was not checked.
  const bool placeholders =
      !cfg->SecretsManagers.empty() || data->find("${env:") != std::string::npos;

  // The outbound CA file is read as the relay would read it at start-up.
  if (!cfg->CAFile.empty()) {
    Result<std::size_t> ca = guarded([&] { return relay::loadCAFile(cfg->CAFile); });
    if (!ca) return problem(ca.error());
  }

  Result<std::vector<std::string>> warnings =
      guarded([&]() -> Result<std::vector<std::string>> { return config::Warnings(*cfg); });
  if (!warnings) return problem(warnings.error());
  for (const std::string& w : *warnings) errOut << fmt::format("{}: warning: {}\n", path, w);
  errOut << std::flush;
  out << fmt::format("{}: configuration is valid\n", path);
  if (placeholders) out << placeholderNote << '\n';
  out << std::flush;
  return 0;
}

namespace {

int run(int argc, char** argv) {
  // From here on nothing reaches standard error through the line logger unredacted.
  log::SetLineOutput(std::make_shared<redact::Writer>(log::FdWriter::Stderr()));

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Result<cliOptions> parsed = parseArgs(args, std::cerr);
  if (!parsed) {
    std::cerr << fmt::format("{}\n\n{}\n", parsed.error().message(), usageText) << std::flush;
    return 2;
  }
  // The overrides outlive every configuration built from the file, so they live here.
  const cliOptions& options = *parsed;
  if (options.showHelp) {
    std::cout << usageText << '\n' << std::flush;
    return 0;
  }
  if (options.showVersion) {
    std::cout << fmt::format("Corvane version {}\n", version) << std::flush;
    return 0;
  }
  if (options.checkConfig) return checkConfig(options, std::cout, std::cerr);

  Result<std::string> data = guarded([&] { return config::ReadFile(options.configFile); });
  if (!data) logFatal("Failed to load config", data.error());
  Result<config::Config> cfg = guarded([&] { return config::Parse(*data, overridesOf(options)); });
  if (!cfg) logFatal("Failed to load config", cfg.error());

  logging::Init(*cfg);
  log::Default().Info("Starting Corvane", log::String("version", version),
                      log::String("log_level", cfg->LogLevel));
  for (const std::string& w : config::Warnings(*cfg)) log::Default().Warn(w);

  // Secret placeholders are resolved by resolvers this build does not have; relaying their
  // literal text as a token or credential would be worse than refusing to start.
  // The error names what to take out: a placeholder names a reference, never a secret.
  if (const std::string_view placeholder = firstSecretPlaceholder(*data); !placeholder.empty()) {
    logFatal("Failed to start",
             Error::New(fmt::format("failed to prepare the configuration: secret placeholders cannot be resolved by "
                                    "this build (the first is {})",
                                    placeholder)));
  }
  if (!cfg->SecretsManagers.empty()) {
    logFatal("Failed to start",
             Error::New("failed to prepare the configuration: secrets_managers cannot be used by this build"));
  }

  // Made now, so that a process that cannot create the thread fails here rather than on the
  // first request that needs a deadline.
  if (Result<void> timer = util::StartDeadlineThread(); !timer) logFatal("Failed to start", timer.error());

  relay::Options opts;
  opts.Version = version;
  // A rebuild decodes the bytes read at start again; the file on disk is not read again.
  opts.Rebuild = [bytes = *data, apply = overridesOf(options)](const util::Context&) {
    return config::Parse(bytes, apply);
  };
  Result<std::unique_ptr<relay::Server>> server = relay::Server::New(std::move(*cfg), std::move(opts));
  if (!server) logFatal("Failed to start", server.error());

  relay::SignalCapture stop;
  // Registered before the server's own callbacks, so it runs before them.
  util::Context::Registration stopping =
      stop.Context().OnDone([](const Error&) { SetActivity(Activity::Stopping); });
  SetActivity(Activity::Serving);
  Result<void> ran = (*server)->Run(stop.Context());
  stop.Release();
  if (!ran) logFatal("Relay stopped", ran.error());
  return 0;
}

}  // namespace
}  // namespace corvane::cmd

int main(int argc, char** argv) {
  corvane::cmd::PrepareProcess();
  try {
    return corvane::cmd::run(argc, argv);
  } catch (...) {
    corvane::cmd::ExitOnException();
  }
}
