#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "internal/base/json.h"
#include "internal/privatefs/privatefs.h"
#include "internal/virtualip/lock_unix.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::virtualip {
namespace {

constexpr std::size_t MaxLedgerEntries = 127;

base::Error fail(std::string_view text) { return base::Error(std::string(text)); }

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

base::Status validateLedgerParent(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return std::unexpected(fail("virtualip: ledger path must be absolute"));
  }
  if (!privatefs::Check(parent_of(path), true, 022)) {
    return std::unexpected(
        fail("virtualip: ledger parent must be an existing non-writable-by-others directory"));
  }
  return {};
}

base::Result<struct stat> validateLedgerFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(
        base::Error::sys(errno, "lstat " + path).wrap("virtualip: existing ledger required"));
  }
  if (!privatefs::Check(path, false, 077)) {
    return std::unexpected(fail("virtualip: ledger must be a private regular file"));
  }
  return st;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string lease_line(const std::string& name, const IPv4& addr) {
  base::json::Writer w;
  w.begin_object().field("domain", name).field("ip", to_string(addr)).end_object();
  return w.take() + "\n";
}

struct Lease {
  std::string domain;
  std::string ip;
};

base::Result<Lease> read_lease(std::string_view entry) {
  auto first = base::json::read_first(entry);
  if (!first) return std::unexpected(first.error().wrap("virtualip: invalid ledger entry"));
  Lease lease;
  base::json::Fields fields(first->value, base::json::Unknown::refuse);
  fields.get("domain", lease.domain).get("ip", lease.ip);
  if (auto done = fields.done(); !done) {
    return std::unexpected(done.error().wrap("virtualip: invalid ledger entry"));
  }
  if (!base::json::only_space(entry.substr(first->end))) {
    return std::unexpected(fail("virtualip: trailing ledger entry content"));
  }
  return lease;
}

std::optional<IPv4> pool_address(const std::string& text) {
  const auto addr = base::IPAddr::parse(text);
  if (!addr || !addr->is4() || !rules::IsUsableVirtualIP(*addr)) return std::nullopt;
  return addr->bytes4();
}

}  // namespace

base::Status InitLedger(const std::string& path) {
  if (auto parent = validateLedgerParent(path); !parent) return parent;
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    return std::unexpected(
        base::Error::sys(errno, "open " + path).wrap("virtualip: create ledger"));
  }
  const ssize_t n = ::write(fd.get(), LedgerHeader.data(), LedgerHeader.size());
  if (n != static_cast<ssize_t>(LedgerHeader.size())) {
    const int code = n < 0 ? errno : EIO;
    return std::unexpected(
        base::Error::sys(code, "write " + path).wrap("virtualip: write ledger header"));
  }
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(
        base::Error::sys(errno, "sync " + path).wrap("virtualip: sync ledger header"));
  }
  if (::close(fd.release()) != 0) {
    return std::unexpected(
        base::Error::sys(errno, "close " + path).wrap("virtualip: close ledger"));
  }
  return privatefs::SyncDirectory(parent_of(path));
}

base::Result<MapPtr> OpenLedger(rules::SetPtr set, const std::string& path) {
  if (auto parent = validateLedgerParent(path); !parent) return std::unexpected(parent.error());
  auto identity = validateLedgerFile(path);
  if (!identity) return std::unexpected(identity.error());
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(base::Error::sys(errno, "open " + path).wrap("virtualip: open ledger"));
  }
  if (auto locked = lockLedger(fd.get()); !locked) {
    return std::unexpected(locked.error().wrap("virtualip: lock ledger"));
  }
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0 || !same_file(opened, *identity)) {
    return std::unexpected(fail("virtualip: ledger changed while opening"));
  }
  auto bytes = base::read_bounded(fd.get(), MaxLedgerBytes);
  if (!bytes) return std::unexpected(fail("virtualip: ledger is unreadable or too large"));

  auto made = New(set);
  if (!made) return std::unexpected(made.error());
  MapPtr map = std::move(*made);
  {
    std::unique_lock lock(map->mu_);
    for (const std::string& name : set->ProxyDomains()) {
      if (set->ExplicitProxyIP(name)) continue;
      if (auto it = map->by_name_.find(name); it != map->by_name_.end()) {
        map->by_ip_.erase(Map::key(it->second));
        map->by_name_.erase(it);
      }
    }
    if (auto loaded = map->load_ledger(*bytes); !loaded) return std::unexpected(loaded.error());
    map->ledger_ = std::move(fd);
    map->ledger_path_ = path;
    map->ledger_size_ = static_cast<std::int64_t>(bytes->size());
    map->persistent_ = true;
  }
  if (auto reserved = map->reserve_exact_domains(); !reserved) {
    return std::unexpected(reserved.error());
  }
  return map;
}

