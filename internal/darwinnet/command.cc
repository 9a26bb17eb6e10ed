/*
 * Turns a tool name into a fixed path, runs it and folds each kind of failure into one error text
 * that wraps its cause. An unknown name fails before any process is started.
 */
#include "internal/darwinnet/command.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/process.h"

namespace tovik::darwinnet {
namespace {

// The service runs as root: a tool is never looked up on an inherited search path.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kToolPaths{{
    {"pfctl", "/sbin/pfctl"},
    {"route", "/sbin/route"},
    {"ifconfig", "/sbin/ifconfig"},
    {"scutil", "/usr/sbin/scutil"},
    {"dscacheutil", "/usr/bin/dscacheutil"},
    {"networksetup", "/usr/sbin/networksetup"},
}};

// Nothing of the caller's environment reaches a tool.
const std::vector<std::string> kToolEnvironment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};

// The match is exact, so a full path such as "/sbin/route" is refused as a name.
std::optional<std::string_view> ToolPath(std::string_view name) {
  for (const auto& [tool, path] : kToolPaths) {
    if (tool == name) return path;
  }
  return std::nullopt;
}

// True only when "-E" is the sole argument; with others beside it, a successful run returns
// standard output alone.
bool BothStreams(std::string_view name, const std::vector<std::string>& args) {
  return name == "pfctl" && args.size() == 1 && args[0] == "-E";
}

base::Error RunFailure(std::string_view name, const std::vector<std::string>& args,
                       const base::Error& cause, std::string_view output) {
  return base::Error(
      fmt::format("{} {}: {}: {}", name, base::List(args), cause.Text(), base::TrimOutput(output)),
      cause);
}

std::optional<base::Error> FailureOf(const base::ProcessResult& result) {
  // The time limit is checked before the general failure, so callers can recognise it by the
  // wrapped kErrDeadlineExceeded.
  if (result.timed_out) return base::Error("signal: killed", base::kErrDeadlineExceeded);
  return result.Failure();
}

}  // namespace

base::Result<std::string> Command(std::string_view input, std::string_view name,
                                  const std::vector<std::string>& args) {
  auto path = ToolPath(name);
  if (!path) {
    return std::unexpected(
        RunFailure(name, args,
                   base::Error(fmt::format("exec: {}: not a system tool", base::Quote(name))), ""));
  }
  base::ProcessSpec spec{.input = std::string(input),
                         .timeout = kToolTimeout,
                         .env = kToolEnvironment,
                         .working_dir = "/"};
  // The tool sees its full path as argument zero. The arguments follow as separate entries, so
  // spaces in them need no quoting.
  spec.argv.emplace_back(*path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto result = base::RunProcess(spec);
  // The process did not run to a result here, so there is no output to add.
  if (!result) return std::unexpected(RunFailure(name, args, result.error(), ""));
  if (auto failure = FailureOf(*result)) {
    // Standard output comes first, then standard error, whatever order the tool wrote them in.
    return std::unexpected(RunFailure(name, args, *failure, result->out + result->err));
  }
  if (BothStreams(name, args)) return result->out + result->err;
  return std::move(result->out);
}

// Drops the output and keeps the error unchanged, with its wrapped cause.
base::Status Ran(base::Result<std::string> output) {
  if (!output) return std::unexpected(output.error());
  return {};
}

}  // namespace tovik::darwinnet
