// The fixture the stand-in tests share: a fresh environment per test, skipped where it cannot run.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

  // The tools' state, empty (and the test failed) when it cannot be read.
  State ToolState() {
    auto state = env_->ReadState();
    EXPECT_TRUE(state) << state.error().Text();
    return state.value_or(State{});
  }

  std::vector<CallRecord> Calls() {
    auto calls = env_->Calls();
    EXPECT_TRUE(calls) << calls.error().Text();
    return calls.value_or(std::vector<CallRecord>{});
  }

  // A one-byte UDP send from inside the namespace: 0, or the errno it failed with.
  int SendUdp(const std::string& address) {
    return env_->InNamespace([&] {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      inet_pton(AF_INET, address.c_str(), &to.sin_addr);
      int sent =
          static_cast<int>(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
      int result = sent < 0 ? errno : 0;
      close(fd);
      return result;
    });
  }

  std::unique_ptr<Environment> env_;
};

}  // namespace tovik::standins
