/*
 * Keeps a map's leases of names to addresses in an append-only file, so that a later open gives
 * the same names the same addresses. InitLedger creates the file with its header alone. OpenLedger
 * needs an existing file: it checks and locks it, loads its leases over those the rules fix, then
 * records the exact proxy names the file lacks. After that PersistLease appends one line per lease
 * and flushes it before reporting success. The descriptor, path and expected size held by the map
 * let an append notice that the file was changed or moved from outside.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/privatefs/privatefs.h"
#include "internal/virtualip/lock_unix.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::virtualip {
namespace {

constexpr std::size_t kMaxLedgerEntries = 127;

base::Error Fail(std::string_view text) { return base::Error(std::string(text)); }

// The mask 022 refuses a directory that group or others may write, because they could rename or
// replace the ledger whatever its own mode is.
base::Status ValidateLedgerParent(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return std::unexpected(Fail("virtualip: ledger path must be absolute"));
  }
  if (!privatefs::Check(base::ParentDirectory(path), true, 022)) {
    return std::unexpected(
        Fail("virtualip: ledger parent must be an existing non-writable-by-others directory"));
  }
  return {};
}

// Uses lstat so that a symbolic link is judged itself, not its target. OpenLedger compares the
// returned identity with the descriptor it opens afterwards.
base::Result<struct stat> ValidateLedgerFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(
        base::Error::Sys(errno, "lstat " + path).Wrap("virtualip: existing ledger required"));
  }
  if (!privatefs::Check(path, false, 077)) {
    return std::unexpected(Fail("virtualip: ledger must be a private regular file"));
  }
  return st;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string LeaseLine(const std::string& name, const IPv4& addr) {
  base::json::Writer w;
  w.BeginObject().Field("domain", name).Field("ip", ToString(addr)).EndObject();
  return w.Take() + "\n";
}

struct Lease {
  std::string domain;
  std::string ip;
};

// A missing field does not fail here: its string stays empty and LoadLedger refuses it. Unknown
// fields and a second value on the line do fail, while trailing white space, such as the \r of a
// CRLF line, passes.
base::Result<Lease> ReadLease(std::string_view entry) {
  auto first = base::json::ReadFirst(entry);
  if (!first) return std::unexpected(first.error().Wrap("virtualip: invalid ledger entry"));
  Lease lease;
  base::json::Fields fields(first->value, base::json::Unknown::kRefuse);
  fields.Get("domain", lease.domain).Get("ip", lease.ip);
  if (auto done = fields.Done(); !done) {
    return std::unexpected(done.error().Wrap("virtualip: invalid ledger entry"));
  }
  if (!base::json::OnlySpace(entry.substr(first->end))) {
    return std::unexpected(Fail("virtualip: trailing ledger entry content"));
  }
  return lease;
}

std::optional<IPv4> PoolAddress(const std::string& text) {
  const auto addr = base::IPAddr::parse(text);
  if (!addr || !addr->Is4() || !rules::IsUsableVirtualIP(*addr)) return std::nullopt;
  return addr->Bytes4();
}

}  // namespace

base::Status InitLedger(const std::string& path) {
  if (auto parent = ValidateLedgerParent(path); !parent) return parent;
  // O_EXCL makes this fail on an existing path, so a ledger that already holds leases is not
  // overwritten.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    return std::unexpected(
        base::Error::Sys(errno, "open " + path).Wrap("virtualip: create ledger"));
  }
  const ssize_t n = ::write(fd.Get(), kLedgerHeader.data(), kLedgerHeader.size());
  if (n != static_cast<ssize_t>(kLedgerHeader.size())) {
    // A short write sets no errno, so it is reported as EIO.
    const int code = n < 0 ? errno : EIO;
    return std::unexpected(
        base::Error::Sys(code, "write " + path).Wrap("virtualip: write ledger header"));
  }
  if (::fsync(fd.Get()) != 0) {
    return std::unexpected(
        base::Error::Sys(errno, "sync " + path).Wrap("virtualip: sync ledger header"));
  }
  // Release gives up ownership first, so the descriptor is not closed a second time by UniqueFd,
  // and the result of close can be checked.
  if (::close(fd.Release()) != 0) {
    return std::unexpected(
        base::Error::Sys(errno, "close " + path).Wrap("virtualip: close ledger"));
  }
  // Flushing the file does not cover its directory entry; without this a crash could lose the new
  // name.
  return base::FsyncDirectory(base::ParentDirectory(path));
}

base::Result<MapPtr> OpenLedger(rules::SetPtr set, const std::string& path) {
  if (auto parent = ValidateLedgerParent(path); !parent) return std::unexpected(parent.error());
  auto identity = ValidateLedgerFile(path);
  if (!identity) return std::unexpected(identity.error());
  auto opened_fd = base::OpenRegularFile(path, O_RDWR | O_APPEND | O_NOFOLLOW);
  if (!opened_fd) return std::unexpected(opened_fd.error().Wrap("virtualip: open ledger"));
  base::UniqueFd fd = std::move(*opened_fd);
  if (auto locked = LockLedger(fd.Get()); !locked) {
    return std::unexpected(locked.error().Wrap("virtualip: lock ledger"));
  }
  // The path was checked before it was opened. Comparing device and inode proves that the locked
  // descriptor is the file that passed those checks.
  struct stat opened;
  if (::fstat(fd.Get(), &opened) != 0 || !SameFile(opened, *identity)) {
    return std::unexpected(Fail("virtualip: ledger changed while opening"));
  }
  auto bytes = base::ReadBounded(fd.Get(), kMaxLedgerBytes);
  if (!bytes) return std::unexpected(Fail("virtualip: ledger is unreadable or too large"));

  auto made = New(set);
  if (!made) return std::unexpected(made.error());
  MapPtr map = std::move(*made);
  {
    std::unique_lock lock(map->mu_);
    // New has already given addresses to the exact names. Those without an explicit IP are dropped
    // so that the ledger's address wins; explicit ones stay, so that LoadLedger can detect a
    // conflict with them.
    for (const std::string& name : set->ProxyDomains()) {
      if (set->ExplicitProxyIP(name)) continue;
      if (auto it = map->by_name_.find(name); it != map->by_name_.end()) {
        map->by_ip_.erase(Map::Key(it->second));
        map->by_name_.erase(it);
      }
    }
    if (auto loaded = map->LoadLedger(*bytes); !loaded) return std::unexpected(loaded.error());
    map->ledger_ = std::move(fd);
    map->ledger_path_ = path;
    map->ledger_size_ = static_cast<std::int64_t>(bytes->size());
    map->persistent_ = true;
  }
  if (auto reserved = map->ReserveExactDomains(); !reserved) {
    return std::unexpected(reserved.error());
  }
  return map;
}

// Checks each entry before recording it. An error can leave earlier entries in the map, which
// OpenLedger then discards. The caller holds mu_.
base::Status Map::LoadLedger(std::string_view bytes) {
  if (!bytes.starts_with(kLedgerHeader) || !bytes.ends_with('\n')) {
    return std::unexpected(Fail("virtualip: invalid or incomplete ledger"));
  }
  std::vector<std::string_view> entries;
  for (std::string_view rest = bytes.substr(kLedgerHeader.size()); !rest.empty();) {
    // The final newline checked above guarantees a match. With npos, end + 1 would wrap to 0 and
    // the loop would not advance.
    const auto end = rest.find('\n');
    entries.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  if (entries.size() > kMaxLedgerEntries) {
    return std::unexpected(Fail("virtualip: too many ledger entries"));
  }
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> addresses;
  for (std::string_view entry : entries) {
    auto lease = ReadLease(entry);
    if (!lease) return std::unexpected(lease.error());
    const auto canonical = rules::CanonicalDomain(lease->domain);
    const auto addr = PoolAddress(lease->ip);
    // The stored name must already be canonical: A.test is refused, not lowered to a.test, so one
    // name has one spelling in the file.
    if (!canonical || *canonical != lease->domain || !addr) {
      return std::unexpected(Fail("virtualip: ledger contains an invalid domain or IP"));
    }
    if (!names.insert(lease->domain).second || !addresses.insert(lease->ip).second) {
      return std::unexpected(Fail("virtualip: duplicate ledger lease"));
    }
    if (auto held = by_name_.find(lease->domain); held != by_name_.end() && held->second != *addr) {
      return std::unexpected(Fail("virtualip: ledger conflicts with an exact domain IP"));
    }
    if (auto owner = by_ip_.find(Key(*addr));
        owner != by_ip_.end() && owner->second != lease->domain) {
      return std::unexpected(Fail("virtualip: ledger IP conflicts with another domain"));
    }
    Record(lease->domain, *addr);
  }
  // Lets ReserveExactDomains tell names that are on disk from explicit ones that are only in the
  // map.
  recorded_ = std::move(names);
  return {};
}

base::Status Map::ReserveExactDomains() {
  for (const std::string& name : set_->ProxyDomains()) {
    if (recorded_.contains(name)) continue;
    if (auto reserved = Reserve(name); !reserved) {
      return std::unexpected(reserved.error().Wrap("virtualip: reserve exact domain"));
    }
  }
  return {};
}

// A name whose address is already fixed needs only its ledger line; any other goes through Assign
// to get an address. The block releases write_mu_ before that call.
base::Status Map::Reserve(const std::string& name) {
  {
    std::lock_guard writing(write_mu_);
    if (auto fixed = by_name_.find(name); fixed != by_name_.end()) {
      return PersistLease(name, fixed->second);
    }
  }
  if (auto addr = Assign(name); !addr) return std::unexpected(addr.error());
  return {};
}

// Reserve calls this with write_mu_ held, which keeps the size check, the append and the size
// update together. A map without a ledger succeeds at once.
base::Status Map::PersistLease(const std::string& name, const IPv4& addr) {
  if (!persistent_) return {};
  struct stat opened;
  if (::fstat(ledger_.Get(), &opened) != 0 || opened.st_size != ledger_size_) {
    return std::unexpected(Fail("virtualip: ledger size changed"));
  }
  struct stat at_path;
  if (::lstat(ledger_path_.c_str(), &at_path) != 0 || !SameFile(at_path, opened)) {
    return std::unexpected(Fail("virtualip: ledger path changed"));
  }
  const std::string line = LeaseLine(name, addr);
  // Tested before writing, so a full ledger is left untouched and stays within the limit that
  // OpenLedger reads.
  if (static_cast<std::size_t>(ledger_size_) + line.size() > kMaxLedgerBytes) {
    return std::unexpected(Fail("virtualip: ledger is full"));
  }
  if (::write(ledger_.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return std::unexpected(Fail("virtualip: append ledger lease failed"));
  }
  if (::fsync(ledger_.Get()) != 0) {
    return std::unexpected(base::Error::Sys(errno).Wrap("virtualip: sync ledger lease"));
  }
  // Advanced only after the flush. If bytes were added but write or fsync failed, the old size no
  // longer matches the file and a further append is refused.
  ledger_size_ += static_cast<std::int64_t>(line.size());
  return {};
}

// Takes write_mu_ before mu_, so it waits for an append in progress. Repeated calls succeed
// without effect, and a failed unlock does not keep the descriptor from being closed.
base::Status Map::Close() {
  std::lock_guard writing(write_mu_);
  std::unique_lock lock(mu_);
  if (closed_ || !persistent_) return {};
  closed_ = true;
  std::vector<base::Error> errors;
  if (auto unlocked = UnlockLedger(ledger_.Get()); !unlocked) errors.push_back(unlocked.error());
  if (::close(ledger_.Release()) != 0) {
    errors.push_back(base::Error::Sys(errno, "close " + ledger_path_));
  }
  if (errors.empty()) return {};
  if (errors.size() == 1) return std::unexpected(errors.front());
  return std::unexpected(base::Error::Join(errors));
}

}  // namespace tovik::virtualip
