// The rule object as a rule file writes it, for readers of files that embed rule objects.
#pragma once

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/rules/rules.h"

namespace tovik::rules {

// One rule object: keys matched without regard to letter case, of a key given twice the last value
// (with the text read as json::Members::kLenient); keys the format does not define are refused or
// ignored as `unknown` says. Nothing is checked beyond the JSON types.
base::Status DecodeRule(const base::json::Value& value, Rule& rule, base::json::Unknown unknown);

}  // namespace tovik::rules
