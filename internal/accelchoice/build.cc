/*
 * Merges the base rules with the acceleration catalog and the user's choices into one parsed rule
 * set. Build decodes the base bytes, seeds a Builder with the base rules that survive, then
 * appends the catalog items in order, so kept base rules come first. The Builder tracks the
 * targets and IDs already taken and refuses a clash, which fails the whole build. The merged list
 * is written out as a rule file again and goes through rules::Parse, whose verdict is the result.
 */
#include <unordered_set>

#include "internal/accelchoice/accelchoice.h"
#include "internal/rules/record.h"

namespace tovik::accelchoice {
namespace {

namespace json = base::json;

// Stands in when nothing else is left, since a rule file needs one rule; the reserved top-level
// domain never resolves.
constexpr std::string_view kEmptyCatalogID = "empty-catalog";
constexpr std::string_view kEmptyCatalogName = "empty-catalog.invalid";

struct BaseFile {
  std::int64_t schema_version = 0;
  std::uint64_t version = 0;  // read for its type only: the built set has a version of its own
  std::vector<rules::Rule> rules;
  std::string final;
};

json::Fields LenientFields(const json::Value& value) {
  return json::Fields(value, json::Unknown::kIgnore, json::KeyMatch::kFoldCase);
}

// Unknown keys are ignored at both levels, in the file and in each rule, so a base file with extra
// keys still decodes. Meaning is left to Build, which checks schema_version and final.
base::Result<BaseFile> DecodeBase(std::string_view bytes) {
  auto value = json::ReadOne(bytes, json::Members::kLenient);
  if (!value) return std::unexpected(value.error());
  BaseFile file;
  json::Fields fields = LenientFields(*value);
  fields.Get("schema_version", file.schema_version)
      .Get("version", file.version)
      .Array("rules",
             [&](const json::Value& element, std::size_t) {
               return rules::DecodeRule(element, file.rules.emplace_back(), json::Unknown::kIgnore);
             })
      .Get("final", file.final);
  if (auto done = fields.Done(); !done) return std::unexpected(done.error());
  return file;
}

std::string Target(std::string_view type, std::string_view value) {
  return std::string(type) + ":" + std::string(value);
}

std::string EncodeFile(const std::vector<rules::Rule>& rules, std::uint64_t version) {
  json::Writer w;
  w.BeginObject().Field("schema_version", 1).Field("version", version).Key("rules").BeginArray();
  for (const rules::Rule& rule : rules) {
    w.BeginObject()
        .Field("id", rule.id)
        .Field("type", rule.type)
        .Field("value", rule.value)
        .Field("action", rule.action)
        .FieldIfNotEmpty("virtual_ip", rule.virtual_ip)
        .EndObject();
  }
  w.EndArray().Field("final", rules::kActionDirect).EndObject();
  return w.Take();
}

// What the base file holds and the catalog items appended to it so far.
class Builder {
 public:
  // Dropped PROXY rules leave no trace in targets_ or ids_, so a catalog item may reuse their
  // target or ID. The loop must read base_, because the parameter has been moved from.
  Builder(std::vector<rules::Rule> base, bool real_catalog) : base_(std::move(base)) {
    for (const rules::Rule& rule : base_) {
      if (real_catalog && rule.action == rules::kActionProxy) continue;
      Keep(rule);
    }
  }

  // Both sets also hold the items appended earlier, so a catalog that repeats a target or an ID is
  // refused too. A failure can leave the target recorded without a rule; Build then gives up the
  // builder.
  base::Status Append(const AccelerationItem& item, const Choices* choices) {
    if (!targets_.insert(Target(item.type, item.value)).second) {
      return std::unexpected(base::Error("catalog target conflicts with a local safety rule"));
    }
    if (!ids_.insert(item.id).second) {
      return std::unexpected(base::Error("catalog ID conflicts with a local rule"));
    }
    // Null choices count as everything enabled.
    const bool direct =
        item.type == rules::kKindIPCIDR && choices != nullptr && !choices->Enabled(item.id);
    rules::Rule rule{.id = item.id, .type = item.type, .value = item.value};
    rule.action = direct ? rules::kActionDirect : rules::kActionProxy;
    if (!direct) rule.virtual_ip = BaseVirtualIP(item);
    rules_.push_back(std::move(rule));
    return {};
  }

  std::vector<rules::Rule> Take() && { return std::move(rules_); }

 private:
  void Keep(const rules::Rule& rule) {
    rules_.push_back(rule);
    targets_.insert(Target(rule.type, rule.value));
    ids_.insert(rule.id);
  }

  // Of the first base rule, kept or dropped, with the item's type and value.
  std::string BaseVirtualIP(const AccelerationItem& item) const {
    // Append has already refused any target held by a kept rule, so a match here is a dropped
    // PROXY rule, whose virtual IP passes to the item replacing it.
    for (const rules::Rule& rule : base_) {
      if (rule.type == item.type && rule.value == item.value) return rule.virtual_ip;
    }
    return {};
  }

  const std::vector<rules::Rule> base_;
  std::vector<rules::Rule> rules_;
  std::unordered_set<std::string> targets_;
  std::unordered_set<std::string> ids_;
};

}  // namespace

base::Result<rules::SetPtr> Build(std::string_view base_rules, const AccelerationCatalog& catalog,
                                  const Choices* choices, std::uint64_t version) {
  auto base = DecodeBase(base_rules);
  if (!base) return std::unexpected(base.error());
  if (base->schema_version != 1 || base->final != rules::kActionDirect) {
    return std::unexpected(base::Error("invalid base rules"));
  }
  // Version 1 with no items keeps the base PROXY rules; version 2 with no items drops them.
  const bool real_catalog = catalog.version >= 2 || !catalog.items.empty();
  Builder builder(std::move(base->rules), real_catalog);
  for (const AccelerationItem& item : catalog.items) {
    // This is the catalog's own switch: such an item gets no rule at all, whatever the user chose.
    if (!item.enabled) continue;
    if (auto appended = builder.Append(item, choices); !appended) {
      return std::unexpected(appended.error());
    }
  }
  std::vector<rules::Rule> rules = std::move(builder).Take();
  // Reached, for example, when the base holds only PROXY rules and the catalog is version 2 with
  // no items.
  if (rules.empty()) {
    rules.push_back({.id = std::string(kEmptyCatalogID),
                     .type = std::string(rules::kKindDomain),
                     .value = std::string(kEmptyCatalogName),
                     .action = std::string(rules::kActionDirect)});
  }
  return rules::Parse(EncodeFile(rules, version));
}

}  // namespace tovik::accelchoice
