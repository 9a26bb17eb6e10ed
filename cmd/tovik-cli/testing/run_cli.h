// Runs the built tovik-cli for the tool's tests.
#pragma once

#include <string>
#include <vector>

namespace tovik::cli::testing {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// The program with `args`, in an environment that holds only `env`; with a non-empty `user` it
// runs under that user's ID (and group) through setpriv.
Outcome RunCli(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& user = "");

}  // namespace tovik::cli::testing
