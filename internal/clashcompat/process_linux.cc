/*
 * Answers questions about a process from its entries in /proc, read afresh at each call. The
 * ownership check builds on the status lookup, while the executable path comes from a separate
 * link. A failure to read or parse gives no value. An answer describes one moment only, as the
 * process may end right after.
 */
#include "internal/clashcompat/process_linux.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "internal/base/files.h"
#include "internal/base/utf8.h"

namespace tovik::clashcompat {
namespace {

constexpr std::size_t kMaxStatus = 1 << 16;

// The text after "NAME:" on its line of /proc/PID/status, trimmed.
std::string_view StatusField(std::string_view status, std::string_view name) {
  for (std::size_t start = 0; start < status.size();) {
    std::size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view line = status.substr(start, end - start);
    if (line.starts_with(name) && line.substr(name.size()).starts_with(':')) {
      return base::TrimSpace(line.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

std::optional<ProcessInfo> ProcessInfoOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto status = base::ReadRegularFile(fmt::format("/proc/{}/status", pid), kMaxStatus);
  if (!status) return std::nullopt;
  // "Uid:" lists the real, effective, saved and file-system IDs.
  std::string_view uids = StatusField(*status, "Uid");
  // Drops the real ID. With real ID 1000 and effective ID 1001, the text then starts at 1001 and
  // the parse stops at the next tab. If there is just one number, nothing is left and the parse
  // fails.
  uids.remove_prefix(std::min(uids.find_first_of(" \t"), uids.size()));
  uids = base::TrimSpace(uids);
  unsigned effective = 0;
  const auto [end, error] = std::from_chars(uids.data(), uids.data() + uids.size(), effective);
  if (error != std::errc() || end == uids.data()) return std::nullopt;
  const std::string_view state = StatusField(*status, "State");
  // A status without a State line counts as ended.
  return ProcessInfo{.effective_uid = effective,
                     .ended = state.empty() || state[0] == 'Z' || state[0] == 'X'};
}

std::optional<std::string> ExecutablePathOf(pid_t pid) {
  std::string target(4096, '\0');
  const ssize_t n =
      ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), target.data(), target.size());
  // readlink cuts a long target without saying so, so a full buffer is refused: 4095 bytes is the
  // longest path returned.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

bool OwnedByUs(pid_t pid) {
  const std::optional<ProcessInfo> info = ProcessInfoOf(pid);
  return info && !info->ended && info->effective_uid == ::geteuid();
}

}  // namespace tovik::clashcompat
