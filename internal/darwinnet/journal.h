// The managed network's write-ahead journal: its record, the checks a journal must pass before it
// is trusted, its atomic replacement and the lock that makes one process the owner of the system
// state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/ip.h"

namespace tovik::darwinnet {

// One journal, as written to disk.
struct ManagedState {
  std::string interface;
  std::string dns_listen;
  std::vector<std::string> domains;
  std::vector<base::IPPrefix> blocked_ips;
  std::vector<base::IPPrefix> known_ipv6;
  std::vector<base::IPPrefix> proxy_routes;
  // Proxied routes that may be in the routing table, in the order they were added.
  std::vector<base::IPPrefix> installed_proxy_routes;
  bool created_dir = false;
  bool pf_loaded = false;
  std::string pf_token;
  bool route = false;
  // The domains, in the order of `domains`, whose resolver file the run tracks.
  std::vector<std::string> resolvers;

  bool operator==(const ManagedState&) const = default;
};

inline constexpr char kDefaultStatePath[] = "/var/db/tovik_proxy/managed-network.json";

// The most bytes a journal may hold: LockState reads no more, so SaveState writes no more.
inline constexpr std::size_t kMaxStateBytes = 4 << 20;

inline const base::Error kErrStateLocked{"managed network: another Client owns the system state"};

base::Status ValidateState(const ManagedState& state);

// The compact JSON of the record, keys in their fixed order.
std::string EncodeState(const ManagedState& state);

// Lenient reading: unknown keys ignored, keys matched without regard to case, null lists empty.
// Errors read "managed network: unreadable state: ..."; the record is not validated here.
base::Result<ManagedState> DecodeState(std::string_view text);

// Validates the record, then replaces the journal at `path` atomically (".managed-network-*"
// temporary, mode 0600, file and directory flushed); nothing is written for an invalid record or
// one whose text is over kMaxStateBytes.
base::Status SaveState(const std::string& path, const ManagedState& state);

// Takes the exclusive lock on `path` + ".lock" into `lock`, then reads and validates the journal at
// `path`, if any. Once the lock is taken it stays in `lock` on every later failure.
base::Result<std::optional<ManagedState>> LockState(const std::string& path, base::UniqueFd& lock);

// Releases the lock, if held; the lock file stays.
void UnlockState(base::UniqueFd& lock);

}  // namespace tovik::darwinnet
