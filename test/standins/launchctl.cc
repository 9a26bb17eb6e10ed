// launchctl print, bootout and bootstrap for system jobs. A bootout sends SIGTERM to the job's
// process and returns without waiting for it; a bootstrap loads the job without starting a
// process, so a test decides what runs under it.
#include <signal.h>

#include <algorithm>

#include "test/standins/formats.h"
#include "test/standins/tool.h"

namespace tovik::standins {
namespace {

// Turns a launchctl command line into a deferred action that looks up, removes or adds an entry in
// the state's job list. LaunchctlAction picks the handler from the words, and the handler runs
// later against the loaded state. Jobs are keyed by their full target, so bootstrap has to build
// the same string that print and bootout receive.
constexpr const char* kReadLabel =
    "import plistlib, sys\n"
    "with open(sys.argv[1], 'rb') as f:\n"
    "    sys.stdout.write(plistlib.load(f)['Label'])\n";

std::vector<LaunchdJob>::iterator FindJob(State& state, const std::string& name) {
  return std::ranges::find(state.launchd_jobs, name, &LaunchdJob::name);
}

Outcome Print(State& state, const std::string& name) {
  auto job = FindJob(state, name);
  if (job == state.launchd_jobs.end()) return {113, "", formats::LaunchctlNoService(name)};
  return {0, formats::LaunchctlPrint(job->name, job->plist, job->pid), ""};
}

Outcome Bootout(State& state, const std::string& name) {
  auto job = FindJob(state, name);
  if (job == state.launchd_jobs.end()) return {3, "", formats::LaunchctlBootoutFailed()};
  // A pid of 0 or below is skipped, since kill would then signal a process group. The signal comes
  // before the erase, which invalidates the iterator.
  if (job->pid > 0) ::kill(job->pid, SIGTERM);
  state.launchd_jobs.erase(job);
  return {};
}

Outcome Bootstrap(State& state, const std::string& domain, const std::string& plist) {
  // A file that cannot be opened or parsed, or that has no Label, makes the script exit non-zero
  // and ends here with status 5.
  Outcome label = RunSystem({kPython, "-c", kReadLabel, plist});
  if (label.status != 0) return {5, "", formats::LaunchctlBootstrapFailed()};
  // The script writes the label without a newline, so com.example.job becomes
  // system/com.example.job.
  const std::string name = domain + "/" + label.out;
  if (FindJob(state, name) != state.launchd_jobs.end()) {
    return {5, "", formats::LaunchctlBootstrapFailed()};
  }
  state.launchd_jobs.push_back({.name = name, .plist = plist});
  return {};
}

}  // namespace

std::optional<Action> LaunchctlAction(const Args& args) {
  if (Matches(args, {"print", "*"})) {
    return Action{
        false, [name = args[1]](State& state, const std::string&) { return Print(state, name); }};
  }
  if (Matches(args, {"bootout", "*"})) {
    return Action{
        false, [name = args[1]](State& state, const std::string&) { return Bootout(state, name); }};
  }
  if (Matches(args, {"bootstrap", "system", "*"})) {
    return Action{false, [plist = args[2]](State& state, const std::string&) {
                    return Bootstrap(state, "system", plist);
                  }};
  }
  return std::nullopt;
}

}  // namespace tovik::standins
