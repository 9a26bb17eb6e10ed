// SIGTERM and SIGINT as the application's Quit: the handler only writes a byte to a pipe, and
// the event loop reads it and asks the controller, so the quit flow runs on the main thread and
// a second signal during clean-up is one more request, not the end of the process.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace tovik::menu {

class TerminationSignals {
 public:
  // Installs the handlers; `requested` runs on the event loop for every signal that arrives.
  explicit TerminationSignals(std::function<void()> requested);
  // Puts the default handlers back.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  void Drain();

  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> requested_;
};

}  // namespace tovik::menu
