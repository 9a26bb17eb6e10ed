// The fixture the stand-in tests share: a fresh environment per test, skipped where it cannot run.
#pragma once

#include <gtest/gtest.h>

#include "test/standins/env.h"

namespace tovik::standins {

class StandinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = UnavailableReason()) GTEST_SKIP() << *why;
    auto created = Environment::Create();
    ASSERT_TRUE(created) << created.error().Text();
    env_ = std::move(*created);
  }

  // Runs a command inside and fails the test when it could not be started.
  base::ProcessResult Run(std::vector<std::string> argv, std::string input = "") {
    auto result = env_->Run({.argv = std::move(argv), .input = std::move(input)});
    EXPECT_TRUE(result) << result.error().Text();
    return result.value_or(base::ProcessResult{});
  }

  std::vector<CallRecord> Calls() {
    auto calls = env_->Calls();
    EXPECT_TRUE(calls) << calls.error().Text();
    return calls.value_or(std::vector<CallRecord>{});
  }

  std::unique_ptr<Environment> env_;
};

}  // namespace tovik::standins
