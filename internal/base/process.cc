#include "internal/base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/utf8.h"

extern char** environ;

namespace tovik::base {

namespace {

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::Sys(errno, "pipe"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void SetNonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a "/", otherwise the first executable regular file of
// that name in an absolute PATH directory.
Result<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!name.empty() && !dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // A relative entry would make the program depend on the current directory.
    if (!dir.starts_with('/')) continue;
    std::string candidate = fmt::format("{}/{}", dir, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::unexpected(
      Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(name))));
}

// posix_spawn attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child leads a new process group, starts with every signal at its default action and
  // none blocked, gets the three pipe ends as its standard streams and nothing else: a descriptor
  // opened without O_CLOEXEC (a socket, a lock) never reaches it.
  void Prepare(int in, int out, int err, const std::string& working_dir) {
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setpgroup(&attr_, 0);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    ::posix_spawn_file_actions_adddup2(&actions_, in, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions_, out, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions_, err, STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    if (!working_dir.empty()) {
      ::posix_spawn_file_actions_addchdir_np(&actions_, working_dir.c_str());
    }
  }

  int Spawn(pid_t* pid, const std::string& path, char* const argv[], char* const envp[]) {
    return ::posix_spawn(pid, path.c_str(), &actions_, &attr_, argv, envp);
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Writes to a pipe whose reader may be gone: SIGPIPE is blocked on this thread for the write and a
// SIGPIPE that the write raised is taken back, so only EPIPE reports the closed pipe.
ssize_t WriteWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, old, pending;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  ::sigpending(&pending);
  bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const struct timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

struct Capture {
  UniqueFd fd;
  std::string* text;
  std::size_t cap;
  bool* truncated;

  // Reads what is there; false at end of stream or on an error.
  bool Drain() {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      std::size_t room = cap - std::min(cap, text->size());
      std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      text->append(buffer, keep);
      if (keep < static_cast<std::size_t>(n)) *truncated = true;
    }
  }
};

int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::optional<Error> ProcessResult::Failure() const {
  if (term_signal != 0) {
    std::string name = strsignal(term_signal);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Error("signal: " + name);
  }
  if (exit_status != 0) return Error(fmt::format("exit status {}", exit_status));
  return std::nullopt;
}

Result<ProcessResult> RunProcess(const ProcessSpec& spec, const Context* ctx) {
  if (spec.argv.empty()) return std::unexpected(Error("exec: no command"));
  if (ctx) {
    if (auto err = ctx->Err()) return std::unexpected(*err);
  }
  auto program = FindProgram(spec.argv[0]);
  if (!program) return std::unexpected(program.error());

  auto in = MakePipe(), out = MakePipe(), err = MakePipe(), wake = MakePipe();
  for (auto* p : {&in, &out, &err, &wake}) {
    if (!*p) return std::unexpected(p->error());
  }
  UniqueFd null_device;
  if (spec.discard_stderr) {
    auto opened = OpenNofollow("/dev/null", O_WRONLY);
    if (!opened) return std::unexpected(opened.error());
    null_device = std::move(*opened);
    err->read.Reset();
  }
  int err_target = spec.discard_stderr   ? null_device.Get()
                   : spec.combine_output ? out->write.Get()
                                         : err->write.Get();
  SpawnSetup setup;
  setup.Prepare(in->read.Get(), out->write.Get(), err_target, spec.working_dir);
  auto argv = CStrings(spec.argv);
  std::vector<char*> envp = spec.env ? CStrings(*spec.env) : std::vector<char*>{};
  pid_t pid = 0;
  int spawn_error = setup.Spawn(&pid, *program, argv.data(), spec.env ? envp.data() : environ);
  if (spawn_error != 0) {
    return std::unexpected(Error::Sys(spawn_error, "fork/exec " + *program));
  }
  in->read.Reset();
  out->write.Reset();
  err->write.Reset();
  null_device.Reset();

  // The context's end wakes the poll below through the wake pipe.
  Registration on_cancel;
  if (ctx) {
    int wake_fd = wake->write.Get();
    on_cancel = ctx->OnCancel([wake_fd] {
      char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd, &byte, 1);
    });
  }

  ProcessResult result;
  Capture captures[2] = {
      {std::move(out->read), &result.out, spec.stdout_cap, &result.out_truncated},
      {std::move(err->read), &result.err, spec.stderr_cap, &result.err_truncated}};
  UniqueFd input = std::move(in->write);
  std::string_view pending = spec.input;
  if (pending.empty()) input.Reset();
  for (auto* fd : {&input, &captures[0].fd, &captures[1].fd}) {
    if (*fd) SetNonblocking(fd->Get());
  }

  // Readable once the child has exited, so a child that closed its streams early still cannot
  // outlive the deadline; without it the child is reaped after its streams end.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::optional<int> status;

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (spec.timeout.count() > 0) deadline = Clock::now() + spec.timeout;
  bool terminating = false;  // SIGTERM sent, SIGKILL due at the deadline
  while (captures[0].fd || captures[1].fd || (exited && !status)) {
    pollfd fds[5] = {{terminating ? -1 : wake->read.Get(), POLLIN, 0},
                     {exited.Get(), POLLIN, 0},
                     {input.Get(), POLLOUT, 0},
                     {captures[0].fd.Get(), POLLIN, 0},
                     {captures[1].fd.Get(), POLLIN, 0}};
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    if (::poll(fds, 5, timeout_ms) < 0 && errno != EINTR) break;
    if ((deadline && Clock::now() >= *deadline) || fds[0].revents != 0) {
      result.timed_out = true;
      if (spec.kill_grace.count() > 0 && !terminating) {
        ::kill(-pid, SIGTERM);
        terminating = true;
        deadline = Clock::now() + spec.kill_grace;
        continue;
      }
      // Everything the child started goes with it; what it wrote so far is kept.
      ::kill(-pid, SIGKILL);
      break;
    }
    if (fds[1].revents != 0) {
      status = WaitChild(pid);
      exited.Reset();
    }
    if (fds[2].revents != 0) {
      ssize_t n = WriteWithoutSigpipe(input.Get(), pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) input.Reset();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[3 + i].revents != 0 && !captures[i].Drain()) captures[i].fd.Reset();
    }
    if (spec.kill_over_cap && (result.out_truncated || result.err_truncated)) {
      ::kill(-pid, SIGKILL);
      break;
    }
  }
  input.Reset();
  for (Capture& capture : captures) capture.fd.Reset();
  if (!status) status = WaitChild(pid);
  if (WIFEXITED(*status)) {
    result.exit_status = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    result.term_signal = WTERMSIG(*status);
  }
  return result;
}

std::string TrimOutput(std::string_view text) { return std::string(TrimSpace(text)); }

}  // namespace tovik::base
