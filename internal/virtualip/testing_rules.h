// Rule sets for the tests of this package, written as the rule objects of a rule file.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/rules/rules.h"

namespace tovik::virtualip::testing {

inline std::string RulesFile(std::string_view rule_objects, std::uint64_t version = 1) {
  return fmt::format(R"({{"schema_version":1,"version":{},"rules":[{}],"final":"DIRECT"}})",
                     version, rule_objects);
}

// One rule object; `virtual_ip` is left out when empty.
inline std::string Rule(std::string_view id, std::string_view type, std::string_view value,
                        std::string_view action, std::string_view virtual_ip = "") {
  std::string text =
      fmt::format(R"({{"id":"{}","type":"{}","value":"{}","action":"{}")", id, type, value, action);
  if (!virtual_ip.empty()) text += fmt::format(R"(,"virtual_ip":"{}")", virtual_ip);
  return text + "}";
}

inline rules::SetPtr RuleSet(std::string_view rule_objects, std::uint64_t version = 1) {
  auto set = rules::Parse(RulesFile(rule_objects, version));
  EXPECT_TRUE(set) << set.error().Text();
  return set ? *set : nullptr;
}

}  // namespace tovik::virtualip::testing
