// The only place that starts the command-line tool. Every operation of the application runs
// `tovik-cli` once, from the directory of the application's own executable, with "-user-view"
// ahead of the command and without the control-socket variable in its environment. Read-only
// commands run side by side; every other command waits for the one before it, in the order they
// were asked for. A run is limited in time and in how much of its output is kept, and what it
// printed becomes a result for the caller; English error text never reaches the user, only the
// known sentences of the tool or a fallback.
//
// A runner belongs to the thread whose event loop it runs on (the main thread): it is called
// there, and its completions run there, never before the call that asked for them has returned.
#pragma once

#include <QObject>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/TovikProxyMenu/records/records.h"

namespace tovik::menu {

class ToolRun;

inline constexpr std::string_view kToolName = "tovik-cli";
inline constexpr std::string_view kScannerName = "tovik-appscan";
inline constexpr std::string_view kUserViewFlag = "-user-view";
inline constexpr std::string_view kControlSocketVariable = "TOVIK_PROXY_CONTROL_SOCKET";
inline constexpr std::chrono::milliseconds kToolTimeLimit{45'000};
inline constexpr std::chrono::milliseconds kTerminateGrace{2'000};
inline constexpr std::size_t kStdoutLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kStderrLimit = 64 * 1024;

// The sentences the tool may print for the user.
bool IsAllowedSentence(std::string_view text);
const std::vector<std::string_view>& AllowedSentences();

// The trimmed text when it is one of the allowed sentences, `fallback` for any other text, and
// nothing for no text or white space only.
std::optional<std::string> SafeUserMessage(const std::optional<std::string>& text,
                                           std::string_view fallback);

// Whether `arguments` start with one of the commands that only read: "status", "routes",
// "acceleration", "site-info", "network-check".
bool IsReadOnlyCommand(const std::vector<std::string>& arguments);

// What one run hands back: the tool's standard output unless a stream went over its limit or
// failed, and a message, localised, when the run failed.
struct ToolResult {
  std::optional<std::string> data;
  std::optional<std::string> message;
};

class ToolRunner {
 public:
  using Completion = std::function<void(ToolResult)>;
  using StatusCompletion =
      std::function<void(std::optional<CoreStatus> status, std::optional<std::string> message)>;

  // `tool_directory` holds `tovik-cli`; the application passes the directory of its own
  // executable (ApplicationDirectory).
  explicit ToolRunner(std::string tool_directory);
  // Runs still going are ended with their process groups; their completions are not called.
  ~ToolRunner();
  ToolRunner(const ToolRunner&) = delete;
  ToolRunner& operator=(const ToolRunner&) = delete;

  static std::string ApplicationDirectory();

  // Runs the tool with `arguments` (the command and its own arguments), writing `input` to its
  // standard input; `completion` is called exactly once.
  void RunTool(std::vector<std::string> arguments, std::optional<std::string> input,
               std::chrono::milliseconds time_limit, Completion completion);

  // Runs the scanner `tovik-appscan`, which lies beside the tool, without arguments; it only
  // reads, so it runs side by side with the other runs.
  void RunScanner(std::chrono::milliseconds time_limit, Completion completion);

  // A command whose output is the status record. Every command but "status" first counts a
  // change (MutationGeneration), so that status answers asked for before it can be dropped.
  void Request(const std::string& command, const std::optional<std::string>& argument,
               std::optional<std::string> input, StatusCompletion completion);

  std::uint64_t MutationGeneration() const { return mutation_generation_; }

 private:
  struct Job {
    std::string program;
    std::vector<std::string> arguments;
    std::optional<std::string> input;
    std::chrono::milliseconds time_limit;
    Completion completion;
    bool serial = false;
  };

  void Start(Job job);
  void StartNextSerial();
  void Finished(ToolRun* run, const Job& job);
  void Complete(Completion completion, ToolResult result);

  std::string tool_directory_;
  std::deque<Job> serial_queue_;
  bool serial_running_ = false;
  std::vector<std::unique_ptr<ToolRun>> runs_;
  std::uint64_t mutation_generation_ = 0;
  QObject context_;
};

}  // namespace tovik::menu
