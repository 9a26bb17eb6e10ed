// Starts clash_controller.py (see there) as a process named like a proxy application's core (by
// default the supported application's), so that lsof finds that name on its ports, and stops it.
// Needs python3 at /usr/bin/python3 and TOVIK_CLASH_CONTROLLER, the script's path, defined by the
// test target.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/test_files.h"

namespace tovik::standins {

class ClashController {
 public:
  struct Options {
    std::string mode = "configs";
    std::string secret;
    std::string unix_socket;  // empty: a loopback TCP controller
    std::string user;         // run as this user; empty: as the test
    // The process's name, as lsof shows it on the controller's and the mixed port.
    std::string core_name = "verge-mihomo";
  };

  explicit ClashController(const Options& options) {
    namespace fs = std::filesystem;
    fs::permissions(dir_.Path(), fs::perms::all);  // the other user writes its state here too
    const std::string program = dir_.Path() + "/" + options.core_name;
    fs::copy_file(fs::canonical("/usr/bin/python3"), program);
    std::vector<std::string> args;
    if (!options.user.empty()) {
      args = {"/usr/bin/setpriv", "--reuid=" + options.user, "--regid=" + options.user,
              "--clear-groups"};
    }
    args.insert(args.end(), {program, TOVIK_CLASH_CONTROLLER, options.mode, options.secret,
                             dir_.Path(), options.unix_socket});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp) != 0) pid_ = -1;
    WaitReady();
  }
  ~ClashController() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ClashController(const ClashController&) = delete;
  ClashController& operator=(const ClashController&) = delete;

  bool Ready() const { return mixed_port_ != 0; }
  pid_t Pid() const { return pid_; }
  int ControllerPort() const { return controller_port_; }
  int MixedPort() const { return mixed_port_; }
  std::string Directory() const { return dir_.Path(); }
  // "PATH AUTHORIZATION" of every request served, in order.
  std::vector<std::string> Requests() const {
    std::ifstream log(dir_.Path() + "/requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

 private:
  void WaitReady() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < give_up) {
      std::ifstream ready(dir_.Path() + "/ready.json");
      if (ready) {
        const auto info = nlohmann::json::parse(ready, nullptr, false);
        controller_port_ = info.value("controller", 0);
        mixed_port_ = info.value("mixed", 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  base::testfs::TempDir dir_{"clash-controller"};
  pid_t pid_ = -1;
  int controller_port_ = 0;
  int mixed_port_ = 0;
};

}  // namespace tovik::standins
