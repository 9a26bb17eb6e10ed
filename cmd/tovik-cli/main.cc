// tovik-cli: carries out one command, mostly as one request to the service's control socket, and
// prints one JSON value.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/tovik-cli/commands.h"
#include "cmd/tovik-cli/execute.h"
#include "internal/base/files.h"

int main(int argc, char** argv) {
  using namespace tovik;
  // A reader that goes away makes the write fail (exit status 1) instead of killing the tool.
  ::signal(SIGPIPE, SIG_IGN);
  const char* socket_from_environment = std::getenv(std::string(cli::kSocketVariable).c_str());
  const cli::CommandLine line =
      cli::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc),
                            socket_from_environment ? socket_from_environment : "");
  if (line.exit_status >= 0) return line.exit_status;
  if (auto done = cli::Execute(line.invocation); !done) {
    (void)base::WriteAll(STDERR_FILENO, done.error().Text() + "\n");
    return 1;
  }
  return 0;
}
