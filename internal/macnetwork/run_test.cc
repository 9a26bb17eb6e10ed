#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/base/test_files.h"
#include "internal/macnetwork/macnetwork.h"

namespace tovik::macnetwork {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RunTest : public testing::Test {
 protected:
  // A small shell program in the test's directory.
  std::string Program(const std::string& name, const std::string& body) {
    std::string path = dir_.Path() + "/" + name;
    base::testfs::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0700);
    return path;
  }

  base::testfs::TempDir dir_{"macnetwork-run"};
};

TEST_F(RunTest, StandardOutputOnly) {
  std::string tool = Program("tool", "echo \"$1|$2|${HOME-unset}\"; echo noise >&2");
  auto out = macnetwork::Run(base::Context(), tool, {"a b", "-c"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "a b|-c|unset\n");
}

TEST_F(RunTest, EveryFailureIsTheOneError) {
  const std::string over_cap = "head -c " + std::to_string(kMaxToolOutput + 1) + " /dev/zero";
  const std::string at_cap = "head -c " + std::to_string(kMaxToolOutput) + " /dev/zero";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"exit 0", "exit 0", true},
      {"exit 1", "echo partial; exit 1", false},
      {"killed", "kill -KILL $$", false},
      {"output at the cap", at_cap, true},
      {"one byte over the cap", over_cap, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = macnetwork::Run(base::Context(), Program("tool", c.body), {});
    EXPECT_EQ(out.has_value(), c.ok);
    if (!out) {
      EXPECT_EQ(out.error(), kErrCommandUnavailable);
    }
  }
  for (const std::string& tool : {dir_.Path() + "/missing", std::string("sh")}) {
    SCOPED_TRACE(tool);
    auto out = macnetwork::Run(base::Context(), tool, {"-c", "true"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), kErrCommandUnavailable);
  }
}

TEST_F(RunTest, EndlessOutputIsKilledAtTheCap) {
  auto start = Clock::now();
  auto out = macnetwork::Run(base::Context(), Program("tool", "exec yes"), {});
  EXPECT_LT(Clock::now() - start, kToolTimeout);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kErrCommandUnavailable);
}

TEST_F(RunTest, DeadlinesEndTheRun) {
  std::string hang = Program("hang", "sleep 30");
  auto start = Clock::now();
  EXPECT_FALSE(macnetwork::Run(base::Context(), hang, {}));
  auto took = Clock::now() - start;
  EXPECT_GE(took, kToolTimeout);
  EXPECT_LT(took, kToolTimeout + 3s);

  // A shorter deadline of the caller wins.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 200ms);
  start = Clock::now();
  EXPECT_FALSE(macnetwork::Run(ctx, hang, {}));
  EXPECT_LT(Clock::now() - start, 1500ms);
  cancel();
}

TEST_F(RunTest, GrandchildHoldingStandardOutputEndsAtTheDeadline) {
  // The tool itself is done at once; its grandchild keeps the output open.
  std::string tool = Program("tool", "sleep 30 & echo done");
  auto start = Clock::now();
  auto out = macnetwork::Run(base::Context(), tool, {});
  EXPECT_LT(Clock::now() - start, kToolTimeout + 3s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kErrCommandUnavailable);
}

}  // namespace
}  // namespace tovik::macnetwork
