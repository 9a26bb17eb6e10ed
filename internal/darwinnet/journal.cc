/*
 * Keeps one ManagedState on disk as JSON and guards it with an flock on a file beside it.
 * LockState checks the path, the directory and the lock file, takes the lock and only then reads,
 * decodes and validates the journal. SaveState goes the other way: it validates, encodes, checks
 * the size and then replaces the file. Both directions pass through ValidateState, so a record
 * that breaks a rule is neither written nor returned. SaveState does not look at the lock; taking
 * it first and giving it back with UnlockState is up to the caller.
 */
#include "internal/darwinnet/journal.h"

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/base/json.h"
#include "internal/darwinnet/policy.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::darwinnet {
namespace {

base::Error Fail(const char* text) { return base::Error(text); }

// An empty list leaves its key out, whereas WriteTexts writes null for one. DecodeState turns both
// back into an empty vector, so the difference shows only in the text.
void WritePrefixes(base::json::Writer& w, std::string_view key,
                   const std::vector<base::IPPrefix>& prefixes) {
  if (prefixes.empty()) return;
  w.Key(key).BeginArray();
  for (const base::IPPrefix& p : prefixes) w.Value(p.Text());
  w.EndArray();
}

void WriteTexts(base::json::Writer& w, std::string_view key,
                const std::vector<std::string>& texts) {
  w.Key(key);
  if (texts.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& t : texts) w.Value(t);
  w.EndArray();
}

// An empty token passes, since all_of holds for an empty range; a record without a PF token is
// therefore valid.
bool DecimalToken(std::string_view token) {
  return std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; });
}

// The installed routes must be a leading run of proxy_routes. With proxy_routes {A, B}, the lists
// {}, {A} and {A, B} pass, while {B} and {B, A} are refused.
base::Status ValidateProgress(const ManagedState& state) {
  if (state.installed_proxy_routes.size() > state.proxy_routes.size()) {
    return std::unexpected(Fail("invalid stored proxy route progress"));
  }
  // This form of std::equal reads as many elements from proxy_routes as there are installed
  // routes, so the size check above has to come first to keep it within bounds.
  if (!std::equal(state.installed_proxy_routes.begin(), state.installed_proxy_routes.end(),
                  state.proxy_routes.begin())) {
    return std::unexpected(Fail("stored proxy route outside policy"));
  }
  return {};
}

base::Status ValidateResolvers(const ManagedState& state) {
  // The views point into the strings of state, which outlive this set.
  std::set<std::string_view> seen;
  for (const std::string& domain : state.resolvers) {
    if (!seen.insert(domain).second) return std::unexpected(Fail("duplicate stored resolver"));
    if (std::ranges::find(state.domains, domain) == state.domains.end()) {
      return std::unexpected(Fail("stored resolver outside managed domains"));
    }
  }
  return {};
}

// Replaces the contents of out. A bad entry stops the loop with the earlier prefixes already
// stored, which does no harm because DecodeState then drops the whole record. A value of the wrong
// JSON type is not reported here but by Done in DecodeState.
base::Status DecodePrefixes(base::json::Fields& fields, std::string_view key,
                            std::vector<base::IPPrefix>& out) {
  std::vector<std::string> texts;
  fields.Get(key, texts);
  out.clear();
  for (const std::string& text : texts) {
    auto prefix = base::IPPrefix::parse(text);
    if (!prefix) return std::unexpected(base::Error("invalid prefix " + text));
    out.push_back(*prefix);
  }
  return {};
}

