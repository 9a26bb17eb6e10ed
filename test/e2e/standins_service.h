// The base of the tests that run the service's program in the stand-in environment: the files of
// a run, a loopback DNS upstream inside and the stand-in network services.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tovik-core/policy/testing_upstream.h"
#include "test/e2e/proxy_path.h"
#include "test/standins/proxy_fixture.h"

namespace tovik::e2e {

class StandinsService : public standins::NetServicesTest {
 protected:
  void SetUp() override {
    NetServicesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto files = ServiceFiles::Write();
    ASSERT_TRUE(files) << files.error().Text();
    files_ = *files;
  }
  void TearDown() override { files_.Remove(); }

  // From now on the upstream answers AAAA queries for the names of `answers` (written with their
  // final dot) and nothing else.
  void ServeUpstream(std::map<std::string, std::vector<std::string>> answers) {
    upstream_ = env_->InNamespace(
        [&answers] { return std::make_unique<core::LoopbackUpstream>(std::move(answers)); });
  }

  ServiceFiles files_;
  std::unique_ptr<core::LoopbackUpstream> upstream_;
};

}  // namespace tovik::e2e
