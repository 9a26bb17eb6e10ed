// Start, adoption of a killed run's journal, and recovery.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/log.h"
#include "internal/darwinnet/managed.h"
#include "internal/darwinnet/pf_guard.h"
#include "internal/darwinnet/pf_verify.h"
#include "internal/darwinnet/policy.h"
#include "internal/darwinnet/text.h"
#include "internal/rules/rules.h"

namespace tovik::darwinnet {
namespace {

using Prefixes = std::vector<base::IPPrefix>;

std::unexpected<base::Error> Fail(std::string text) {
  return std::unexpected(base::Error(std::move(text)));
}

Prefixes Concat(Prefixes a, const Prefixes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// lstat, with the errno kept: "lstat PATH: no such file or directory".
base::Result<struct stat> Examine(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(base::Error::Sys(errno, "lstat " + path));
  return st;
}

bool Missing(const base::Error& error) { return error.SysCode() == ENOENT; }

base::Error ResolverChanged(const std::string& path) {
  return base::Error("managed resolver changed; inspect " + path);
}

// The bytes of a regular file, never following a symbolic link.
base::Result<std::string> ReadResolver(const std::string& path) {
  return base::ReadRegularFile(path, base::kMaxReadFile, O_NOFOLLOW);
}

// Whether only white space lies between `at` and the start of a line before it.
bool AtLineStart(std::string_view text, std::size_t at) {
  for (; at > 0 && text[at - 1] != '\n'; --at) {
    if (!PatternSpace(text[at - 1])) return false;
  }
  return true;
}

// Whether only white space lies between `at` and the end of a line after it.
bool AtLineEnd(std::string_view text, std::size_t at) {
  for (; at < text.size() && text[at] != '\n'; ++at) {
    if (!PatternSpace(text[at])) return false;
  }
  return true;
}

}  // namespace

// Takes the first line with exactly two fields led by "interface:", so "  interface: utun7" gives
// "utun7". Output without such a line is an error, not an empty name.
base::Result<std::string> RouteInterfaceFor(const ToolRunner& run, std::string_view destination) {
  auto output = run("", "route", {"-n", "get", "-inet", std::string(destination)});
  if (!output) return std::unexpected(output.error());
  std::string_view rest = *output;
  while (!rest.empty()) {
    // The min turns the npos of a last line without a newline into its length; the one below
    // likewise keeps remove_prefix within the text.
    std::size_t end = std::min(rest.find('\n'), rest.size());
    std::vector<std::string_view> fields = SplitFields(rest.substr(0, end));
    if (fields.size() == 2 && fields[0] == "interface:") return std::string(fields[1]);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return Fail("route output has no interface");
}

// A line-anchored match of "\s*domain\s*:\s*DOMAIN\s*", the domain compared literally, so that
// none of its characters can act as a pattern. As in the pattern, the white space may span lines.
bool ScopedDomainActive(std::string_view selection, std::string_view domain) {
  constexpr std::string_view kKey = "domain";
  // A failed candidate only moves the search on. For "corp", the line "domain : corp.example" is
  // refused because ".example" follows, and "search domain : corp" because "search" comes first.
  for (std::size_t at = selection.find(kKey); at != std::string_view::npos;
       at = selection.find(kKey, at + 1)) {
    if (!AtLineStart(selection, at)) continue;
    std::size_t i = SkipPatternSpace(selection, at + kKey.size());
    if (i == selection.size() || selection[i] != ':') continue;
    i = SkipPatternSpace(selection, i + 1);
    if (selection.substr(i, domain.size()) != domain) continue;
    if (AtLineEnd(selection, i + domain.size())) return true;
  }
  return false;
}

std::vector<base::IPPrefix> Managed::GuardBlocked() const {
  return Concat(blocked_ips_, known_ipv6_);
}

// Starts afresh or adopts the journal of an earlier run; both paths meet in Establish. A journal
// that cannot be adopted ends the start, so that its leftovers are not built over.
base::Status Managed::Start() {
  if (::geteuid() != 0) return Fail("-manage-system requires root (sudo)");
  if (!InterfaceName(interface_)) return Fail("managed network: invalid interface");
  auto previous = LockState();
  if (!previous) return std::unexpected(previous.error());
  if (*previous) {
    if (auto s = AdoptStale(**previous, interface_); !s) {
      // AdoptStale may have set state_owned_ before it failed, so it is cleared before the lock
      // goes.
      state_owned_ = false;
      UnlockState();
      return s;
    }
    adopted_ = true;
  } else {
    if (auto s = CheckFresh(); !s) return s;
    // CheckFresh has only read the system, so the journal is written ahead of the first change,
    // and ownership is claimed once that has succeeded.
    if (auto s = SaveState(); !s) return s;
    state_owned_ = true;
  }
  return Establish();
}

// The guard is loaded before routes and resolver files send traffic to the interface. ready_ is
// set last, so after a failure on the way ReplacePolicy and Reconcile still refuse the record.
base::Status Managed::Establish() {
  if (auto s = PrepareResolverDir(); !s) return s;
  if (auto s = LoadGuard(system_.run, GuardRule(interface_, GuardBlocked(), proxy_routes_)); !s) {
    return s;
  }
  pf_loaded_ = true;
  if (auto s = SaveState(); !s) return s;
  // After an adoption TakeOverGuard has already stored a token, and taking another would overwrite
  // it without a release.
  if (pf_token_.empty()) {
    auto token = AcquirePFToken(system_.run);
    if (!token) return std::unexpected(token.error());
    pf_token_ = std::move(*token);
    if (auto s = SaveState(); !s) return s;
  }
  if (auto s = AddVirtualSubnet(); !s) return s;
  for (const base::IPPrefix& prefix : proxy_routes_) {
    if (auto s = AddProxyRoute(prefix); !s) return s;
  }
  for (const std::string& domain : domains_) {
    if (auto s = WriteResolverFile(domain); !s) return s;
  }
  ready_ = true;
  return {};
}

// stat follows links and the lstat in Examine does not, so a link to a directory passes the first
// check and is refused by the last. created_dir_ is set only when the mkdir here made the
// directory.
base::Status Managed::PrepareResolverDir() {
  struct stat st{};
  if (::stat(kResolverDir, &st) != 0) {
    int code = errno;
    if (code != ENOENT)
      return std::unexpected(base::Error::Sys(code, fmt::format("stat {}", kResolverDir)));
    if (::mkdir(kResolverDir, 0755) != 0) {
      return std::unexpected(base::Error::Sys(errno, fmt::format("mkdir {}", kResolverDir)));
    }
    created_dir_ = true;
    // The mode is set on the directory itself, whatever the umask.
    base::UniqueFd dir(::open(kResolverDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || ::fchmod(dir.Get(), 0755) != 0) {
      return std::unexpected(base::Error::Sys(errno, fmt::format("chmod {}", kResolverDir)));
    }
    if (auto s = SaveState(); !s) return s;
  }
  auto examined = Examine(kResolverDir);
  if (!examined || !S_ISDIR(examined->st_mode)) return Fail("/etc/resolver is not a directory");
  return {};
}

base::Status Managed::AddVirtualSubnet() {
  if (auto s = Ran(Run("ifconfig", {interface_, "inet", "10.254.79.1", "10.254.79.2", "netmask",
                                    "255.255.255.252", "up"}));
      !s) {
    return s;
  }
  // The flag is journalled ahead of the add. After a kill, RemoveStaleSubnetRoute looks up the
  // interface first, so a flag without a route is simply cleared.
  route_installed_ = true;
  if (auto s = SaveState(); !s) return s;
  if (auto s = Ran(Run(
          "route", {"-n", "add", "-net", rules::VirtualPrefix().Text(), "-interface", interface_}));
      !s) {
    return s;
  }
  // A successful add does not prove that the route is used, as a more specific one may win, so
  // each peer is looked up.
  for (const base::IPAddr& peer : rules::UsableVirtualIPs()) {
    auto iface = RouteInterfaceFor(system_.run, peer.Text());
    if (!iface || *iface != interface_) {
      return Fail(fmt::format("virtual peer {} did not route through Client utun", peer));
    }
  }
  return {};
}

base::Status Managed::AddProxyRoute(const base::IPPrefix& prefix) {
  // Journalled ahead of the add, as the subnet route is; RemoveProxyRoutes drops an entry whose
  // route was never made.
  proxy_routes_installed_.push_back(prefix);
  if (auto s = SaveState(); !s) return s;
  if (auto s = Ran(Run("route", {"-n", "add", "-net", prefix.Text(), "-interface", interface_}));
      !s) {
    return s;
  }
  auto iface = RouteInterfaceFor(system_.run, prefix.Addr().Text());
  if (!iface || *iface != interface_) {
    return Fail(fmt::format("proxy range {} did not route through Client utun", prefix));
  }
  return {};
}

// Records the expected bytes before the file exists, so that a failure part way still leaves an
// entry to clean up by. Exclusive creation refuses an existing file instead of overwriting it.
base::Status Managed::WriteResolverFile(const std::string& domain) {
  auto text = ResolverContents(domain, dns_listen_);
  if (!text) return std::unexpected(text.error());
  const std::string path = ResolverPath(domain);
  files_[path] = *text;
  if (auto s = SaveState(); !s) return s;
  auto file = base::OpenNofollow(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!file) return std::unexpected(file.error());
  if (::fchmod(file->Get(), 0644) != 0)
    return std::unexpected(base::Error::Sys(errno, "chmod " + path));
  std::string_view rest = *text;
  // write may take fewer bytes than asked: if 40 of 60 are taken, the loop goes on with the last
  // 20.
  while (!rest.empty()) {
    ssize_t n = ::write(file->Get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Error::Sys(errno, "write " + path));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Release gives up the descriptor, so that it is closed once and an error from close is
  // reported.
  if (::close(file->Release()) != 0)
    return std::unexpected(base::Error::Sys(errno, "close " + path));
  return {};
}

// Changes nothing. A start without a journal must find no resolver file, active scoped resolver or
// anchor rule, since no record would say whose they are.
base::Status Managed::CheckFresh() {
  auto selection = Run("scutil", {"--dns"});
  if (!selection) return std::unexpected(selection.error());
  for (const std::string& domain : domains_) {
    const std::string path = ResolverPath(domain);
    // lstat reports even a dangling link as existing, and an error other than ENOENT also stops
    // the start.
    auto examined = Examine(path);
    if (examined) return Fail("scoped resolver already exists: " + path);
    if (!Missing(examined.error())) return std::unexpected(examined.error());
    if (ScopedDomainActive(*selection, domain)) {
      return Fail("scoped resolver already active for " + domain);
    }
  }
  auto listing = ListAnchorRules(system_.run);
  if (!listing) return std::unexpected(listing.error());
  if (!Trim(*listing).empty()) {
    return Fail("managed PF anchor is already in use; previous cleanup is required");
  }
  return {};
}

// Rebuilds files_ from the disk for the domains of the journal, changing nothing there. A missing
// file is passed over, as the journal is saved before a file is created; one that is not regular
// or differs from the expected text is an error and stays in place.
base::Status Managed::RestoreResolvers() {
  for (const std::string& domain : domains_) {
    const std::string path = ResolverPath(domain);
    auto examined = Examine(path);
    if (!examined && Missing(examined.error())) continue;
    if (!examined || !S_ISREG(examined->st_mode)) return std::unexpected(ResolverChanged(path));
    auto want = ResolverContents(domain, dns_listen_);
    auto bytes = ReadResolver(path);
    if (!want || !bytes || *bytes != *want) return std::unexpected(ResolverChanged(path));
    files_[path] = std::move(*bytes);
  }
  return {};
}

// Works from the back and saves after each entry, so that an interrupted removal can resume: {A,
// B} becomes {A}, then empty. A route that leads to another interface stays, and just its entry
// goes.
base::Status Managed::RemoveProxyRoutes(const std::string& iface) {
  while (!proxy_routes_installed_.empty()) {
    const base::IPPrefix last = proxy_routes_installed_.back();
    auto named = RouteInterfaceFor(system_.run, last.Addr().Text());
    if (!named) return std::unexpected(named.error());
    if (*named == iface) {
      if (auto s = Ran(Run("route", {"-n", "delete", "-net", last.Text()})); !s) return s;
    }
    proxy_routes_installed_.pop_back();
    if (auto s = SaveState(); !s) return s;
  }
  return {};
}

// Checks the old record, puts a guard in place, removes the old resolver files and routes, and
// leaves Establish to build them again on new_iface. Domains, blocked ranges and proxy routes come
// from the journal, not from this run; known addresses are merged.
base::Status Managed::AdoptStale(const ManagedState& old, std::string new_iface) {
  if (old.dns_listen != dns_listen_) {
    return Fail(
        "managed network: stale DNS listener differs; recover before changing configuration");
  }
  domains_ = old.domains;
  blocked_ips_ = old.blocked_ips;
  proxy_routes_ = old.proxy_routes;
  // A successful ifconfig means that the old interface still exists. An equal name is let through,
  // since that is the interface of the new run.
  if (old.interface != new_iface && Run("ifconfig", {old.interface})) {
    return Fail(fmt::format("managed network: previous interface {} still exists", old.interface));
  }
  if (auto s = VerifyPreviousAnchor(system_.run, old.interface,
                                    Concat(old.blocked_ips, old.known_ipv6), old.proxy_routes);
      !s) {
    return s;
  }
  // Addresses of the current run that the journalled blocked ranges already drop are left out, as
  // a policy replacement does; the journal would refuse them.
  Prefixes known = old.known_ipv6;
  for (const base::IPPrefix& address : known_ipv6_) {
    bool blocked = std::ranges::any_of(
        blocked_ips_, [&](const base::IPPrefix& range) { return range.Contains(address.Addr()); });
    if (!blocked && std::ranges::find(known, address) == known.end()) known.push_back(address);
  }
  // Each list may be within the limit and the merge not: 200 journalled and 100 other addresses
  // make 300, over 256.
  if (known.size() > kMaxKnownIPv6) {
    return Fail("managed network: too many known IPv6 addresses after restart");
  }
  known_ipv6_ = std::move(known);
  // The old name stays in interface_ during the cleanup, so that a kill there leaves a journal
  // naming the interface whose routes remain. The new name is set at the end.
  interface_ = old.interface;
  created_dir_ = old.created_dir;
  pf_loaded_ = old.pf_loaded;
  pf_token_ = old.pf_token;
  route_installed_ = old.route;
  proxy_routes_installed_ = old.installed_proxy_routes;
  if (auto s = RestoreResolvers(); !s) return s;
  state_owned_ = true;
  // This run's known addresses reach the journal before the anchor, which must never cover more.
  if (auto s = SaveState(); !s) return s;
  if (auto s = TakeOverGuard(); !s) return s;
  if (auto s = DeleteStaleResolvers(); !s) return s;
  if (auto s = RemoveStaleSubnetRoute(old.interface); !s) return s;
  if (auto s = RemoveProxyRoutes(old.interface); !s) return s;
  interface_ = std::move(new_iface);
  return SaveState();
}

// Loads a guard from BlockRule, which is given no interface, then swaps tokens. The new token is
// taken and journalled before the old one is released, so that PF is not left without a reference
// in between. A failed release is only logged, as a reboot may already have voided the old token.
base::Status Managed::TakeOverGuard() {
  if (auto s = LoadGuard(system_.run, BlockRule(GuardBlocked(), proxy_routes_)); !s) return s;
  pf_loaded_ = true;
  if (auto s = SaveState(); !s) return s;
  auto token = AcquirePFToken(system_.run);
  if (!token) return std::unexpected(token.error());
  const std::string previous = std::exchange(pf_token_, std::move(*token));
  if (auto s = SaveState(); !s) return s;
  if (previous.empty()) return {};
  if (auto s = ReleasePFToken(system_.run, previous); !s) {
    base::Logf("previous PF token could not be released (possibly reset on reboot): {}", s.error());
  }
  return {};
}

// Compares the bytes again right before unlink, so a file edited since RestoreResolvers stays and
// stops the cleanup. erase returns the next entry, which is why the loop has no step of its own.
base::Status Managed::DeleteStaleResolvers() {
  for (auto it = files_.begin(); it != files_.end();) {
    auto bytes = ReadResolver(it->first);
    if (!bytes && Missing(bytes.error())) {
      it = files_.erase(it);
      continue;
    }
    if (!bytes || *bytes != it->second) return std::unexpected(ResolverChanged(it->first));
    if (::unlink(it->first.c_str()) != 0) {
      return std::unexpected(base::Error::Sys(errno, "remove " + it->first));
    }
    it = files_.erase(it);
  }
  return SaveState();
}

// One peer address stands for the whole subnet in the lookup. The cleared flag is not saved here;
// AdoptStale saves it later.
base::Status Managed::RemoveStaleSubnetRoute(const std::string& iface) {
  if (!route_installed_) return {};
  auto named = RouteInterfaceFor(system_.run, LastPeer());
  if (!named) return std::unexpected(named.error());
  if (*named == iface) {
    if (auto s = Ran(Run("route", {"-n", "delete", "-net", rules::VirtualPrefix().Text()})); !s) {
      return s;
    }
  }
  route_installed_ = false;
  return {};
}

// Cleans up after a killed run without starting a new one: the fields are filled from the journal,
// the guard is taken over and Close does the rest. No journal counts as success. Unlike in
// AdoptStale, an old interface that still exists is always refused, as there is no new one that
// could share its name.
base::Status Recover(const std::string& state_path, SystemAccess system) {
  if (::geteuid() != 0) return Fail("-recover-system requires root (sudo)");
  std::unique_ptr<Managed> record(new Managed(std::move(system)));
  Managed& m = *record;
  m.state_path_ = state_path;
  auto unlocked = [&m](base::Status status) {
    m.UnlockState();
    return status;
  };
  auto previous = m.LockState();
  if (!previous) return unlocked(std::unexpected(previous.error()));
  if (!*previous) return unlocked({});
  const ManagedState& old = **previous;
  if (m.Run("ifconfig", {old.interface})) {
    return unlocked(
        Fail(fmt::format("managed network: previous interface {} still exists", old.interface)));
  }
  if (auto s = VerifyPreviousAnchor(m.system_.run, old.interface,
                                    Concat(old.blocked_ips, old.known_ipv6), old.proxy_routes);
      !s) {
    return unlocked(s);
  }
  m.interface_ = old.interface;
  m.dns_listen_ = old.dns_listen;
  m.domains_ = old.domains;
  m.blocked_ips_ = old.blocked_ips;
  m.known_ipv6_ = old.known_ipv6;
  m.proxy_routes_ = old.proxy_routes;
  m.proxy_routes_installed_ = old.installed_proxy_routes;
  m.created_dir_ = old.created_dir;
  m.pf_loaded_ = old.pf_loaded;
  m.pf_token_ = old.pf_token;
  m.route_installed_ = old.route;
  if (auto s = m.RestoreResolvers(); !s) return unlocked(s);
  // Ownership is claimed once anchor and resolver files have matched the journal, and before the
  // first change to the system.
  m.state_owned_ = true;
  if (auto s = m.TakeOverGuard(); !s) return unlocked(s);
  return m.Close();
}

}  // namespace tovik::darwinnet
