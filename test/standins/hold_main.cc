// tovik-standins-hold: makes a stand-in environment for a script and holds it. Once it is ready it
// prints "STANDINS_READY pid=N"; `nsenter -t N -m -n -- COMMAND` runs a command inside. SIGTERM,
// SIGINT or SIGHUP, or the end of the process that started it, tears the environment down with
// every process inside. Argument vectors the tools refused are listed on standard error at the end
// and make the exit status 1.
#include <fmt/core.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

#include "test/standins/env.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void RequestStop(int) { stop_requested = 1; }

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void CatchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = RequestStop;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
}

// Sleeps until a stop signal has come; one that came before is not missed.
void AwaitStop() {
  sigset_t stops, others;
  sigemptyset(&stops);
  for (int signal : kStopSignals) sigaddset(&stops, signal);
  sigprocmask(SIG_BLOCK, &stops, &others);
  while (stop_requested == 0) sigsuspend(&others);
}

}  // namespace

int main() {
  using tovik::standins::Environment;
  const pid_t starter = getppid();
  CatchStopSignals();
  // Left behind by a starter that was killed, the environment would hold its processes forever.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != starter) return 1;
  if (auto why = tovik::standins::UnavailableReason()) {
    fmt::print(stderr, "tovik-standins-hold: {}\n", *why);
    return 1;
  }
  auto env = Environment::Create();
  if (!env) {
    fmt::print(stderr, "tovik-standins-hold: {}\n", env.error().Text());
    return 1;
  }
  fmt::print("STANDINS_READY pid={}\n", (*env)->HolderPid());
  std::fflush(stdout);
  AwaitStop();
  const auto refused = (*env)->TakeUnsupported();
  for (const auto& call : refused) {
    fmt::print(stderr, "tovik-standins-hold: {} refused {}\n", call.tool,
               tovik::standins::EncodeCall(call));
  }
  return refused.empty() ? 0 : 1;
}
