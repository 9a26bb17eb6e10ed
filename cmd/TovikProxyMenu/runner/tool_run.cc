/*
 * Launch connects a child to two pipes and a socket pair, then ties each descriptor it keeps to a
 * socket notifier, so everything after the start happens in callbacks on the Qt event loop.
 * Reading fills the two output buffers, writing feeds the input, and the exit of the child, seen
 * through a pidfd, leads to its reaping. FinishWhenDone is the meeting point: it calls the
 * completion when the child is reaped and both output descriptors are closed, in whichever order
 * that happens. Three single-shot timers bound the waiting.
 */
#include "cmd/TovikProxyMenu/runner/tool_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tovik::menu {
namespace {

constexpr std::size_t kReadSize = 65536;
// Reads per wake-up, so that a child writing without pause cannot starve the event loop (and
// with it the time limit).
constexpr int kReadsPerWake = 16;

// The pointers refer into `texts`, which must stay alive and unchanged while they are used; the
// closing null marks the end of the list for posix_spawn.
std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

void SetNonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// Starts `spec.program` in a new process group with the three descriptors as its standard
// streams, every signal at its default and none blocked; 0 or the errno.
int Spawn(const ToolRun::Spec& spec, int in, int out, int err, pid_t* pid) {
  // The dup2 copies do not carry close-on-exec, so the child keeps its three standard streams
  // while the originals close at the exec.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv = {spec.program};
  argv.insert(argv.end(), spec.arguments.begin(), spec.arguments.end());
  auto argv_pointers = CStrings(argv);
  auto env_pointers = CStrings(spec.environment);
  const int rc = ::posix_spawn(pid, spec.program.c_str(), &actions, &attr, argv_pointers.data(),
                               env_pointers.data());
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

bool ToolPipeOutput::Drain(int fd) {
  char buffer[kReadSize];
  for (int reads = 0; reads < kReadsPerWake; ++reads) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) failed = true;
    if (n <= 0) return false;
    // With a limit of 10 and 8 bytes kept, a read of 5 has room for 2: they are appended, 3 are
    // dropped and `failed` is set. Reading goes on after that, so a talkative child does not block
    // on a full pipe.
    const std::size_t room = limit - std::min(limit, data.size());
    const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
    data.append(buffer, keep);
    if (keep < static_cast<std::size_t>(n)) failed = true;
  }
  // More may be waiting after the last permitted read; the notifier stays enabled and fires again
  // while the pipe is readable.
  return true;
}

std::unique_ptr<ToolRun> ToolRun::Launch(const Spec& spec, Done done) {
  // The value -1 marks ends that are not open yet, which CloseAll skips when a later call fails.
  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  // The input goes through a socket pair because send accepts MSG_NOSIGNAL: a child that closed
  // its input causes an error there, not a SIGPIPE in this process.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    CloseAll({out[0], out[1], err[0], err[1], in[0], in[1]});
    return nullptr;
  }
  pid_t pid = -1;
  const int rc = Spawn(spec, in[1], out[1], err[1], &pid);
  // The child's ends must be closed here, since a write end still open in this process would keep
  // the output pipes from ever reporting their end.
  CloseAll({out[1], err[1], in[1]});
  // A pidfd becomes readable when the process exits, which lets a notifier report the exit without
  // a SIGCHLD handler.
  const int exited = rc == 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (rc == 0 && exited < 0) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (exited < 0) {
    CloseAll({out[0], err[0], in[0]});
    return nullptr;
  }
  std::unique_ptr<ToolRun> run(new ToolRun(spec, std::move(done)));
  run->pid_ = pid;
  // Each end has its own open file description, so the child's standard streams stay blocking.
  for (int fd : {out[0], err[0], in[0]}) SetNonblocking(fd);
  run->stdout_.fd = out[0];
  run->stderr_.fd = err[0];
  run->stdin_.fd = in[0];
  run->exited_.fd = exited;
  ToolRun* self = run.get();
  self->Watch(self->exited_, QSocketNotifier::Read, [self] { self->ChildExited(); });
  self->Watch(self->stdout_, QSocketNotifier::Read,
              [self] { self->ReadStream(self->stdout_, self->output_); });
  self->Watch(self->stderr_, QSocketNotifier::Read,
              [self] { self->ReadStream(self->stderr_, self->error_output_); });
  // Without input the stream is closed at once, and a child that reads it sees the end
  // immediately.
  if (self->input_.empty()) {
    Close(self->stdin_);
  } else {
    self->Watch(self->stdin_, QSocketNotifier::Write, [self] { self->WriteInput(); });
  }
  self->limit_timer_.start(spec.time_limit);
  return run;
}

