// One run of the command-line tool on the event loop: the child starts in a process group of its
// own, both output pipes are read without blocking as they fill, the input is written as the pipe
// takes it, and the time limit ends the whole group, first asking, then after a grace by force.
// When the child exits, whatever else of its group still runs is killed while the exited child
// still holds its process ID, and only then is it reaped; pipes that a process outside the group
// still holds open are given up after a bound, so no run outlives its limits.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovik::menu {

// The bytes kept from one output stream, never more than its limit.
struct ToolPipeOutput {
  std::string data;
  // The stream held more than the limit, or a read failed.
  bool failed = false;
  std::size_t limit = 0;

  // Reads what the pipe holds now, keeping at most `limit` bytes in all and dropping the rest;
  // false once the stream has ended or failed.
  bool Drain(int fd);
};

class ToolRun {
 public:
  // Called once, from the event loop, when the child has been reaped and both streams are done.
  using Done = std::function<void(ToolRun&)>;

  struct Spec {
    std::string program;
    std::vector<std::string> arguments;  // without the program itself
    std::vector<std::string> environment;
    std::optional<std::string> input;
    std::chrono::milliseconds time_limit{0};
    std::chrono::milliseconds terminate_grace{0};
    // How long the streams are still read once the child's group is gone.
    std::chrono::milliseconds drain_bound{0};
    std::size_t stdout_limit = 0;
    std::size_t stderr_limit = 0;
  };

  // The running child, or nothing when it could not be started.
  static std::unique_ptr<ToolRun> Launch(const Spec& spec, Done done);
  // A run ended early (the application goes away) kills the child's group and reaps the child.
  ~ToolRun();
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  // The child exited with status 0; meaningful once Done was called.
  bool Succeeded() const;
  const ToolPipeOutput& Output() const { return output_; }
  const ToolPipeOutput& ErrorOutput() const { return error_output_; }

 private:
  struct Stream {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
  };

  ToolRun(const Spec& spec, Done done);
  void Watch(Stream& stream, QSocketNotifier::Type type, const std::function<void()>& ready);
  static void Close(Stream& stream);
  void ReadStream(Stream& stream, ToolPipeOutput& output);
  void WriteInput();
  void TimeLimitReached();
  void ChildExited();
  void FinishWhenDone();

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool done_called_ = false;
  std::optional<int> wait_status_;
  std::string input_;
  std::size_t input_written_ = 0;
  std::chrono::milliseconds terminate_grace_;
  std::chrono::milliseconds drain_bound_;
  ToolPipeOutput output_, error_output_;
  Stream stdout_, stderr_, stdin_, exited_;
  QObject context_;
  QTimer limit_timer_, kill_timer_, drain_timer_;
  Done done_;
};

}  // namespace tovik::menu