// Walks the parts between slashes and refuses an empty one, "." or "..". For "/var/db/x" the parts
// start at 1, 5 and 8; after the last, find returns npos, min makes that the size 9, and start
// becomes 10, which ends the loop. "/a//b" fails on the empty part between its slashes.
bool CleanAbsolute(const std::string& path) {
  if (!path.starts_with('/') || path.size() < 2 || path.ends_with('/')) return false;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = std::string_view(path).substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

const privatefs::PrivateFileRule kRootPrivateFile{.owner = 0};

// Runs after MakeDirectories, so a path that cannot be examined is an error here, not a sign of a
// first run. The mask 077 refuses any group or other permission: 0755 & 077 leaves 055.
base::Status CheckStateDirectory(const std::string& dir) {
  auto report = privatefs::CheckPrivatePath(
      dir, {.kind = privatefs::FileKind::kDirectory, .forbidden_mode = 077, .owner = 0});
  if (!report || report->fault == privatefs::PrivateFileFault::kKind) {
    return std::unexpected(Fail("managed network: state directory is unsafe"));
  }
  if (!report->Ok()) {
    return std::unexpected(Fail("managed network: state directory must be root-owned and private"));
  }
  return {};
}

base::Status CheckLockFile(const std::string& lock_path) {
  auto report = privatefs::CheckPrivatePath(lock_path, kRootPrivateFile);
  if (!report) {
    // A missing lock file is fine because LockState creates it with O_CREAT right after this
    // check.
    if (report.error().SysCode() == ENOENT) return {};
    return std::unexpected(report.error());
  }
  if (!report->Ok()) return std::unexpected(Fail("managed network: lock file is unsafe"));
  return {};
}

// A missing journal is a success with an empty optional; callers have to tell that apart from an
// error.
base::Result<std::optional<ManagedState>> ReadState(const std::string& path) {
  auto report = privatefs::CheckPrivatePath(path, kRootPrivateFile);
  if (!report && report.error().SysCode() == ENOENT) return std::nullopt;
  // A wrong owner is let through here so that the check below can report it with its own text.
  if (!report || (report->fault && report->fault != privatefs::PrivateFileFault::kOwner)) {
    return std::unexpected(Fail("managed network: state file is unsafe"));
  }
  if (!report->Ok()) return std::unexpected(Fail("managed network: state file must be root-owned"));
  // The rule goes along with the read too, so the result does not rest on the earlier look at the
  // path alone.
  auto text =
      privatefs::ReadPrivateFile(path, {.rule = kRootPrivateFile,
                                        .refusal = Fail("managed network: state file is unsafe"),
                                        .read_cap = kMaxStateBytes});
  if (!text) return std::unexpected(text.error());
  auto state = DecodeState(*text);
  if (!state) return std::unexpected(state.error());
  if (auto s = ValidateState(*state); !s) return std::unexpected(s.error());
  return std::optional<ManagedState>(std::move(*state));
}

}  // namespace

base::Status ValidateState(const ManagedState& state) {
  if (!InterfaceName(state.interface))
    return std::unexpected(Fail("invalid stored utun interface"));
  // Errors from ValidateBase get a prefix saying that the stored record is at fault; those of the
  // other policy checks are returned unchanged.
  if (auto s = ValidateBase(state.interface, state.dns_listen, state.domains); !s) {
    return std::unexpected(
        base::Error("invalid stored managed network: " + s.error().Text(), s.error()));
  }
  if (auto s = ValidateBlockedIPs(state.blocked_ips); !s) return s;
  auto known = FilterKnownIPv6(state.known_ipv6, state.blocked_ips);
  if (!known) return std::unexpected(known.error());
  // The filter drops addresses that a blocked range already covers, so a shorter result means an
  // overlap. With 2001:db8::/32 blocked, 2001:db8::5/128 is dropped and 0 differs from 1.
  if (known->size() != state.known_ipv6.size()) {
    return std::unexpected(Fail("stored known IPv6 duplicates static block policy"));
  }
  if (auto s = ValidateProxyRoutes(state.proxy_routes); !s) return s;
  if (auto s = ValidateProgress(state); !s) return s;
  if (!DecimalToken(state.pf_token)) return std::unexpected(Fail("invalid stored PF token"));
  return ValidateResolvers(state);
}

std::string EncodeState(const ManagedState& state) {
  base::json::Writer w;
  w.BeginObject().Field("interface", state.interface).Field("dns_listen", state.dns_listen);
  WriteTexts(w, "domains", state.domains);
  WritePrefixes(w, "blocked_ips", state.blocked_ips);
  WritePrefixes(w, "known_ipv6", state.known_ipv6);
  WritePrefixes(w, "proxy_routes", state.proxy_routes);
  WritePrefixes(w, "installed_proxy_routes", state.installed_proxy_routes);
  w.Field("created_dir", state.created_dir)
      .Field("pf_loaded", state.pf_loaded)
      .Field("pf_token", state.pf_token)
      .Field("route", state.route);
  WriteTexts(w, "resolvers", state.resolvers);
  return w.EndObject().Take();
}

