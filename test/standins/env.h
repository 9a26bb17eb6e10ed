// A private mount and network namespace in which the stand-in system tools sit at the macOS
// tools' real paths (/sbin/pfctl, /sbin/route, /sbin/ifconfig, /usr/sbin/scutil,
// /usr/bin/dscacheutil), for tests that run the service's own code against them.
//
//   auto env = Environment::Create();   // skip with UnavailableReason() first
//   (*env)->AddUtun("utun7");
//   auto result = (*env)->Run({.argv = {"/sbin/route", "-n", "get", "-inet", "10.254.79.5"}});
//   for (const CallRecord& call : *(*env)->Calls()) ...
//
// Inside, /usr, /etc and /var are overlays whose changes vanish with the namespace, /run is an
// empty tmpfs, loopback is up and en0 (a persistent tap) holds kEn0Address with a default route
// via kEn0Gateway. Unknown argument vectors that a tool refused fail the test at destruction
// unless TakeUnsupported() collected them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"
#include "test/standins/state.h"

namespace tovik::standins {

inline constexpr const char* kEn0Address = "192.0.2.10";
inline constexpr const char* kEn0Gateway = "192.0.2.1";

// The built stand-in program that the namespace shows at every tool's path.
const char* StandinProgram();

// Why the environment cannot be made here (not root, no overlayfs, tun, nft, unshare or nsenter),
// or nothing.
std::optional<std::string> UnavailableReason();

struct Command {
  std::vector<std::string> argv;
  std::string input;
  // The whole environment; by default only a PATH of the system directories.
  std::optional<std::vector<std::string>> env;
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

// A command started in the namespace and not yet waited for; killed and reaped if dropped.
class Child {
 public:
  Child(pid_t pid, std::string out_path, std::string err_path);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  base::Status Signal(int signal) const;
  // The exit and both streams once the child has ended; an error when `timeout` passes first.
  base::Result<base::ProcessResult> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_;
  std::string out_path_, err_path_;
};

struct Options {
  // Directories to make at the root (such as "/Library"), which the host does not have. The
  // namespace then gets a root of its own, a tmpfs holding these and binds of every entry of the
  // host's root, so that nothing is made on the host.
  std::vector<std::string> root_directories;
};

class Environment {
 public:
  static base::Result<std::unique_ptr<Environment>> Create(Options options = {});
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // Runs a command inside and waits for it (up to its timeout).
  base::Result<base::ProcessResult> Run(const Command& command) const;
  // Starts a command inside; its streams go to files that Wait reads.
  base::Result<Child> Spawn(const Command& command) const;
  // The command that runs the rest of its arguments inside, for callers that spawn on their own.
  std::vector<std::string> Entering() const;

  // Runs `f` on a fresh thread that joined the namespace's mount and network namespaces (after
  // unsharing its file-system attributes). Files, sockets and children made there are the
  // namespace's; sockets may be used from any thread afterwards.
  template <class F>
  auto InNamespace(F f) const -> decltype(f()) {
    std::optional<decltype(f())> result;
    OnJoinedThread([&] { result.emplace(f()); });
    return std::move(*result);
  }

  // A persistent tun device named like the service's utun, up, without an address.
  base::Status AddUtun(const std::string& name) const;

  // Every call the tools logged, oldest first.
  base::Result<std::vector<CallRecord>> Calls() const;
  base::Status ClearCalls() const;
  // The refused calls so far; a test that means to provoke refusals collects them here.
  std::vector<CallRecord> TakeUnsupported();

  base::Result<State> ReadState() const;
  // Seeds the tools' state under their lock; the nftables mirror follows when it is on.
  base::Status UpdateState(const std::function<void(State&)>& change) const;
  base::Status ResetState() const;
  base::Status InjectFault(const Fault& fault) const;
  base::Status ClearFaults() const;
  // From now on the anchor's rules drop packets for real (an nftables output chain).
  base::Status EnableFirewallMirror() const;
  // What a restart of the machine clears: the anchor, its tables and the enable references, the
  // system's resolver caches, every utun device with its routes, /run, and every process.
  base::Status Reboot() const;

  // Processes in the namespace other than its holder.
  std::vector<pid_t> Processes() const;
  pid_t HolderPid() const { return holder_; }
  // Where the host sees the namespace's upper layer of a path under /usr, /etc or /var.
  std::string HostPath(const std::string& inside) const;
  const std::string& Root() const { return root_; }

 private:
  Environment(std::string root, Options options)
      : root_(std::move(root)), options_(std::move(options)) {}
  base::Status Start();
  // Moves the namespace onto a root of its own that holds the extra root directories.
  base::Status MakeOwnRoot() const;
  std::string StateFile(const char* name) const { return root_ + "/state/" + name; }
  base::Status Mount() const;
  // Runs `body` on a thread inside; aborts when the thread cannot join, which the namespace's
  // holder living as long as this object rules out.
  void OnJoinedThread(const std::function<void()>& body) const;
  base::Status RunChecked(std::vector<std::string> argv) const;
  base::Status SyncMirror() const;
  void KillProcesses() const;

  std::string root_;  // the host directory with the state and the overlays' layers
  Options options_;
  pid_t holder_ = -1;
  int mnt_fd_ = -1, net_fd_ = -1;
  std::size_t unsupported_taken_ = 0;
};

}  // namespace tovik::standins