base::Status Map::load_ledger(std::string_view bytes) {
  if (!bytes.starts_with(LedgerHeader) || !bytes.ends_with('\n')) {
    return std::unexpected(fail("virtualip: invalid or incomplete ledger"));
  }
  std::vector<std::string_view> entries;
  for (std::string_view rest = bytes.substr(LedgerHeader.size()); !rest.empty();) {
    const auto end = rest.find('\n');
    entries.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  if (entries.size() > MaxLedgerEntries) {
    return std::unexpected(fail("virtualip: too many ledger entries"));
  }
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> addresses;
  for (std::string_view entry : entries) {
    auto lease = read_lease(entry);
    if (!lease) return std::unexpected(lease.error());
    const auto canonical = rules::CanonicalDomain(lease->domain);
    const auto addr = pool_address(lease->ip);
    if (!canonical || *canonical != lease->domain || !addr) {
      return std::unexpected(fail("virtualip: ledger contains an invalid domain or IP"));
    }
    if (!names.insert(lease->domain).second || !addresses.insert(lease->ip).second) {
      return std::unexpected(fail("virtualip: duplicate ledger lease"));
    }
    if (auto held = by_name_.find(lease->domain); held != by_name_.end() && held->second != *addr) {
      return std::unexpected(fail("virtualip: ledger conflicts with an exact domain IP"));
    }
    if (auto owner = by_ip_.find(key(*addr));
        owner != by_ip_.end() && owner->second != lease->domain) {
      return std::unexpected(fail("virtualip: ledger IP conflicts with another domain"));
    }
    record(lease->domain, *addr);
  }
  recorded_ = std::move(names);
  return {};
}

base::Status Map::reserve_exact_domains() {
  for (const std::string& name : set_->ProxyDomains()) {
    if (recorded_.contains(name)) continue;
    if (auto reserved = reserve(name); !reserved) {
      return std::unexpected(reserved.error().wrap("virtualip: reserve exact domain"));
    }
  }
  return {};
}

base::Status Map::reserve(const std::string& name) {
  {
    std::unique_lock lock(mu_);
    if (auto fixed = by_name_.find(name); fixed != by_name_.end()) {
      return persist_lease(name, fixed->second);
    }
  }
  if (auto addr = Assign(name); !addr) return std::unexpected(addr.error());
  return {};
}

base::Status Map::persist_lease(const std::string& name, const IPv4& addr) {
  if (!persistent_) return {};
  struct stat opened;
  if (::fstat(ledger_.get(), &opened) != 0 || opened.st_size != ledger_size_) {
    return std::unexpected(fail("virtualip: ledger size changed"));
  }
  struct stat at_path;
  if (::lstat(ledger_path_.c_str(), &at_path) != 0 || !same_file(at_path, opened)) {
    return std::unexpected(fail("virtualip: ledger path changed"));
  }
  const std::string line = lease_line(name, addr);
  if (static_cast<std::size_t>(ledger_size_) + line.size() > MaxLedgerBytes) {
    return std::unexpected(fail("virtualip: ledger is full"));
  }
  if (::write(ledger_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return std::unexpected(fail("virtualip: append ledger lease failed"));
  }
  if (::fsync(ledger_.get()) != 0) {
    return std::unexpected(base::Error::sys(errno).wrap("virtualip: sync ledger lease"));
  }
  ledger_size_ += static_cast<std::int64_t>(line.size());
  return {};
}

base::Status Map::Close() {
  std::unique_lock lock(mu_);
  if (closed_ || !persistent_) return {};
  closed_ = true;
  std::vector<base::Error> errors;
  if (auto unlocked = unlockLedger(ledger_.get()); !unlocked) errors.push_back(unlocked.error());
  if (::close(ledger_.release()) != 0) {
    errors.push_back(base::Error::sys(errno, "close " + ledger_path_));
  }
  if (errors.empty()) return {};
  if (errors.size() == 1) return std::unexpected(errors.front());
  return std::unexpected(base::Error::join(errors));
}

}  // namespace tovik::virtualip
