#include <utility>

#include "internal/base/process.h"
#include "internal/macnetwork/macnetwork.h"

namespace tovik::macnetwork {
namespace {

// What the tools need of an environment, and nothing the caller's environment could add.
const std::vector<std::string> kToolEnvironment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};

base::Result<std::string> RunTool(const base::Context& ctx, const ToolRun& run) {
  // A tool is never looked up: only an absolute path names it.
  if (!run.tool.starts_with('/')) return std::unexpected(kErrCommandUnavailable);
  base::ProcessSpec spec{.input = run.input,
                         .timeout = kToolTimeout,
                         .stdout_cap = kMaxToolOutput,
                         .discard_stderr = true,
                         .kill_over_cap = true,
                         .env = kToolEnvironment};
  spec.argv.reserve(run.args.size() + 1);
  spec.argv.push_back(run.tool);
  spec.argv.insert(spec.argv.end(), run.args.begin(), run.args.end());
  auto result = base::RunProcess(spec, &ctx);
  if (!result || result->timed_out || result->out_truncated || !result->Success()) {
    return std::unexpected(kErrCommandUnavailable);
  }
  return std::move(result->out);
}

}  // namespace

const ToolRunner& SystemTools() {
  static const ToolRunner kRunner = RunTool;
  return kRunner;
}

base::Result<std::string> Run(const base::Context& ctx, const std::string& tool,
                              const std::vector<std::string>& args) {
  return RunTool(ctx, {.tool = tool, .args = args});
}

base::Result<ParsedDictionary> Show(const base::Context& ctx, std::string_view key,
                                    const ToolRunner& run) {
  std::string input = "show ";
  input.append(key).append("\nquit\n");
  auto out = run(ctx, {.tool = kScutil, .input = std::move(input)});
  if (!out) return std::unexpected(out.error());
  return Dictionary(*out);
}

}  // namespace tovik::macnetwork
