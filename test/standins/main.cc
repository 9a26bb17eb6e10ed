// One program for every stand-in tool: it is copied to each tool's path and acts by its name.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "test/standins/formats.h"
#include "test/standins/state.h"
#include "test/standins/tool.h"

namespace tovik::standins {
namespace {

constexpr int kUnsupportedStatus = 64;

std::string StatePath(const char* file) { return std::string(kStateDir) + "/" + file; }

// Taken before the tool opens anything of its own.
std::vector<InheritedFd> InheritedDescriptors() {
  std::vector<InheritedFd> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    char target[4096] = {};
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    found.push_back({fd, n > 0 ? std::string(target, static_cast<std::size_t>(n)) : ""});
  }
  closedir(dir);
  return found;
}

std::string ToolName() {
  char path[4096] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "";
  return exe.substr(exe.rfind('/') + 1);
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// A tool that does not read its input records only what was already waiting there, so a caller
// that never closes the stream is not held up.
std::string WaitingInput() {
  std::string text;
  pollfd ready{0, POLLIN, 0};
  char buffer[65536];
  while (poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void AppendCall(const CallRecord& record) {
  int fd = open(StatePath(kCallLogFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = EncodeCall(record) + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

void Emit(const Outcome& outcome) {
  (void)!write(1, outcome.out.data(), outcome.out.size());
  (void)!write(2, outcome.err.data(), outcome.err.size());
}

std::optional<Action> Recognise(const std::string& tool, const Args& args) {
  static const std::map<std::string, std::optional<Action> (*)(const Args&)> kTools = {
      {"route", RouteAction},
      {"ifconfig", IfconfigAction},
      {"pfctl", PfctlAction},
      {"scutil", ScutilAction},
      {"dscacheutil", DscacheutilAction},
      {"ps", PsAction},
      {"plutil", PlutilAction},
      {"launchctl", LaunchctlAction},
      {"networksetup", NetworksetupAction},
  };
  auto found = kTools.find(tool);
  if (found == kTools.end()) return std::nullopt;
  return found->second(args);
}

// The first fault that matches the call, counted down while it lets calls pass and when it fires a
// limited number of times. A call let pass runs as usual, and its state is written after it.
std::optional<Fault> TakeFault(State& state, const std::string& tool, const Args& args) {
  for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
    if (it->tool != tool || it->args_prefix.size() > args.size() ||
        !std::equal(it->args_prefix.begin(), it->args_prefix.end(), args.begin())) {
      continue;
    }
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    Fault fault = *it;
    if (it->times > 0 && --it->times == 0) state.faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

[[noreturn]] void Hang() {
  for (;;) pause();
}

// The child keeps the caller's pipes open and outlives nothing but a kill.
int StartPipeHolder() {
  pid_t child = fork();
  if (child == 0) Hang();
  return child;
}

// The faults that replace the call: a failure, a hang, or a caller killed before the call.
int Misbehave(const Fault& fault, CallRecord& record, StateLock& lock) {
  switch (fault.kind) {
    case FaultKind::kFail:
      record.exit_status = fault.exit_status;
      AppendCall(record);
      Emit({fault.exit_status, "", fault.stderr_text});
      return fault.exit_status;
    case FaultKind::kHang:
    case FaultKind::kHangWithChild:
      // Released first, so the child does not carry the lock along.
      lock.Release();
      if (fault.kind == FaultKind::kHangWithChild) record.child_pid = StartPipeHolder();
      AppendCall(record);
      Hang();
    case FaultKind::kKillCallerBefore:
    case FaultKind::kKillCallerAfter:
      break;
  }
  record.exit_status = 1;
  AppendCall(record);
  kill(getppid(), SIGKILL);
  return 1;
}

int Main(int argc, char** argv) {
  CallRecord record;
  record.fds = InheritedDescriptors();
  record.tool = ToolName();
  record.args.assign(argv + 1, argv + argc);
  record.pid = getpid();
  record.ppid = getppid();

  std::optional<Action> action = Recognise(record.tool, record.args);
  record.input = action && action->reads_input ? ReadAll(0) : WaitingInput();
  // Taken once the input is read, so that a caller slow to close it holds up no other tool.
  StateLock lock(StatePath(kLockFile));
  State state = ReadStateFile(StatePath(kStateFile)).value_or(State{});
  // The harness's own request after it changed the state; no tool call, so nothing is logged.
  if (record.tool == "tovik_standin" && record.args == Args{"sync-mirror"}) {
    Outcome synced = SyncMirror(state);
    Emit(synced);
    return synced.status;
  }
  if (!action) {
    record.unsupported = true;
    record.exit_status = kUnsupportedStatus;
    AppendCall(record);
    Emit({kUnsupportedStatus, "", formats::Unsupported(record.tool, record.args)});
    return kUnsupportedStatus;
  }

  std::optional<Fault> fault = TakeFault(state, record.tool, record.args);
  if (fault) {
    record.fault = FaultName(fault->kind);
    WriteStateFile(StatePath(kStateFile), state);
  }
  if (fault && fault->kind != FaultKind::kKillCallerAfter) {
    return Misbehave(*fault, record, lock);
  }

  Outcome outcome = action->run(state, record.input);
  WriteStateFile(StatePath(kStateFile), state);
  record.exit_status = outcome.status;
  AppendCall(record);
  Emit(outcome);
  if (fault) kill(getppid(), SIGKILL);
  return outcome.status;
}

}  // namespace
}  // namespace tovik::standins

int main(int argc, char** argv) { return tovik::standins::Main(argc, argv); }
