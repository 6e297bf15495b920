#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/corvane/cli.hpp"

#ifndef CORVANE_VERSION
#error "CORVANE_VERSION must be defined by the build"
#endif

namespace corvane::cmd {
namespace {
constexpr std::string_view version = CORVANE_VERSION;
}
}  // namespace corvane::cmd

int main(int argc, char** argv) {
  using namespace corvane::cmd;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = parseArgs(args, std::cerr);
  if (!opts) {
    std::cerr << fmt::format("{}\n\n{}\n", opts.error().message(), usageText) << std::flush;
    return 2;
  }
  if (opts->showHelp) {
    std::cout << usageText << '\n' << std::flush;
    return 0;
  }
  if (opts->showVersion) {
    std::cout << fmt::format("Corvane version {}\n", version) << std::flush;
    return 0;
  }
  return 1;
}
