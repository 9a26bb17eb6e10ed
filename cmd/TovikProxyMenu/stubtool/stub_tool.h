// A stand-in `tovik-cli` for the application's tests: a shell script in a directory of its own
// that logs the start and the end of every run with its arguments and the time, and answers each
// command from that command's fixture files (the output, the exit status, the sentence on
// standard error and a delay).
#pragma once

#include <QTemporaryDir>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::menu::testing {

struct StubAnswer {
  std::string output;
  int exit_status = 0;
  std::string error;
  double delay_seconds = 0;
};

// One run as the log shows it; `end` is absent while it runs.
struct StubRun {
  std::vector<std::string> arguments;  // the command first, without "-user-view"
  double start = 0;
  std::optional<double> end;
};

class StubTool {
 public:
  StubTool();

  std::string Directory() const { return directory_.path().toStdString(); }
  // How `command` answers from now on; a command without an answer prints nothing and exits 0.
  void Answer(std::string_view command, const StubAnswer& answer) const;
  // Removes the tool, so that runs fail to start.
  void Remove() const;

  std::vector<StubRun> Runs() const;
  std::vector<StubRun> RunsOf(std::string_view command) const;
  // The arguments of every run in the order they started.
  std::vector<std::string> Commands() const;

 private:
  void Write(std::string_view name, std::string_view text) const;

  QTemporaryDir directory_;
};

// A status record as "status" and the commands that change the state print it.
std::string StatusJson(std::string_view state, std::string_view extra = "");
// An account record that is active, for StatusJson's `extra`.
inline constexpr std::string_view kActiveAccount =
    R"("subscription":{"quota_bytes":100000000000,"remaining_bytes":40000000000,)"
    R"("device_limit":3,"online_devices":1,"active":true})";
std::string NetworkReportJson(bool needs_attention);

}  // namespace tovik::menu::testing
