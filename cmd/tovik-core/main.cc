// tovik-core: the root service. Reads its options, then runs one mode until it returns.
#include <pthread.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "cmd/tovik-core/modes.h"
#include "cmd/tovik-core/preference/protection.h"
#include "internal/base/log.h"

namespace {

sigset_t TerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Cancels the context at the first SIGINT or SIGTERM; later ones are absorbed, so they neither kill
// the process nor hurry the teardown. The signals are blocked in every thread, which inherit the
// mask from the first one, so only this watcher receives them.
void WatchSignals(const sigset_t& signals, tovik::base::CancelFn cancel) {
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
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const std::vector<std::string> args(argv + 1, argv + argc);
  core::StartUp start = core::ParseCommandLine(args);
  if (start.exit_status >= 0) return start.exit_status;

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  WatchSignals(signals, cancel);
  const base::Status result = core::RunMode(ctx, start.opts);
  if (!result && !core::CancellationOnly(result.error())) {
    base::LogLine(result.error().Text());
    return 1;
  }
  return 0;
}
