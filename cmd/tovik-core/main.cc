// tovik-core: the root service. Reads its options, then runs one mode until it returns.
#include <pthread.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "cmd/tovik-core/modes.h"
#include "internal/base/log.h"

namespace {

// Blocks SIGINT and SIGTERM in every thread and cancels the context at the first of them; later
// ones are absorbed, so they neither kill the process nor hurry the teardown.
void watch_signals(tovik::base::CancelFn cancel) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, cancel = std::move(cancel)] {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    cancel();
    while (true) sigwait(&signals, &signal_number);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovik;
  const std::vector<std::string> args(argv + 1, argv + argc);
  core::StartUp start = core::parseCommandLine(args);
  if (start.exit_status >= 0) return start.exit_status;

  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  watch_signals(cancel);
  const base::Status result = core::runMode(ctx, start.opts);
  if (!result && !result.error().is(base::ErrCanceled)) {
    base::log_line(result.error().text());
    return 1;
  }
  return 0;
}
