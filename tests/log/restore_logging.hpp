// A fixture that puts the process-wide logging state back after each test, for tests that
// install default loggers or redirect the plain line logger.
#pragma once

#include <gtest/gtest.h>

#include "internal/log/log.hpp"

namespace corvane::log::test {

class RestoreLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::make_unique<Logger>(Default());
    savedOut_ = LineOutput();
    savedStamps_ = LineTimestamps();
  }
  void TearDown() override {
    SetDefault(*saved_, LineRouting::kKeep);
    SetLineOutput(savedOut_);
    SetLineTimestamps(savedStamps_);
  }

 private:
  std::unique_ptr<Logger> saved_;
  std::shared_ptr<Writer> savedOut_;
  bool savedStamps_ = true;
};

}  // namespace corvane::log::test
