/*
 * Turns the selected acceleration items into one sorted bypass list without duplicates, and
 * refuses the whole list when an item it considers is no usable domain.
 */
#include <set>

#include "internal/clashcompat/clashcompat.h"
#include "internal/rules/rules.h"

namespace tovik::clashcompat {

base::Result<std::vector<std::string>> Domains(
    const std::vector<accelchoice::SelectedItem>& items) {
  std::set<std::string> names;
  for (const accelchoice::SelectedItem& selected : items) {
    const accelchoice::AccelerationItem& item = selected.item;
    if (!item.enabled || !selected.selected || item.type == rules::kKindIPCIDR) continue;
    const bool suffix = item.type == rules::kKindDomainSuffix;
    auto name = rules::CanonicalDomain(item.value);
    if ((!suffix && item.type != rules::kKindDomain) || !name) return std::unexpected(kErrUnsafe);
    // Built before the move below empties `name`: the suffix "A.Example." gives "*.a.example" and
    // "a.example", an exact domain just the latter.
    if (suffix) names.insert("*." + *name);
    names.insert(std::move(*name));
  }
  if (names.empty()) return std::unexpected(kErrEmpty);
  if (names.size() > kMaxBypassNames) return std::unexpected(kErrUnsafe);
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace tovik::clashcompat
