// The one way the managed network reaches the system: a run of a macOS tool from its fixed
// absolute path, with an argument vector, a fixed environment and a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tovik::darwinnet {

inline constexpr std::chrono::seconds kToolTimeout{8};

// Runs the tool `name` ("pfctl", "route", "ifconfig", "scutil", "dscacheutil" or "networksetup")
// with `args`, `input` as its whole standard input, and waits for it to end. The result is the
// tool's standard output, untrimmed; for "pfctl -E" alone standard error follows it. A failure
// (not started, a non-zero exit, killed at kToolTimeout) reads "NAME [ARGS]: CAUSE: OUTPUT" with
// the cause wrapped (base::kErrDeadlineExceeded for the time limit) and both streams, trimmed.
base::Result<std::string> Command(std::string_view input, std::string_view name,
                                  const std::vector<std::string>& args);

// What the managed network runs its tools through: Command, or a stand-in in tests.
using ToolRunner = std::function<base::Result<std::string>(
    std::string_view input, std::string_view name, const std::vector<std::string>& args)>;

// The run's failure, for the runs whose output does not matter.
base::Status Ran(base::Result<std::string> output);

}  // namespace tovik::darwinnet
