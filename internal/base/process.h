// Child processes started from an argument vector (never through a shell), with input, captured
// output, caps and a deadline that kills the child's whole process group.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tovik::base {

inline constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

struct ProcessSpec {
  // argv[0] is the program: run as given when it holds a "/", otherwise looked up in the absolute
  // directories of this process's PATH (relative entries such as "." are skipped).
  std::vector<std::string> argv;
  // Written to the child's standard input, which is then closed; a child that exits without
  // reading it is no error.
  std::string input;
  // Zero means no time limit of its own (the context may still end the run).
  std::chrono::milliseconds timeout{0};
  // When not zero, the end of the run first sends SIGTERM to the process group, keeps reading and
  // sends SIGKILL only if the child has not finished after this grace.
  std::chrono::milliseconds kill_grace{0};
  // Bytes of each stream kept; the rest is read and dropped, and the stream marked truncated.
  std::size_t stdout_cap = kNoCap;
  std::size_t stderr_cap = kNoCap;
  // Standard error goes into the standard output pipe, so `out` holds both streams in the order
  // the child wrote them (under stdout_cap) and `err` stays empty.
  bool combine_output = false;
  // Standard error goes to /dev/null instead of a pipe; `err` stays empty.
  bool discard_stderr = false;
  // A stream that goes over its cap ends the run at once: the process group is killed as at the
  // deadline, and the stream is marked truncated.
  bool kill_over_cap = false;
  // The child's whole environment ("NAME=value" entries); absent means this process's environment.
  std::optional<std::vector<std::string>> env;
  // Directory the child starts in; empty means this process's.
  std::string working_dir;
};

struct ProcessResult {
  int exit_status = -1;    // -1 when the child was ended by a signal
  int term_signal = 0;     // the signal that ended the child, 0 when it exited
  bool timed_out = false;  // killed because the timeout passed or the context ended
  std::string out, err;
  bool out_truncated = false, err_truncated = false;

  bool Success() const { return exit_status == 0; }
  // Why the run failed in the usual words: "exit status 3" or "signal: killed"; nothing on success.
  std::optional<Error> Failure() const;
};

// Runs the child to its end and reaps it. The child gets only its three standard streams. The error
// is only for a child that could not be started
// ("exec: \"name\": executable file not found in $PATH", "fork/exec PATH: permission denied");
// a child that ran is a result, whatever its exit. At the timeout, or when `ctx` ends, SIGKILL goes
// to the child's process group (after SIGTERM and the grace, when one is set), so its own children
// end as well.
Result<ProcessResult> RunProcess(const ProcessSpec& spec, const Context* ctx = nullptr);

// The text without ASCII or Unicode white space at either end.
std::string TrimOutput(std::string_view text);

}  // namespace tovik::base
