/*
 * Writes the shell script that plays the tool and talks to it through files in one temporary
 * directory. Answer leaves four fixture files per command, the script reads them when it runs and
 * appends to "log", and Runs parses that log afresh on each call. RunsOf and Commands are views of
 * what Runs returns, so they too show the state of the log at the time of the call.
 */
#include "cmd/TovikProxyMenu/stubtool/stub_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace tovik::menu::testing {
namespace {

// Each run appends whole lines "start|end <time> <arguments>"; the first argument,
// "-user-view", is dropped.
constexpr std::string_view kScript = R"sh(#!/bin/sh
dir=$(dirname "$0")
shift
cmd="$1"
echo "start $(date +%s.%N) $*" >> "$dir/log"
[ -f "$dir/$cmd.delay" ] && sleep "$(cat "$dir/$cmd.delay")"
[ -f "$dir/$cmd.err" ] && cat "$dir/$cmd.err" >&2
[ -f "$dir/$cmd.out" ] && cat "$dir/$cmd.out"
echo "end $(date +%s.%N) $*" >> "$dir/log"
exit "$(cat "$dir/$cmd.exit" 2>/dev/null || echo 0)"
)sh";

// Splits at white space, while the script logs its arguments joined by blanks: an argument "a b"
// comes back as two words and an empty one vanishes.
std::vector<std::string> Words(std::istream& in) {
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

StubTool::StubTool() {
  Write("tovik-cli", kScript);
  ::chmod((Directory() + "/tovik-cli").c_str(), 0755);
}

void StubTool::Write(std::string_view name, std::string_view text) const {
  std::ofstream(Directory() + "/" + std::string(name)) << text;
}

// The script reads the delay first and the other three files after sleeping, so an Answer given
// during a delay also changes what the waiting run prints and how it exits.
void StubTool::Answer(std::string_view command, const StubAnswer& answer) const {
  const std::string name(command);
  Write(name + ".out", answer.output);
  Write(name + ".exit", std::to_string(answer.exit_status));
  Write(name + ".err", answer.error);
  Write(name + ".delay", std::to_string(answer.delay_seconds));
}

void StubTool::Remove() const { ::unlink((Directory() + "/tovik-cli").c_str()); }

std::vector<StubRun> StubTool::Runs() const {
  std::ifstream log(Directory() + "/log");
  std::vector<StubRun> runs;
  // Runs still going, by their arguments, oldest first.
  std::multimap<std::vector<std::string>, std::size_t> open;
  // Runs may overlap, so an end line is matched to its start by the arguments: "start 1.0 status",
  // "start 1.5 connect", "end 2.0 status" gives the first run an end of 2.0 and leaves the second
  // without one.
  for (std::string line; std::getline(log, line);) {
    std::istringstream in(line);
    std::string mark;
    double at = 0;
    in >> mark >> at;
    std::vector<std::string> arguments = Words(in);
    if (mark == "start") {
      // `runs.size()` is the index the run is about to take. The key is copied here, before the
      // next line moves the arguments away.
      open.emplace(arguments, runs.size());
      runs.push_back({.arguments = std::move(arguments), .start = at});
    } else if (auto it = open.find(arguments); it != open.end()) {
      runs[it->second].end = at;
      open.erase(it);
    }
  }
  return runs;
}

std::vector<StubRun> StubTool::RunsOf(std::string_view command) const {
  std::vector<StubRun> runs;
  for (StubRun& run : Runs()) {
    if (!run.arguments.empty() && run.arguments.front() == command) runs.push_back(run);
  }
  return runs;
}

std::vector<std::string> StubTool::Commands() const {
  std::vector<std::string> commands;
  for (const StubRun& run : Runs()) {
    std::string text;
    for (const std::string& argument : run.arguments) text += (text.empty() ? "" : " ") + argument;
    commands.push_back(text);
  }
  return commands;
}

std::string StatusJson(std::string_view state, std::string_view extra) {
  // "desired" follows from the state: "offline" still gives true, "disconnected" gives false.
  // `extra` is appended as bare members, such as kActiveAccount.
  std::string json =
      R"({"state":")" + std::string(state) + R"(","desired":)" +
      (state == "connected" || state == "starting" || state == "offline" ? "true" : "false") +
      R"(,"route_id":"r1","route_mode":true,"route_name":"Tokyo",)"
      R"("upload_bytes":1500000,"download_bytes":32000000)";
  if (!extra.empty()) json += "," + std::string(extra);
  return json + "}";
}

std::string NetworkReportJson(bool needs_attention) {
  // One flag sets three members together: true gives "warning", "proxy" and true, false gives
  // "ok", "none" and false.
  return std::string(R"({"level":")") + (needs_attention ? "warning" : "ok") +
         R"(","title":"proxy checked","description":"","action":")" +
         (needs_attention ? "proxy" : "none") + R"(","action_title":"","needs_attention":)" +
         (needs_attention ? "true" : "false") + R"(,"clash_backup":false,"system_backup":false})";
}

}  // namespace tovik::menu::testing