ToolRun::ToolRun(const Spec& spec, Done done)
    : input_(spec.input.value_or("")),
      terminate_grace_(spec.terminate_grace),
      drain_bound_(spec.drain_bound),
      done_(std::move(done)) {
  output_.limit = spec.stdout_limit;
  error_output_.limit = spec.stderr_limit;
  for (QTimer* timer : {&limit_timer_, &kill_timer_, &drain_timer_}) {
    timer->setSingleShot(true);
    // A coarse timer may fire a little early: the limits are never cut short.
    timer->setTimerType(Qt::PreciseTimer);
  }
  QObject::connect(&limit_timer_, &QTimer::timeout, &context_, [this] { TimeLimitReached(); });
  // Once the child is reaped its ID may belong to another process, so the group is signalled only
  // before that.
  QObject::connect(&kill_timer_, &QTimer::timeout, &context_, [this] {
    if (!reaped_) ::kill(-pid_, SIGKILL);
  });
  QObject::connect(&drain_timer_, &QTimer::timeout, &context_, [this] {
    Close(stdout_);
    Close(stderr_);
    FinishWhenDone();
  });
}

ToolRun::~ToolRun() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (Stream* stream : {&stdout_, &stderr_, &stdin_, &exited_}) Close(*stream);
}

// False while no status is stored, and also for a child ended by a signal, because WIFEXITED is
// false then.
bool ToolRun::Succeeded() const {
  return wait_status_ && WIFEXITED(*wait_status_) && WEXITSTATUS(*wait_status_) == 0;
}

void ToolRun::Watch(Stream& stream, QSocketNotifier::Type type,
                    const std::function<void()>& ready) {
  stream.notifier = std::make_unique<QSocketNotifier>(stream.fd, type);
  QObject::connect(stream.notifier.get(), &QSocketNotifier::activated, &context_, ready);
}

// The notifier may be the one whose signal is running: it is disabled now and deleted later.
void ToolRun::Close(Stream& stream) {
  if (stream.notifier) {
    stream.notifier->setEnabled(false);
    stream.notifier.release()->deleteLater();
  }
  // Setting the descriptor to -1 makes a second Close harmless and is what FinishWhenDone reads as
  // "this stream is done".
  if (stream.fd >= 0) ::close(stream.fd);
  stream.fd = -1;
}

void ToolRun::ReadStream(Stream& stream, ToolPipeOutput& output) {
  if (stream.fd < 0 || output.Drain(stream.fd)) return;
  Close(stream);
  FinishWhenDone();
}

// Errors writing the input are the child's business: it sees the end of its input either way.
void ToolRun::WriteInput() {
  while (input_written_ < input_.size()) {
    const ssize_t n = ::send(stdin_.fd, input_.data() + input_written_,
                             input_.size() - input_written_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // The notifier stays enabled, so writing resumes at `input_written_` when the socket has room
    // again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) break;
    input_written_ += static_cast<std::size_t>(n);
  }
  Close(stdin_);
}

void ToolRun::TimeLimitReached() {
  if (reaped_) return;
  ::kill(-pid_, SIGTERM);
  kill_timer_.start(terminate_grace_);
}

// The exited child is still unreaped here, so its process ID (its group's ID) cannot have been
// given to another process: what is left of its group is killed first, then it is reaped.
void ToolRun::ChildExited() {
  // A pidfd stays readable after the exit, so an enabled notifier would keep firing.
  Close(exited_);
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  // If waitpid fails, the status stays empty and the run counts as not succeeded, yet `reaped_` is
  // still set so that no later signal goes to this ID.
  if (reaped == pid_) wait_status_ = status;
  reaped_ = true;
  limit_timer_.stop();
  kill_timer_.stop();
  Close(stdin_);
  // Started before the check below, which stops it again when both streams have already ended.
  drain_timer_.start(drain_bound_);
  FinishWhenDone();
}

void ToolRun::FinishWhenDone() {
  if (!reaped_ || stdout_.fd >= 0 || stderr_.fd >= 0 || done_called_) return;
  done_called_ = true;
  drain_timer_.stop();
  done_(*this);
}

}  // namespace tovik::menu
