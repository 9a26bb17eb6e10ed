// tovik-standins-hold as a script uses it: commands entered with nsenter run against the stand-ins,
// a stop tears the namespace down, and a refused call fails the hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "test/standins/env.h"

namespace tovik::standins {
namespace {

using ::testing::HasSubstr;

const std::string kHold = TOVIK_BINARY_DIR "/test/standins/tovik-standins-hold";

// Starts the hold, runs the command after the first two arguments inside, stops the hold and prints
// its exit status and whether its namespace's holder is left.
constexpr const char* kScript = R"(
dir=$2
"$1" > "$dir/out" 2> "$dir/err" & hold=$!
for _ in $(seq 200); do grep -q '^STANDINS_READY ' "$dir/out" && break; sleep 0.05; done
holder=$(sed -n 's/^STANDINS_READY pid=//p' "$dir/out")
shift 2
nsenter -t "$holder" -m -n -- "$@"
kill -TERM "$hold"
wait "$hold"
echo "held=$?"
if kill -0 "$holder" 2> /dev/null; then echo "holder left"; fi
cat "$dir/err" >&2
)";

struct HoldCase {
  const char* name;
  std::vector<std::string> inside;
  const char* shown;
  const char* ended;
  const char* refusal;
};

TEST(StandinsHold, RunsCommandsInsideUntilStoppedAndFailsOnARefusedCall) {
  if (auto why = UnavailableReason()) GTEST_SKIP() << *why;
  const HoldCase cases[] = {
      {"a tool's call",
       {"/sbin/route", "-n", "get", "-inet", "192.0.2.7"},
       "interface: en0",
       "held=0\n",
       ""},
      {"a refused call",
       {"/sbin/pfctl", "-s", "everything"},
       "",
       "held=1\n",
       "pfctl refused {\"args\":[\"-s\",\"everything\"]"},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    char dir[] = "/tmp/tovik-hold-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", kScript, "sh", kHold, dir};
    spec.argv.insert(spec.argv.end(), c.inside.begin(), c.inside.end());
    spec.timeout = std::chrono::seconds(30);
    auto result = base::RunProcess(spec);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_THAT(result->out, HasSubstr(c.shown));
    EXPECT_THAT(result->out, testing::EndsWith(c.ended)) << result->err;
    EXPECT_THAT(result->err, HasSubstr(c.refusal));
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace tovik::standins
