// Shutdown: the resolver files, the wait for the system resolver, the routes, and only then the
// guard, the token and the journal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/darwinnet/managed.h"
#include "internal/darwinnet/pf_guard.h"
#include "internal/darwinnet/policy.h"
#include "internal/rules/rules.h"

namespace tovik::darwinnet {
namespace {

using namespace std::chrono_literals;

// With the pause below, about 60 seconds of waiting, plus the time the tools take.
constexpr int kResolverPolls = 240;
constexpr std::chrono::milliseconds kResolverPollPause = 250ms;

base::Error Changed(const std::string& path) {
  return base::Error("resolver changed; inspect " + path);
}

}  // namespace

// UnlockState runs whether or not the cleanup succeeded; the status returned is that of the
// cleanup.
base::Status Managed::Close() {
  std::lock_guard lock(mu_);
  base::Status status = CloseLocked();
  UnlockState();
  return status;
}

base::Status Managed::CloseLocked() {
  // ReleaseGuard clears this mark at its end, so closing again after a success does nothing.
  if (!state_owned_) return {};
  // An adopted state that never became ready is left whole: this returns before any file, route or
  // guard is touched.
  if (adopted_ && !ready_) {
    return std::unexpected(
        base::Error("managed restart failed; journal and PF guard retained for recovery"));
  }
  std::vector<base::Error> problems = RemoveResolverFiles();
  if (created_dir_) ::rmdir(kResolverDir);  // only when empty; another program's files stay
  // Waiting makes sense only once the files are gone; after a failed removal the resolver could go
  // on using them.
  if (!files_.empty() && problems.empty()) {
    if (auto s = WaitForResolverRelease(); !s) problems.push_back(s.error());
  }
  // The subnet route is tried even after earlier problems, but the proxy routes only when there
  // are none. Any problem at all stops before ReleaseGuard.
  if (auto problem = RemoveSubnetRoute()) problems.push_back(*problem);
  if (problems.empty()) {
    if (auto s = RemoveProxyRoutes(interface_); !s) problems.push_back(s.error());
  }
  if (!problems.empty()) {
    base::Error joined = base::Error::Join(problems);
    return std::unexpected(base::Error(
        "managed network cleanup incomplete; PF guard retained: " + joined.Text(), joined));
  }
  return ReleaseGuard();
}

// Works in two passes: first it reports files at our domains' paths that `files_` does not record,
// without touching them, then it removes the recorded ones whose bytes are unchanged. Problems are
// collected, so one bad file does not keep the others from being removed.
std::vector<base::Error> Managed::RemoveResolverFiles() {
  std::vector<base::Error> problems;
  for (const std::string& domain : domains_) {
    const std::string path = ResolverPath(domain);
    if (files_.contains(path)) continue;
    struct stat st{};
    // lstat looks at the path itself, so even a dangling link counts as a file that remains.
    if (::lstat(path.c_str(), &st) == 0) {
      problems.emplace_back("untracked scoped resolver remains; inspect " + path);
    } else if (errno != ENOENT) {
      problems.push_back(base::Error::Sys(errno, "lstat " + path));
    }
  }
  for (const auto& [path, bytes] : files_) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      // A file already gone counts as removed. Entries stay in `files_`, so a repeated close
      // depends on this.
      if (errno != ENOENT) problems.push_back(Changed(path));
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      problems.push_back(Changed(path));
      continue;
    }
    // Without following links, the bytes compared cannot be those of a link's target.
    auto found = base::ReadRegularFile(path, base::kMaxReadFile, O_NOFOLLOW);
    if (!found && found.error().SysCode() == ENOENT) continue;
    if (!found || *found != bytes) {
      problems.push_back(Changed(path));
      continue;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      problems.push_back(base::Error::Sys(errno, "remove " + path));
    }
  }
  return problems;
}

std::optional<base::Error> Managed::RemoveSubnetRoute() {
  if (!route_installed_) return std::nullopt;
  auto named = RouteInterfaceFor(system_.run, LastPeer());
  if (!named) return named.error();
  // The peer is now reached through another interface, so the route is not ours to delete; that
  // counts as success.
  if (*named != interface_) return std::nullopt;
  auto deleted = Run("route", {"-n", "delete", "-net", rules::VirtualPrefix().Text()});
  if (!deleted) return deleted.error();
  return std::nullopt;
}

// One domain still active is enough for another poll, while a tool that fails ends the wait at
// once.
base::Status Managed::WaitForResolverRelease() {
  for (int poll = 1; poll <= kResolverPolls; ++poll) {
    auto selection = Run("scutil", {"--dns"});
    if (!selection) return std::unexpected(selection.error());
    bool active = false;
    for (const std::string& domain : domains_) {
      auto found = DomainActive(*selection, domain);
      if (!found) return std::unexpected(found.error());
      active = *found;
      if (active) break;
    }
    if (!active) return {};
    system_.sleep(kResolverPollPause);
  }
  return std::unexpected(
      base::Error("system resolver still exposes a virtual IP; PF guard retained"));
}

// Checks the scutil text first and asks dscacheutil only when that shows nothing, since a cached
// answer can outlast the configuration.
base::Result<bool> Managed::DomainActive(std::string_view selection, const std::string& domain) {
  if (ScopedDomainActive(selection, domain)) return true;
  auto cached = Run("dscacheutil", {"-q", "host", "-a", "name", domain});
  if (!cached) return std::unexpected(cached.error());
  return cached->find("ip_address: 10.254.79.") != std::string::npos;
}

// Each step clears its own mark only after success, so a later call resumes at the step that
// failed. If releasing the token fails, the next call skips the flush. The journal goes last and
// thus outlives any earlier failure.
base::Status Managed::ReleaseGuard() {
  if (pf_loaded_) {
    if (auto s = FlushAnchor(system_.run); !s) return s;
    pf_loaded_ = false;
  }
  if (!pf_token_.empty()) {
    if (auto s = ReleasePFToken(system_.run, pf_token_); !s) return s;
    pf_token_.clear();
  }
  if (::unlink(state_path_.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(base::Error::Sys(errno, "remove " + state_path_));
  }
  state_owned_ = false;
  return {};
}

}  // namespace tovik::darwinnet
