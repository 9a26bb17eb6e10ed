// The user's acceleration choices: which items of the acceleration catalog are switched off, kept
// in a private choice file, with two private caches beside it (the last good catalog and the IPv6
// guards of proxied names), and the rule set built from the base rules, the catalog and the
// choices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ip.h"
#include "internal/base/json.h"
#include "internal/controlrecords/records.h"
#include "internal/rules/rules.h"

namespace tovik::accelchoice {

using controlrecords::AccelerationCatalog;
using controlrecords::AccelerationItem;

inline constexpr std::size_t kMaxChoiceFileBytes = 16384;
inline constexpr std::size_t kMaxChoiceIDs = 64;
inline constexpr std::size_t kMaxCacheFileBytes = 65536;
inline constexpr std::size_t kMaxGuardedNames = 127;
inline constexpr std::size_t kMaxGuardPrefixes = 32;

// The names of the two caches beside the choice file.
inline constexpr std::string_view kCatalogCacheSuffix = ".catalog";
inline constexpr std::string_view kIPv6CacheSuffix = ".ipv6";

// 1 to 64 bytes, each an ASCII letter, a digit, ".", "_" or "-".
bool ValidID(std::string_view id);

// A catalog item with whether the user has it switched on; written as one flat object.
struct SelectedItem {
  AccelerationItem item;
  bool selected = false;
  friend bool operator==(const SelectedItem&, const SelectedItem&) = default;
};

void Write(base::json::Writer& w, const SelectedItem& item);
// A JSON array, [] when there are no items.
void Write(base::json::Writer& w, const std::vector<SelectedItem>& items);

using IDSet = std::set<std::string, std::less<>>;

// The disabled IDs of the choice file's bytes: "invalid choice file" for a decoding failure or more
// than 64 IDs, "invalid disabled item ID" for a bad or repeated ID.
base::Result<IDSet> ParseChoiceFile(std::string_view bytes);

// The choices of one choice file. Everything not disabled is enabled; IDs that are in no catalog
// never match. Safe to share between threads.
class Choices {
 public:
  // A missing file means nothing is disabled; no file is created.
  static base::Result<std::shared_ptr<Choices>> Open(const std::string& path);

  // False only for a disabled ID.
  bool Enabled(std::string_view id) const;
  // One entry per catalog item, in catalog order.
  std::vector<SelectedItem> Items(const AccelerationCatalog& catalog) const;
  // Enables or disables the given IDs, each an available item of `catalog`, and drops IDs that
  // `catalog` no longer has. The file is written before the new set is in force: a failed write
  // leaves both the file and the set as they were.
  base::Status SetMany(const std::vector<std::string>& ids, bool enabled,
                       const AccelerationCatalog& catalog);

 private:
  Choices(std::string path, IDSet disabled)
      : path_(std::move(path)), disabled_(std::move(disabled)) {}

  mutable std::shared_mutex mu_;
  const std::string path_;
  IDSet disabled_;
};

// The catalog cache: "catalog cache is unsafe" for a file that is not private and regular or has
// more than 65536 bytes, "catalog cache is invalid" for one that does not decode, has a version
// below 1 or more than 64 items. A missing file is the system's error.
base::Result<AccelerationCatalog> LoadCatalog(const std::string& path);
base::Status SaveCatalog(const std::string& path, const AccelerationCatalog& catalog);

// The IPv6 addresses (as /128 prefixes) known for canonical domain names.
struct IPv6Guards {
  std::map<std::string, std::vector<base::IPPrefix>> names;

  // Every prefix of every name once, in the order of the names.
  std::vector<base::IPPrefix> Prefixes() const;
  friend bool operator==(const IPv6Guards&, const IPv6Guards&) = default;
};

// At most 127 names, each canonical with at most 32 prefixes, each an IPv6 /128.
base::Status CheckGuards(const IPv6Guards& guards);
base::Result<IPv6Guards> LoadIPv6Guards(const std::string& path);
// Nothing is written for guards that break the rules.
base::Status SaveIPv6Guards(const std::string& path, const IPv6Guards& guards);

// The rule set of the base rule file, the catalog and the choices, with the given version. A real
// catalog (version 2 or more, or any items) replaces the base file's own PROXY rules; the base
// file's other rules stay first, so they take precedence over catalog items. Disabled IP-CIDR
// items become DIRECT; names are gated where they are answered, so name items stay PROXY.
base::Result<rules::SetPtr> Build(std::string_view base_rules, const AccelerationCatalog& catalog,
                                  const Choices* choices, std::uint64_t version);

}  // namespace tovik::accelchoice
