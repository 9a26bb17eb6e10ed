// Virtual IPv4 addresses for the names the rules send through the relay: leases kept in both
// directions, handed out from the pool of 127 usable addresses, never taken back, and with a ledger
// written to disk before they are used so that a name keeps its address across restarts.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/rules/rules.h"

namespace tovik::virtualip {

using IPv4 = std::array<std::uint8_t, 4>;

inline const base::Error kErrNotProxy{"virtualip: domain is not a PROXY target"};
inline const base::Error kErrClosed{"virtualip: persistent map is closed"};
inline const base::Error kErrExhausted{"virtualip: no free virtual IPv4 addresses"};

inline constexpr std::string_view kLedgerHeader = "TOVIK_VIRTUAL_IP_LEDGER_V1\n";
inline constexpr std::size_t kMaxLedgerBytes = 65536;

// The dotted-decimal text of the address.
std::string ToString(const IPv4& addr);

class Map;
using MapPtr = std::shared_ptr<Map>;

// A map without ledger, holding the fixed addresses the rules give their exact PROXY names.
base::Result<MapPtr> New(rules::SetPtr set);
// The persistent map of the existing ledger at `path`, locked against every other opener until
// Close; every exact PROXY name of the rules is reserved in it.
base::Result<MapPtr> OpenLedger(rules::SetPtr set, const std::string& path);
// Creates a new ledger holding the header line alone; fails when anything exists at `path`.
base::Status InitLedger(const std::string& path);

class Map {
 public:
  ~Map();
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The rule set the map has adopted; leases are decided on it.
  rules::SetPtr Rules() const;
  // The name's address: its lease, or a new one from the pool, written to the ledger first.
  base::Result<IPv4> Assign(std::string_view name);
  // Assign without writing: the same refusals, the name's lease when it holds one, and nothing when
  // it would need a new one. Lets a caller keep the ledger's disk flush off its own thread.
  base::Result<std::optional<IPv4>> AssignLeased(std::string_view name);
  // Adopts a new rule set after leasing its exact PROXY names; never removes a lease.
  base::Status UpdateRules(rules::SetPtr set);
  std::optional<std::string> Lookup(const IPv4& addr) const;
  // Every leased name, sorted.
  std::vector<std::string> LeaseNames() const;
  // Releases the ledger's lock and closes it; a map without ledger stays usable.
  base::Status Close();

 private:
  friend base::Result<MapPtr> New(rules::SetPtr set);
  friend base::Result<MapPtr> OpenLedger(rules::SetPtr set, const std::string& path);
  struct PrivateTag {};

 public:
  explicit Map(PrivateTag) {}

 private:
  base::Result<std::optional<IPv4>> Assign(std::string_view name, bool may_write);
  // The refusals of Assign, then the name's lease or nothing; under either lock.
  base::Result<std::optional<IPv4>> Held(const std::string& name) const;
  // Both run under write_mu_ and take mu_ only to publish.
  base::Result<IPv4> LeaseNew(const std::string& name);
  base::Status PersistAndPublish(const std::string& name, const IPv4& addr);
  void Record(const std::string& name, const IPv4& addr);
  base::Status PersistLease(const std::string& name, const IPv4& addr);
  base::Status LoadLedger(std::string_view bytes);
  base::Status ReserveExactDomains();
  base::Status Reserve(const std::string& name);
  static std::uint32_t Key(const IPv4& addr);

  // A new lease is written and flushed under write_mu_ alone, so that lookups, which take mu_
  // shared, never wait for the disk; it is published under both. Whatever holds write_mu_ may
  // therefore read the published state without mu_, and the ledger's own state is only touched
  // under it. write_mu_ is always taken before mu_.
  std::mutex write_mu_;
  mutable std::shared_mutex mu_;
  rules::SetPtr set_;
  std::unordered_map<std::string, IPv4> by_name_;
  std::unordered_map<std::uint32_t, std::string> by_ip_;
  base::UniqueFd ledger_;
  std::string ledger_path_;
  std::int64_t ledger_size_ = 0;
  std::optional<base::Error> ledger_err_;
  bool persistent_ = false;
  bool closed_ = false;
  std::unordered_set<std::string> recorded_;
};

}  // namespace tovik::virtualip
