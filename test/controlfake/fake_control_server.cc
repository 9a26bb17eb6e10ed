#include "test/controlfake/fake_control_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovik::controlfake {
namespace {

[[noreturn]] void Abort(const char* call) {
  std::perror(call);
  std::abort();
}

// listen(2) in a child that took `uid`: the kernel records the listener's credentials then, and
// hands them to every client.
void ListenAs(int fd, uid_t uid) {
  const pid_t child = ::fork();
  if (child < 0) Abort("fork");
  if (child == 0) {
    const bool listening = ::syscall(SYS_setresuid, uid, uid, uid) == 0 && ::listen(fd, 16) == 0;
    ::_exit(listening ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Abort("listen as another user");
  }
}

}  // namespace

FakeControlServer::FakeControlServer(std::string reply, Mode mode)
    : FakeControlServer(std::move(reply), mode, Options{}) {}

FakeControlServer::FakeControlServer(std::string reply, Mode mode, const Options& options)
    : path_(options.socket_path.empty() ? dir_.Path() + "/control.sock" : options.socket_path),
      reply_(std::move(reply)),
      mode_(mode) {
  listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  if (!listener_ ||
      ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    Abort("bind");
  }
  if (options.listener_uid) {
    ListenAs(listener_.Get(), *options.listener_uid);
  } else if (::listen(listener_.Get(), 16) != 0) {
    Abort("listen");
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) Abort("pipe2");
  stop_read_.Reset(ends[0]);
  stop_write_.Reset(ends[1]);
  thread_ = std::thread([this] { Serve(); });
}

FakeControlServer::~FakeControlServer() {
  stop_write_.Reset();
  thread_.join();
}

std::vector<std::string> FakeControlServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeControlServer::WaitReadable(int fd, int timeout_ms) const {
  pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                 {.fd = stop_read_.Get(), .events = POLLIN, .revents = 0}};
  int n = 0;
  while ((n = ::poll(p, 2, timeout_ms)) < 0) {
    if (errno != EINTR) Abort("poll");
  }
  return n > 0 && p[1].revents == 0;
}

bool FakeControlServer::Stopped() const {
  pollfd p{.fd = stop_read_.Get(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0;
}

void FakeControlServer::Serve() {
  while (WaitReadable(listener_.Get())) {
    base::UniqueFd connection(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) Handle(connection.Get());
  }
}

void FakeControlServer::Handle(int fd) {
  std::string line;
  char byte = 0;
  while (WaitReadable(fd) && ::read(fd, &byte, 1) == 1 && byte != '\n') line += byte;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(line);
  }
  if (mode_ == Mode::kAnswer) {
    (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    return;
  }
  // Stalling: until the client goes away or the server stops.
  while (!Stopped() && !WaitReadable(fd, 1000)) {
    if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) return;
  }
}

}  // namespace tovik::controlfake
