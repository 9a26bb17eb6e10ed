/*
 * Carries signals to the event loop over a non-blocking socket pair, one byte each, so the
 * callback runs as ordinary code.
 */
#include "cmd/TovikProxyMenu/app/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tovik::menu {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
// The write end of the pipe, for the handler.
volatile sig_atomic_t write_fd = -1;

// POSIX allows write in a handler; errno is put back because the interrupted code may still have
// to read it.
void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  if (write_fd >= 0) (void)!::write(write_fd, &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> requested)
    : requested_(std::move(requested)) {
  // Without the pair no handler is installed and the signals keep their previous action.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) return;
  write_fd = fds_[1];
  notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Drain(); });
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : kSignals) ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  // Handlers go first, so none can write to a closed descriptor.
  for (int number : kSignals) ::signal(number, SIG_DFL);
  write_fd = -1;
  notifier_.reset();
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void TerminationSignals::Drain() {
  char bytes[64];
  // Ends when the drained socket returns -1; three waiting bytes make three calls.
  while (true) {
    const ssize_t got = ::read(fds_[0], bytes, sizeof bytes);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) requested_();
  }
}

}  // namespace tovik::menu
