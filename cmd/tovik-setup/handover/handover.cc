#include "cmd/tovik-setup/handover/handover.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <sstream>
#include <thread>

#include "cmd/tovik-setup/files/root_file.h"
#include "cmd/tovik-setup/inputs/inputs.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::setup {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr std::size_t kMaxReply = 65536;
constexpr std::string_view kIdleRequest = "{\"action\":\"disable-protection\"}\n";
constexpr std::string_view kIdlePreference = "{\"enabled\":false}\n";

constexpr const char* kUnreachable = "无法连接旧版后台，升级尚未更换文件，请退出 Tovik 后重试";
constexpr const char* kNoReply = "旧版后台未完成网络清理，升级尚未更换文件，请稍后重试";
constexpr const char* kNotIdle =
    "旧版后台网络清理未完成，升级尚未更换文件，请在 Tovik 中停用规则保护后重试";
constexpr const char* kStopFailed = "旧版后台未能停止，请稍后重试：";
constexpr const char* kStillRunning = "旧版后台尚未退出，升级尚未更换文件，请稍后重试";
constexpr const char* kUnconfirmed = "无法确认旧版后台已停止，升级尚未更换文件";

base::Status Fail(std::string text) { return std::unexpected(base::Error(std::move(text))); }

timeval ToTimeval(std::chrono::milliseconds d) {
  return {.tv_sec = static_cast<time_t>(d.count() / 1000),
          .tv_usec = static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// A stream connection to the socket, refused after the connect limit (the kernel counts a send
// timeout against a connect that waits for room in the listener's queue).
base::Result<base::UniqueFd> Connect(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::Error::Sys(errno, "socket"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return std::unexpected(base::Error::Sys(ENAMETOOLONG, "connect " + path));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const timeval limit = ToTimeval(kConnectLimit);
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(base::Error::Sys(errno, "connect " + path));
  }
  return fd;
}

// Only root's service may be told to hand over: anyone may have put a socket at the path before
// its directory is checked.
bool PeerIsRoot(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == 0;
}

base::Status SendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  const timeval limit = ToTimeval(Remaining(deadline));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return std::unexpected(base::Error::Sys(errno, "set deadline"));
  }
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Error::Sys(errno, "write control socket"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One JSON value from at most kMaxReply bytes before the deadline; nothing when none arrives.
std::optional<base::json::Value> ReadReply(int fd, Clock::time_point deadline) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    auto value = base::json::ReadFirst(buffer);
    if (value) return std::move(value->value);
    if (!value.error().Is(base::json::kErrUnexpectedEnd) || buffer.size() >= kMaxReply) {
      return std::nullopt;
    }
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int waited = ::poll(&ready, 1, static_cast<int>(Remaining(deadline).count()));
    if (waited < 0 && errno == EINTR) continue;
    if (waited <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kMaxReply - buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// The process ID of the job's "pid = N" line; 0 when there is none or it is not a number.
pid_t JobPid(const std::string& listing) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::string trimmed = base::TrimOutput(line);
    const auto equals = trimmed.find(" = ");
    if (equals == std::string::npos || trimmed.substr(0, equals) != "pid") continue;
    const std::string value = trimmed.substr(equals + 3);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), pid);
    return error == std::errc() && end == value.data() + value.size() ? pid : 0;
  }
  return 0;
}

