#include "cmd/tovik-core/controlsocket/server.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "cmd/tovik-core/controlsocket/connection.h"
#include "cmd/tovik-core/preference/protection.h"
#include "cmd/tovik-core/statefiles/device_credential.h"
#include "cmd/tovik-core/statefiles/own_file.h"
#include "cmd/tovik-core/statefiles/route_selection.h"
#include "internal/accelchoice/accelchoice.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using base::Error;

constexpr auto kStaleProbeLimit = 300ms;
constexpr auto kStartupProtectionLimit = 30s;
constexpr auto kStartupPoll = 100ms;
constexpr auto kShutdownLimit = 30s;
constexpr auto kRefreshInterval = 15s;
constexpr auto kRefreshLimit = 8s;
constexpr std::size_t kMaxTokenBytes = 4096;

std::unexpected<Error> Refuse(const char* text) { return std::unexpected(Error(text)); }

// Written as they are, without the timestamp of a log line.
void WriteLine(int fd, const std::string& line) { (void)!::write(fd, line.data(), line.size()); }

base::Status CheckRunStatus(const std::string& path, std::string_view what) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return {};
  return std::unexpected(Error::Sys(errno, fmt::format("stat {}", path)).Wrap(what));
}

// The start-up refusals in their order; the opened choices go into `cfg`.
base::Status CheckStartup(Options& cfg) {
  if (::geteuid() != 0 || !cfg.manage_system) {
    return Refuse("background control requires root and -manage-system");
  }
  if (cfg.recover_system) return Refuse("background control cannot run -recover-system");
  if (cfg.rules.empty() || cfg.ledger.empty() ||
      (cfg.token_file.empty() && cfg.device_credential_file.empty())) {
    return Refuse(
        "background control requires -rules, -mapping-ledger and a token or device credential "
        "file");
  }
  if (cfg.control_uid < 0) return Refuse("-control-uid must be nonnegative");
  if (auto valid = ValidateControlSocketPath(cfg.control_socket); !valid) return valid;
  if (!cfg.token_file.empty()) {
    if (auto valid = ValidateRootToken(cfg.token_file); !valid) return valid;
  }
  if (!cfg.device_credential_file.empty()) {
    if (auto dir = CheckCredentialDirectory(cfg.device_credential_file); !dir) return dir;
    auto credential = LoadDeviceCredential(cfg.device_credential_file);
    if (!credential && credential.error().SysCode() != ENOENT) {
      return std::unexpected(credential.error());
    }
  }
  if (!cfg.choice_file.empty()) {
    auto choices = accelchoice::Choices::Open(cfg.choice_file);
    if (!choices) return std::unexpected(choices.error().Wrap("load accelerator choices"));
    cfg.choices = std::move(*choices);
  }
  if (auto rules = CheckRunStatus(cfg.rules, "rules"); !rules) return rules;
  return CheckRunStatus(cfg.ledger, "mapping ledger");
}

base::Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{.sun_family = AF_UNIX};
  if (path.size() >= sizeof addr.sun_path) {
    return std::unexpected(Error::Sys(ENAMETOOLONG, fmt::format("unix socket {}", path)));
  }
  path.copy(addr.sun_path, path.size());
  return addr;
}

// The errno of a connection attempt to the socket at `path` within the probe's limit; 0 when a
// service accepted it.
int Probe(const sockaddr_un& addr) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  const timeval limit{.tv_usec = std::chrono::microseconds(kStaleProbeLimit).count()};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  return errno;
}

// Leaves the path free for a new socket: nothing there, or a socket nobody listens on any more.
// Only a refused connection proves the socket stale; a busy service is still a service.
base::Status ClearSocketPath(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(Error::Sys(errno, fmt::format("lstat {}", path)));
  }
  if (!S_ISSOCK(st.st_mode)) return Refuse("control path exists and is not a socket");
  auto addr = UnixAddress(path);
  if (!addr) return std::unexpected(addr.error());
  const int probed = Probe(*addr);
  if (probed == ENOENT) return {};
  if (probed != ECONNREFUSED) return Refuse("another control service is running");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(Error::Sys(errno, fmt::format("remove {}", path)));
  }
  return {};
}

