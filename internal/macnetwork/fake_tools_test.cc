#include "internal/macnetwork/fake_tools_test.h"

#include <algorithm>

namespace tovik::macnetwork {

base::Result<std::string> FakeTools::ReadList(const std::string& service) {
  ++reads_;
  if (before_read) before_read(reads_);
  const std::vector<std::string>& list = lists[service];
  if (list.empty()) return "There aren't any bypass domains set on " + service + ".\n";
  std::string out;
  for (const std::string& entry : list) out += entry + "\n";
  return out;
}

base::Result<std::string> FakeTools::Handle(const ToolRun& run) {
  std::string line = run.tool;
  for (const std::string& arg : run.args) line += " " + arg;
  if (!run.input.empty()) line += " < " + run.input.substr(0, run.input.find('\n'));
  log.push_back(line);
  if (std::ranges::find(failures_, line) != failures_.end()) {
    return std::unexpected(kErrCommandUnavailable);
  }
  if (auto it = answers_.find(line); it != answers_.end()) return it->second;
  if (run.tool == kNetworksetup && run.args.size() >= 2) {
    const std::string& service = run.args[1];
    if (run.args[0] == "-getproxybypassdomains") return ReadList(service);
    if (run.args[0] == "-setproxybypassdomains") {
      if (write_result) {
        if (auto s = write_result(); !s) return std::unexpected(s.error());
      }
      std::vector<std::string> entries(run.args.begin() + 2, run.args.end());
      if (entries == std::vector<std::string>{"Empty"}) entries.clear();
      lists[service] = entries;
      return "";
    }
  }
  return std::unexpected(kErrCommandUnavailable);
}

}  // namespace tovik::macnetwork
