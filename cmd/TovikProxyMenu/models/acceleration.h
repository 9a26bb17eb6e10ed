// The acceleration items of the service's catalog as the application decodes them, and the short
// list of named services it folds them into with its built-in catalogue: every item that no named
// service claims becomes a service of its own.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tovik::menu {

// One catalog item (one domain, domain suffix or address range) and whether the user chose it.
struct AccelerationChoice {
  std::string id;
  std::string name;
  std::string type;  // "DOMAIN", "DOMAIN-SUFFIX" or "IP-CIDR", kept and never interpreted
  std::string value;
  bool selected = false;

  friend bool operator==(const AccelerationChoice&, const AccelerationChoice&) = default;
};

// A JSON array of items; every key is required, one bad item fails the whole list.
base::Result<std::vector<AccelerationChoice>> DecodeAccelerationChoices(std::string_view json);

struct AccelerationService {
  std::string id;    // a catalogue ID ("chatgpt"), or "rule:" and the item's ID
  std::string name;  // the catalogue's name, or the item's own
  std::string mark;  // the catalogue's badge, or "↗" for a single item
  std::vector<AccelerationChoice> rules;  // in the order of the decoded list, never empty

  std::size_t SelectedCount() const;
  // All rules selected.
  bool Selected() const;
  // Some but not all rules selected.
  bool Mixed() const;

  friend bool operator==(const AccelerationService&, const AccelerationService&) = default;

  // The named services in catalogue order, each with the items whose value is one of its hosts,
  // then a service for every other item in input order; items of the shared hosts are left out.
  static std::vector<AccelerationService> Group(const std::vector<AccelerationChoice>& choices);
  // Hosts several services load during sign-in: switched on and off with the services, never
  // shown as one.
  static const std::set<std::string, std::less<>>& SharedDomains();
};

}  // namespace tovik::menu
