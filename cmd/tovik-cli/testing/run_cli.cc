/*
 * Runs the built tovik-cli as a child process, as another user if one is named, and returns its
 * exit status, its output and whether the 60 seconds ran out.
 */
#include "cmd/tovik-cli/testing/run_cli.h"

#include <chrono>

#include "internal/base/process.h"

namespace tovik::cli::testing {

Outcome RunCli(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& user) {
  std::vector<std::string> argv;
  if (!user.empty()) {
    argv = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--"};
  }
  argv.push_back(std::string(TOVIK_BINARY_DIR) + "/cmd/tovik-cli/tovik-cli");
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = base::RunProcess(
      base::ProcessSpec{.argv = argv, .timeout = std::chrono::seconds(60), .env = env});
  // No exit status exists here, so only the error text is set.
  if (!result) return Outcome{.err = result.error().Text()};
  return Outcome{result->exit_status, result->out, result->err, result->timed_out};
}

}  // namespace tovik::cli::testing
