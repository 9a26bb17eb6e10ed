// What the stand-in system tools and their harness share: where the tools keep their state inside
// the namespace, and the shape of that state, its injected faults and the call log's records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "test/standins/netservices.h"

namespace tovik::standins {

// The namespace sees the harness's state directory here; the tools need no environment to find it.
inline constexpr const char* kStateDir = "/usr/lib/tovik-standins";
inline constexpr const char* kStateFile = "state.json";
inline constexpr const char* kCallLogFile = "calls.jsonl";
// Every tool run and every harness change of the state holds an exclusive flock on this file.
inline constexpr const char* kLockFile = "lock";

// The nftables table that mirrors the packet-filter anchor (output hook) when the mirror is on.
inline constexpr const char* kMirrorTable = "tovik_standin_pf";

// The one anchor the managed network works in; any other is refused as an unknown call.
inline constexpr const char* kAnchor = "com.apple/tovik_proxy_client";

enum class FaultKind {
  kFail,              // exit with `exit_status`, writing `stderr` text
  kHang,              // never return
  kHangWithChild,     // never return, with a child of the tool holding stdout and stderr open
  kKillCallerBefore,  // SIGKILL the parent and exit without doing the call
  kKillCallerAfter,   // do the call, then SIGKILL the parent
};

// A fault fires for calls of `tool` whose arguments begin with `args_prefix`, `times` times
// (0: every time), once the first `skip` of those calls have run as usual.
struct Fault {
  std::string tool;
  std::vector<std::string> args_prefix;
  FaultKind kind = FaultKind::kFail;
  int exit_status = 1;
  std::string stderr_text;
  int times = 0;
  int skip = 0;
};

// A job launchd has loaded: its domain and label ("system/local.tovik.proxy.core"), the property
// list it was loaded from, and the process running it (0: none).
struct LaunchdJob {
  std::string name;
  std::string plist;
  int pid = 0;
};

struct State {
  // The anchor's rules as `pfctl -s rules` lists them, one per line.
  std::vector<std::string> anchor_rules;
  // Tables of the anchor: name to addresses or prefixes, as `-T show` lists them.
  std::vector<std::pair<std::string, std::vector<std::string>>> tables;
  // Enable references held on the packet filter; it is enabled while any is held.
  std::vector<std::string> tokens;
  bool mirror = false;
  // Scoped resolvers the system still lists beside those of /etc/resolver.
  std::vector<std::string> lingering_domains;
  // The directory service's host cache: name to its cached addresses.
  std::vector<std::pair<std::string, std::vector<std::string>>> host_cache;
  std::vector<Fault> faults;
  std::vector<LaunchdJob> launchd_jobs;
  // The network services of networksetup and of the proxy side of scutil.
  NetServices network;
};

struct InheritedFd {
  int fd = -1;
  std::string target;  // what /proc/self/fd/N names
};

struct CallRecord {
  std::string tool;
  std::vector<std::string> args;  // without argv[0]
  std::string input;
  std::optional<int> exit_status;  // none for a call that hangs
  std::vector<InheritedFd> fds;    // descriptors beyond 0 to 2 the tool was started with
  int pid = 0, ppid = 0;
  std::string fault;         // the injected fault's name, empty for none
  int child_pid = 0;         // the child a hanging-with-child fault left holding the pipes
  bool unsupported = false;  // an argument vector the tool does not know
};

// The state file's and the call log's text; reading gives nothing for a text not of that shape.
std::string EncodeState(const State& state);
std::optional<State> DecodeState(const std::string& text);
std::string EncodeCall(const CallRecord& record);  // one line, without the line feed
std::optional<CallRecord> DecodeCall(const std::string& line);

std::string FaultName(FaultKind kind);

// The state file at `path`: an empty state when there is none, nothing when it cannot be read.
std::optional<State> ReadStateFile(const std::string& path);
// Replaces the state file through a temporary beside it; false when that fails.
bool WriteStateFile(const std::string& path, const State& state);

// The exclusive flock on the lock file at `path`, held until released or destroyed.
class StateLock {
 public:
  explicit StateLock(const std::string& path);
  ~StateLock() { Release(); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_;
};

}  // namespace tovik::standins
