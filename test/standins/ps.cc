// ps -axo uid=,comm= (and with -ww): every process as macOS lists it, its effective user ID and
// the full path of its executable, where the real ps of Linux prints only a short name.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test/standins/tool.h"

namespace tovik::standins {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The effective user ID, the second number of the "Uid:" line.
std::optional<unsigned> EffectiveUid(const std::string& status) {
  const std::size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream fields(status.substr(at + 5));
  unsigned real = 0, effective = 0;
  if (!(fields >> real >> effective)) return std::nullopt;
  return effective;
}

// The executable's path where it can be read, else the short name.
std::string Command(const std::string& proc) {
  char target[4096];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) return std::string(target, static_cast<std::size_t>(n));
  std::string comm = Slurp(proc + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

Outcome ProcessList() {
  std::vector<int> pids;
  if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(dir)) {
      const int pid = std::atoi(entry->d_name);
      if (pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
  }
  std::ranges::sort(pids);
  std::string out;
  for (int pid : pids) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::optional<unsigned> uid = EffectiveUid(Slurp(proc + "/status"));
    if (!uid) continue;
    char line[64];
    std::snprintf(line, sizeof line, "%5u ", *uid);
    out += line + Command(proc) + "\n";
  }
  return {0, out, ""};
}

}  // namespace

std::optional<Action> PsAction(const Args& args) {
  if (Matches(args, {"-axo", "uid=,comm="}) || Matches(args, {"-ww", "-axo", "uid=,comm="})) {
    return Action{false, [](State&, const std::string&) { return ProcessList(); }};
  }
  return std::nullopt;
}

}  // namespace tovik::standins