base::Result<ManagedState> DecodeState(std::string_view text) {
  auto unreadable = [](const base::Error& cause) {
    return std::unexpected(
        base::Error("managed network: unreadable state: " + cause.Text(), cause));
  };
  auto value = base::json::ReadOne(text, base::json::Members::kLenient);
  if (!value) return unreadable(value.error());
  ManagedState state;
  base::json::Fields f(*value, base::json::Unknown::kIgnore, base::json::KeyMatch::kFoldCase);
  f.Get("interface", state.interface).Get("dns_listen", state.dns_listen);
  f.Get("domains", state.domains);
  // Failures of Get and Keep collect in f and surface at Done, so the record must not be used
  // before that check. A missing key is no failure.
  f.Keep(DecodePrefixes(f, "blocked_ips", state.blocked_ips));
  f.Keep(DecodePrefixes(f, "known_ipv6", state.known_ipv6));
  f.Keep(DecodePrefixes(f, "proxy_routes", state.proxy_routes));
  f.Keep(DecodePrefixes(f, "installed_proxy_routes", state.installed_proxy_routes));
  f.Get("created_dir", state.created_dir).Get("pf_loaded", state.pf_loaded);
  f.Get("pf_token", state.pf_token).Get("route", state.route).Get("resolvers", state.resolvers);
  if (auto s = f.Done(); !s) return unreadable(s.error());
  return state;
}

base::Status SaveState(const std::string& path, const ManagedState& state) {
  if (auto s = ValidateState(state); !s) return s;
  const std::string text = EncodeState(state);
  if (text.size() > kMaxStateBytes) {
    return std::unexpected(base::Error(fmt::format(
        "managed network: state too large ({} bytes, at most {})", text.size(), kMaxStateBytes)));
  }
  // A rename lasts through a crash only once its directory is flushed too; without sync_directory
  // an older journal could come back.
  return base::ReplaceFileAtomically(
      path, text, {.temp_prefix = ".managed-network-", .mode = 0600, .sync_directory = true});
}

base::Result<std::optional<ManagedState>> LockState(const std::string& path, base::UniqueFd& lock) {
  if (!CleanAbsolute(path)) {
    return std::unexpected(Fail("managed network: state path must be an absolute clean path"));
  }
  const std::string dir = base::ParentDirectory(path);
  if (auto s = base::MakeDirectories(dir); !s) return std::unexpected(s.error());
  // This comes before the checks on the files inside: if others could write to the directory, they
  // could swap a file between its check and its opening.
  if (auto s = CheckStateDirectory(dir); !s) return std::unexpected(s.error());
  const std::string lock_path = path + ".lock";
  if (auto s = CheckLockFile(lock_path); !s) return std::unexpected(s.error());
  auto fd = base::OpenNofollow(lock_path, O_RDWR | O_CREAT, 0600);
  if (!fd) return std::unexpected(fd.error());
  // Does not wait for another holder. A failed call and a held lock give the same error, and in
  // both cases the new descriptor closes on return and lock keeps its former value.
  auto outcome = base::FlockExclusiveNonblocking(fd->Get());
  if (!outcome || *outcome != base::LockOutcome::kAcquired) {
    return std::unexpected(kErrStateLocked);
  }
  // Handed over before the read, so the journal is read under the lock and the caller has a lock
  // to release even when the read fails.
  lock = std::move(*fd);
  return ReadState(path);
}

void UnlockState(base::UniqueFd& lock) {
  // Makes a second call harmless. The explicit LOCK_UN matters because an flock belongs to the
  // open file description: closing one descriptor would not release it while a duplicate is still
  // open.
  if (!lock) return;
  ::flock(lock.Get(), LOCK_UN);
  lock.Reset();
}

}  // namespace tovik::darwinnet
