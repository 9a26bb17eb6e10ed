// The handover from a running older service: it is asked to stop protecting and clean up, its job
// is stopped and its process awaited, and an idle protection preference makes the new service
// start without touching the network.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace tovik::setup {

inline constexpr const char* kControlSocket = "/var/run/tovik-proxy/control.sock";
inline constexpr const char* kProtectionPreference =
    "/var/db/tovik_proxy/managed-network.json.protection.json";
inline constexpr const char* kJobName = "system/local.tovik.proxy.core";

inline constexpr auto kIdleLimit = std::chrono::seconds(35);
inline constexpr auto kStopLimit = std::chrono::seconds(45);

using Clock = std::chrono::steady_clock;

// Connects to the old service's socket; when a service owned by root answers, makes it idle. No
// socket, or nobody listening, means there is nothing to hand over from.
base::Status PrepareExistingCore(const std::string& socket_path);

// Sends "disable-protection" on the open connection and succeeds only when the reply says
// "disconnected" without an error, all within `limit`.
base::Status IdleCore(int fd, std::chrono::milliseconds limit);

// Finds the job's process, checks that root owns it, boots the job out and waits for the process
// to end, all within one 45 s limit.
base::Status StopExisting();

// What the kernel tells of one process: its owner, when it started, and whether it has ended but
// not yet been reaped.
struct ProcessRecord {
  uid_t uid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
  bool zombie = false;
};

// From /proc/PID/stat and /proc/PID/status; nothing when the process cannot be read.
std::optional<ProcessRecord> ReadProcessRecord(pid_t pid);

// Until the process `pid` that started at `start_time` is gone (no such process, a zombie, or the
// ID taken by a newer process), polling every 100 ms until `deadline`.
base::Status WaitForCoreExit(Clock::time_point deadline, pid_t pid, std::uint64_t start_time);

// Replaces the preference with {"enabled":false}; an existing one must be root's private file.
base::Status WriteIdlePreference(const std::string& path);

}  // namespace tovik::setup
