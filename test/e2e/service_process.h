// The service's own program run inside a namespace, as the tests of the program see it.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "test/e2e/proxy_path.h"
#include "test/netns/netns.h"

extern char** environ;

namespace tovik::e2e {

inline const std::string kService = TOVIK_BINARY_DIR "/cmd/tovik-core/tovik-core";
// "2026/12/31 01:02:03 text": the log line of a fatal message.
inline std::regex FatalLine(const std::string& text) {
  return std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + text);
}

// The command that runs the rest of its arguments inside `ns`.
inline std::vector<std::string> Entering(const netns::Namespace& ns) {
  return {"ip", "netns", "exec", ns.Name()};
}

// A running service inside a namespace: standard output through a pipe, standard error to a file.
class Service {
 public:
  Service(netns::Namespace& ns, const std::vector<std::string>& flags, const std::string& err_path)
      : Service(Entering(ns), flags, err_path) {}
  // Run by `enter`, a command that runs the rest of its arguments inside a namespace.
  Service(std::vector<std::string> enter, const std::vector<std::string>& flags,
          const std::string& err_path) {
    std::vector<std::string> argv = std::move(enter);
    argv.push_back(kService);
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdout_.Reset(out[0]);
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
  }

  // The next line of standard output, waiting up to `timeout`; empty when none came. A line that
  // has begun is read to its end, for up to `timeout` more.
  std::string NextLine(std::chrono::milliseconds timeout) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < (line.empty() ? until : until + timeout)) {
      pollfd ready{stdout_.Get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char c = 0;
      if (::read(stdout_.Get(), &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  void Signal(int number) const { ::kill(pid_, number); }

  // Waits until the program has taken SIGTERM over from its default action (the process blocks
  // it, since one thread of its own waits for it).
  bool WaitSigtermBlocked(std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      std::ifstream status(fmt::format("/proc/{}/status", pid_));
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:") &&
            (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1)) {
          return true;
        }
      }
    }
    return false;
  }

  // The wait status once the process has ended.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  base::UniqueFd stdout_;
};

// A fresh namespace without a device and the files of a run, for each test of the program.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns::UnavailableReason()) GTEST_SKIP() << *why;
    auto ns = NamespaceWithoutDevice();
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = std::move(*ns);
    auto files = ServiceFiles::Write();
    ASSERT_TRUE(files) << files.error().Text();
    files_ = *files;
  }
  void TearDown() override { files_.Remove(); }

  std::unique_ptr<netns::Namespace> ns_;
  ServiceFiles files_;
};

}  // namespace tovik::e2e