// The listening socket; closing it removes the socket file.
class Listener {
 public:
  static base::Result<std::unique_ptr<Listener>> Listen(const std::string& path) {
    auto addr = UnixAddress(path);
    if (!addr) return std::unexpected(addr.error());
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(Error::Sys(errno, fmt::format("listen unix {}", path)));
    const mode_t previous = ::umask(077);
    const bool bound =
        ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
    const int bind_errno = errno;
    ::umask(previous);
    if (!bound) return std::unexpected(Error::Sys(bind_errno, fmt::format("listen unix {}", path)));
    auto listener = std::unique_ptr<Listener>(new Listener(path, std::move(fd)));
    if (::listen(listener->Fd(), SOMAXCONN) != 0) {
      return std::unexpected(Error::Sys(errno, fmt::format("listen unix {}", path)));
    }
    return listener;
  }
  ~Listener() { ::unlink(path_.c_str()); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Fd() const { return fd_.Get(); }

 private:
  Listener(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  base::UniqueFd fd_;
};

// The socket belongs to the control user (group unchanged) with mode 0600.
base::Status HandOver(const std::string& path, std::int64_t uid) {
  int changed = 0;
  do {
    changed = ::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1));
  } while (changed != 0 && errno == EINTR);
  if (changed != 0) return std::unexpected(Error::Sys(errno, fmt::format("chown {}", path)));
  if (::chmod(path.c_str(), 0600) != 0) {
    return std::unexpected(Error::Sys(errno, fmt::format("chmod {}", path)));
  }
  return {};
}

// A failed selected-route file is only a warning; the route given on the command line stays.
void LoadSelection(Options& cfg) {
  if (cfg.route_selection_file.empty()) return;
  auto selected = LoadSelectedRoute(cfg.route_selection_file);
  if (!selected) {
    WriteLine(STDERR_FILENO, fmt::format("selected route file ignored: {}\n", selected.error()));
  } else if (!selected->empty()) {
    cfg.route_id = std::move(*selected);
  }
}

base::Status ProtectAtStartup(const base::Context& ctx, CoreController& controller) {
  controller.Protect(ctx);
  const auto deadline = Clock::now() + kStartupProtectionLimit;
  while (true) {
    const ControlStatus status = controller.Snapshot();
    if (status.state == "protected") return {};
    if (status.state == "error") return std::unexpected(Error(status.last_error));
    if (Clock::now() >= deadline) return Refuse("timed out enabling startup protection");
    if (!ctx.WaitFor(kStartupPoll)) return std::unexpected(*ctx.Err());
  }
}

// Stops protection when the service ends, without changing the preference; a failure is logged,
// since nobody is left to be told.
struct ShutdownStep {
  std::shared_ptr<CoreController> controller;
  ~ShutdownStep() {
    auto [limit, release] = base::WithTimeout(base::Context::Background(), kShutdownLimit);
    const StatusResult stopped = controller->StopProtection(limit, false);
    release();
    if (!stopped.result) base::Logf("stop protection at shutdown: {}", stopped.result.error());
  }
};

// The account status now and every 15 s, until `ctx` ends.
std::jthread StartSubscriptionRefresher(const base::Context& ctx,
                                        std::shared_ptr<CoreController> controller) {
  return std::jthread([ctx, controller = std::move(controller)] {
    do {
      auto [limit, release] = base::WithTimeout(ctx, kRefreshLimit);
      controller->RefreshSubscription(limit);
      release();
    } while (ctx.WaitFor(kRefreshInterval));
  });
}