bool ProcessAbsent(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

base::Status PrepareExistingCore(const std::string& socket_path) {
  auto fd = Connect(socket_path);
  if (!fd) {
    const auto code = fd.error().SysCode();
    if (code == ENOENT || code == ECONNREFUSED) return {};
    return Fail(kUnreachable);
  }
  if (!PeerIsRoot(fd->Get())) return Fail(kUnreachable);
  return IdleCore(fd->Get(), kIdleLimit);
}

base::Status IdleCore(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  if (auto sent = SendAll(fd, kIdleRequest, deadline); !sent) return sent;
  auto reply = ReadReply(fd, deadline);
  if (!reply) return Fail(kNoReply);
  std::string error, state;
  base::json::Fields fields(*reply, base::json::Unknown::kIgnore);
  fields.Get("error", error).Object("status", [&](const base::json::Value& status) {
    return base::json::Fields(status, base::json::Unknown::kIgnore).Get("state", state).Done();
  });
  if (!fields.Done()) return Fail(kNoReply);
  if (!error.empty() || state != "disconnected") return Fail(kNotIdle);
  return {};
}

std::optional<ProcessRecord> ReadProcessRecord(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  auto stat = base::ReadRegularFile(dir + "/stat", 4096);
  auto status = base::ReadRegularFile(dir + "/status", 1 << 16);
  if (!stat || !status) return std::nullopt;
  // The command name in parentheses may hold anything; the fields after it start with the state,
  // and the start time is the twentieth of them.
  const auto name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(name_end + 1));
  ProcessRecord record;
  std::string field;
  for (int index = 0; index < 20 && fields >> field; ++index) {
    if (index == 0) record.zombie = field == "Z" || field == "X";
    if (index == 19 && !(std::istringstream(field) >> record.start_time)) return std::nullopt;
  }
  if (!fields) return std::nullopt;
  // The effective user ID is the second number of the "Uid:" line.
  const auto uid_at = status->find("\nUid:");
  if (uid_at == std::string::npos) return std::nullopt;
  uid_t real = 0;
  if (!(std::istringstream(status->substr(uid_at + 5)) >> real >> record.uid)) return std::nullopt;
  return record;
}

base::Status StopExisting() {
  auto listing = base::RunProcess({.argv = {"launchctl", "print", kJobName}});
  if (!listing || !listing->Success()) return {};
  const pid_t pid = JobPid(listing->out);
  std::optional<ProcessRecord> record;
  if (pid > 0) {
    record = ReadProcessRecord(pid);
    if (record && record->uid != 0) return Fail("invalid existing Core process owner");
  }
  const auto deadline = Clock::now() + kStopLimit;
  auto result = base::RunProcess(
      {.argv = {"launchctl", "bootout", kJobName}, .timeout = kStopLimit, .combine_output = true});
  if (!result || !result->Success()) {
    return Fail(kStopFailed + (result ? base::TrimOutput(result->out) : result.error().Text()));
  }
  if (record) return WaitForCoreExit(deadline, pid, record->start_time);
  return {};
}

base::Status WaitForCoreExit(Clock::time_point deadline, pid_t pid, std::uint64_t start_time) {
  for (auto tick = Clock::now();;) {
    if (ProcessAbsent(pid)) return {};
    const auto record = ReadProcessRecord(pid);
    if (!record) return ProcessAbsent(pid) ? base::Status{} : Fail(kUnconfirmed);
    if (record->zombie || record->start_time != start_time) return {};
    tick += kPollInterval;
    if (tick >= deadline) {
      std::this_thread::sleep_until(deadline);
      return Fail(kStillRunning);
    }
    std::this_thread::sleep_until(tick);
  }
}

base::Status WriteIdlePreference(const std::string& path) {
  auto existing = privatefs::CheckPrivatePath(
      path, {.forbidden_mode = 077, .owner = ::geteuid(), .link_count = 1});
  if (!existing && existing.error().SysCode() != ENOENT) return std::unexpected(existing.error());
  if (existing && !existing->Ok()) return Fail("invalid existing protection preference");
  const std::string dir = base::ParentDirectory(path);
  auto file = RootFile::Create(dir, ".tovik-upgrade-idle-");
  if (!file) return std::unexpected(file.error());
  if (auto written = file->Write(kIdlePreference); !written) return written;
  if (auto sealed = file->Seal(0600); !sealed) return sealed;
  if (auto moved = file->MoveTo(path); !moved) return moved;
  return base::FsyncDirectory(dir);
}

}  // namespace tovik::setup
