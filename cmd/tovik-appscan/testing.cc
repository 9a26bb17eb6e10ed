#include "cmd/tovik-appscan/testing.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/files.h"

namespace tovik::appscan::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> As(std::optional<uid_t> user, std::vector<std::string> argv) {
  if (!user) return argv;
  const std::string id = std::to_string(*user);
  argv.insert(argv.begin(),
              {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  return argv;
}

}  // namespace

std::string MakeBundle(const std::string& dir, const std::string& name,
                       const std::string& executable, const std::string& program,
                       const std::string& plist, bool binary) {
  const fs::path contents = fs::path(dir) / (name + ".app") / "Contents";
  fs::create_directories(contents / "MacOS");
  const fs::path exe = contents / "MacOS" / executable;
  fs::copy_file(program, exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms(0755));
  if (!plist.empty()) {
    auto written = base::RunProcess(
        {.argv = {"/usr/bin/python3", "-c",
                  "import json, plistlib, sys\n"
                  "kind = plistlib.FMT_BINARY if sys.argv[3] == 'binary'"
                  " else plistlib.FMT_XML\n"
                  "with open(sys.argv[1], 'wb') as f:\n"
                  "    plistlib.dump(json.loads(sys.argv[2]), f,"
                  " fmt=kind)\n",
                  (contents / "Info.plist").string(), plist, binary ? "binary" : "xml"}});
    if (!written || !written->Success()) std::abort();
  }
  for (fs::path p = contents; p != fs::path(dir); p = p.parent_path()) {
    fs::permissions(p, fs::perms(0755));
  }
  return exe.string();
}

pid_t Start(const std::vector<std::string>& argv, std::optional<uid_t> user) {
  const std::vector<std::string> full = As(user, argv);
  std::vector<char*> args;
  for (const std::string& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool WaitZombie(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

base::ProcessResult RunScanner(const std::vector<std::string>& args, std::optional<uid_t> user) {
  std::vector<std::string> argv{TOVIK_BINARY_DIR "/cmd/tovik-appscan/tovik-appscan"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = base::RunProcess({.argv = As(user, argv), .timeout = std::chrono::seconds(60)});
  if (!run) std::abort();
  return *run;
}

SharedDir::SharedDir() {
  std::string pattern = (fs::temp_directory_path() / "appscan-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
  ::chmod(path_.c_str(), 0755);
}

SharedDir::~SharedDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace tovik::appscan::testing