// Root and the control user only: the socket file's mode alone would let its owner open it to
// everybody.
bool PeerAllowed(int fd, std::int64_t control_uid) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    base::Logf("control connection refused: peer credentials: {}", base::ErrnoText(errno));
    return false;
  }
  if (peer.uid == 0 || static_cast<std::int64_t>(peer.uid) == control_uid) return true;
  base::Logf("control connection refused: uid={} pid={}", peer.uid, peer.pid);
  return false;
}

base::Status AcceptLoop(const base::Context& ctx, int listener,
                        const std::shared_ptr<CoreController>& controller,
                        std::int64_t control_uid) {
  while (true) {
    base::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (ctx.Done()) return {};
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(Error::Sys(errno, "accept control connection"));
    }
    if (!PeerAllowed(conn.Get(), control_uid)) continue;
    std::thread([controller, conn = std::move(conn)]() mutable {
      HandleControlConn(std::move(conn), *controller);
    }).detach();
  }
}

}  // namespace

base::Status ValidateControlSocketPath(const std::string& path) {
  if (!path.starts_with('/') || !path.ends_with(".sock")) {
    return Refuse("-control-socket must be an absolute .sock path");
  }
  auto dir = ResolvedDirectoryStatus(path);
  if (!dir) return std::unexpected(dir.error());
  if (!S_ISDIR(dir->st_mode) || dir->st_uid != 0 || (dir->st_mode & 022) != 0) {
    return Refuse("control socket directory must be root-owned and not group or world writable");
  }
  return {};
}

base::Status ValidateRootToken(const std::string& path) {
  auto checked = privatefs::CheckPrivatePath(
      path, {.kind = privatefs::FileKind::kRegular, .forbidden_mode = 077, .owner = 0});
  if (!checked) return std::unexpected(checked.error());
  if (checked->fault == privatefs::PrivateFileFault::kOwner) {
    return Refuse("token file must be owned by root");
  }
  if (!checked->Ok()) return Refuse("token file must be regular and accessible only to its owner");
  auto token = base::ReadRegularFile(path, kMaxTokenBytes, O_NOFOLLOW);
  if (!token && token.error().Is(base::kErrTooLarge)) {
    return Refuse("token file is empty or too large");
  }
  if (!token) return std::unexpected(token.error());
  if (base::TrimOutput(*token).empty()) return Refuse("token file is empty or too large");
  return {};
}

base::Status ServeControl(const base::Context& ctx, Options cfg, RunPlatform platform) {
  if (auto ready = CheckStartup(cfg); !ready) return ready;
  if (auto cleared = ClearSocketPath(cfg.control_socket); !cleared) return cleared;
  auto listener = Listener::Listen(cfg.control_socket);
  if (!listener) return std::unexpected(listener.error());
  if (auto handed = HandOver(cfg.control_socket, cfg.control_uid); !handed) return handed;
  LoadSelection(cfg);
  auto controller = CoreController::New(cfg, std::move(platform));
  // Ends with the service, also when it fails.
  auto [serving, end_serving] = base::WithCancel(ctx);
  std::jthread refresher;
  if (!cfg.device_credential_file.empty()) {
    refresher = StartSubscriptionRefresher(serving, controller);
  }
  struct EndServing {
    base::CancelFn end;
    ~EndServing() { end(); }
  } end_refresher{end_serving};
  const ShutdownStep shutdown{controller};
  if (auto startup = StartupProtection(cfg); !startup) {
    return std::unexpected(startup.error());
  } else if (*startup) {
    if (auto protecting = ProtectAtStartup(ctx, *controller); !protecting) return protecting;
  }
  const int listener_fd = (*listener)->Fd();
  const base::Registration close_listener =
      ctx.OnCancel([listener_fd] { ::shutdown(listener_fd, SHUT_RDWR); });
  WriteLine(STDOUT_FILENO,
            fmt::format("CONTROL_READY socket={} uid={}\n", cfg.control_socket, cfg.control_uid));
  return AcceptLoop(ctx, listener_fd, controller, cfg.control_uid);
}

}  // namespace tovik::core
