/*
 * Loads and saves two caches held as private JSON files: the acceleration catalog and the IPv6
 * prefixes guarded for each name. A load runs from a size-capped private read through JSON
 * decoding to the limit checks, and stops at the first failure. A save encodes the value and hands
 * it to ReplacePrivate. Guards pass through CheckGuards in both directions, so a set that loading
 * would refuse by its rules is not written either.
 */
#include <algorithm>
#include <unordered_set>

#include "internal/accelchoice/accelchoice.h"
#include "internal/accelchoice/private_file.h"

namespace tovik::accelchoice {
namespace {

namespace json = base::json;

base::Error Fail(std::string_view text) { return base::Error(std::string(text)); }

// Demands the canonical spelling itself, not just a name that could be made canonical, so
// "A.example" and "a.example." are both refused as keys.
bool CanonicalName(const std::string& name) {
  auto canonical = rules::CanonicalDomain(name);
  return canonical && *canonical == name;
}

// A guard covers exactly one IPv6 address: 2001:db8::1/128 passes, 2001:db8::/64 does not.
bool GuardPrefix(const base::IPPrefix& prefix) {
  return prefix.Addr().Is6() && prefix.Bits() == 128;
}

// The file's object: each name with its list of prefix texts (null: none).
base::Result<IPv6Guards> DecodeGuards(std::string_view bytes) {
  const base::Error invalid = Fail("invalid IPv6 guard cache");
  auto value = json::ReadOne(bytes);
  if (!value || !value->is_object()) return std::unexpected(invalid);
  IPv6Guards guards;
  for (const auto& member : value->items()) {
    // The entry is created before the null test, so a name with null stays in the map with an
    // empty list.
    std::vector<base::IPPrefix>& prefixes = guards.names[member.key()];
    if (member.value().is_null()) continue;
    if (!member.value().is_array()) return std::unexpected(invalid);
    for (const json::Value& element : member.value()) {
      std::string text;
      if (!json::Decode(element, text)) return std::unexpected(invalid);
      // A text that is no prefix is kept as the invalid prefix, so that the guard rules name it.
      prefixes.push_back(base::IPPrefix::parse(text).value_or(base::IPPrefix()));
    }
  }
  return guards;
}

std::string EncodeGuards(const IPv6Guards& guards) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [name, prefixes] : guards.names) {
    w.Key(name).BeginArray();
    for (const base::IPPrefix& prefix : prefixes) w.Value(prefix.Text());
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

base::Result<AccelerationCatalog> LoadCatalog(const std::string& path) {
  auto bytes = ReadPrivate(path, kMaxCacheFileBytes, Fail("catalog cache is unsafe"),
                           /*cap_is_refusal=*/true);
  if (!bytes) return std::unexpected(bytes.error());
  AccelerationCatalog catalog;
  auto value = json::ReadOne(*bytes, json::Members::kLenient);
  // Decoding has to come first, since the limits are read from the catalog it fills. A file
  // without a version fails here too.
  if (!value || !controlrecords::Decode(*value, catalog, json::Unknown::kIgnore) ||
      catalog.version <= 0 || catalog.items.size() > controlrecords::kMaxCatalogItems) {
    return std::unexpected(Fail("catalog cache is invalid"));
  }
  return catalog;
}

base::Status SaveCatalog(const std::string& path, const AccelerationCatalog& catalog) {
  json::Writer w;
  controlrecords::Write(w, catalog);
  return ReplacePrivate(path, w.Text(), ".catalog-",
                        Fail("catalog cache directory must be private"));
}

// Keeps the first occurrence of a prefix in name order: a with ::1 and b with ::2, ::1 gives ::1,
// ::2.
std::vector<base::IPPrefix> IPv6Guards::Prefixes() const {
  std::vector<base::IPPrefix> all;
  std::unordered_set<base::IPPrefix> seen;
  for (const auto& [name, prefixes] : names) {
    for (const base::IPPrefix& prefix : prefixes) {
      if (seen.insert(prefix).second) all.push_back(prefix);
    }
  }
  return all;
}

base::Status CheckGuards(const IPv6Guards& guards) {
  if (guards.names.size() > kMaxGuardedNames) {
    return std::unexpected(Fail("too many guarded names"));
  }
  for (const auto& [name, prefixes] : guards.names) {
    // Too many prefixes is reported as a fault of the name, not of an address.
    if (!CanonicalName(name) || prefixes.size() > kMaxGuardPrefixes) {
      return std::unexpected(Fail("invalid guarded name"));
    }
    // Catches the invalid prefix that DecodeGuards stores for unreadable text. An empty list
    // passes.
    if (!std::ranges::all_of(prefixes, GuardPrefix)) {
      return std::unexpected(Fail("invalid guarded IPv6 address"));
    }
  }
  return {};
}

base::Result<IPv6Guards> LoadIPv6Guards(const std::string& path) {
  auto bytes = ReadPrivate(path, kMaxCacheFileBytes, Fail("unsafe IPv6 guard cache"),
                           /*cap_is_refusal=*/true);
  if (!bytes) return std::unexpected(bytes.error());
  auto guards = DecodeGuards(*bytes);
  if (!guards) return guards;
  if (auto checked = CheckGuards(*guards); !checked) return std::unexpected(checked.error());
  return guards;
}

base::Status SaveIPv6Guards(const std::string& path, const IPv6Guards& guards) {
  // Checking before the write means a refused set leaves the existing file as it was.
  if (auto checked = CheckGuards(guards); !checked) return checked;
  return ReplacePrivate(path, EncodeGuards(guards), ".ipv6-",
                        Fail("IPv6 guard directory must be private"));
}

}  // namespace tovik::accelchoice
