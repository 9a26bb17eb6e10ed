/*
 * Turns the bytes of a rule file into an immutable Set, or returns the first error met. Parse
 * decodes the JSON, checks the header, then passes the rules in file order through
 * Set::Draft::Add, which normalises them and fills the lists of the Set under construction. Checks
 * that need the complete rule list come last, after which the Set is moved into shared, constant
 * storage.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/rules/record.h"
#include "internal/rules/rules.h"

namespace tovik::rules {
namespace {

namespace json = base::json;
using base::Error;

constexpr std::size_t kMaxRules = 128;
constexpr std::size_t kMaxIDBytes = 64;

// The defaults double as refusals: a key missing from the file leaves schema 0, version 0 or an
// empty final action, none of which passes the header check in Parse.
struct File {
  std::int64_t schema_version = 0;
  std::uint64_t version = 0;
  std::vector<Rule> rules;
  std::string final;
};

// Keys are matched without regard to letter case, and of a key given twice the last value counts
// (with the text read as json::Members::kLenient); keys the format does not define are refused.
json::Fields FileFields(const json::Value& value) {
  return json::Fields(value, json::Unknown::kRefuse, json::KeyMatch::kFoldCase);
}

base::Result<File> DecodeFile(std::string_view bytes) {
  auto first = json::ReadFirst(bytes, json::Members::kLenient);
  if (!first) return std::unexpected(first.error().Wrap("rules: decode"));
  File file;
  json::Fields fields = FileFields(first->value);
  fields.Get("schema_version", file.schema_version)
      .Get("version", file.version)
      .Array("rules",
             [&](const json::Value& element, std::size_t) {
               // Decodes straight into the new element; the reference is used before the next
               // emplace_back can move the vector's storage.
               return DecodeRule(element, file.rules.emplace_back(), json::Unknown::kRefuse);
             })
      .Get("final", file.final);
  if (auto done = fields.Done(); !done) return std::unexpected(done.error().Wrap("rules: decode"));
  // Reached after the fields have decoded, so a bad field is reported ahead of trailing content.
  if (!json::OnlySpace(bytes.substr(first->end))) {
    return std::unexpected(Error("rules: trailing content"));
  }
  return file;
}

bool ValidRuleId(std::string_view id) {
  if (id.empty() || id.size() > kMaxIDBytes) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

Error RuleError(std::string_view id, std::string_view what) {
  return Error(fmt::format("rules: {}: {}", id, what));
}

}  // namespace

base::Status DecodeRule(const json::Value& value, Rule& rule, json::Unknown unknown) {
  json::Fields fields(value, unknown, json::KeyMatch::kFoldCase);
  fields.Get("id", rule.id)
      .Get("type", rule.type)
      .Get("value", rule.value)
      .Get("action", rule.action)
      .Get("virtual_ip", rule.virtual_ip);
  return fields.Done();
}

// What Parse builds up while it walks the rules, before the Set is complete.
struct Set::Draft {
  Set set;
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> patterns;
  std::unordered_map<base::IPAddr, std::string> fixed_addresses;  // address -> rule ID

  base::Status Add(Rule rule);
  base::Status NormaliseValue(Rule& rule, std::optional<base::IPPrefix>& prefix);
  base::Status FixVirtualIp(Rule& rule);
};

// Rewrites rule.value to its canonical text, on which duplicate detection and matching rest. The
// prefix stays empty for domain rules.
base::Status Set::Draft::NormaliseValue(Rule& rule, std::optional<base::IPPrefix>& prefix) {
  if (rule.type == kKindIPCIDR) {
    const auto parsed = base::IPPrefix::parse(rule.value);
    if (!parsed || parsed->Addr().Is4in6() || !parsed->Canonical()) {
      return std::unexpected(RuleError(
          rule.id, fmt::format("invalid or non-canonical IP-CIDR {}", base::Quote(rule.value))));
    }
    prefix = *parsed;
    rule.value = parsed->Text();
    return {};
  }
  auto canonical = CanonicalDomain(rule.value);
  if (!canonical) {
    return std::unexpected(
        Error(fmt::format("rules: {}: {}", rule.id, canonical.error()), canonical.error()));
  }
  rule.value = std::move(*canonical);
  return {};
}

// Expects rule.value to be normalised already, since it becomes the lookup name in proxy_ips_.
base::Status Set::Draft::FixVirtualIp(Rule& rule) {
  const auto addr = base::IPAddr::parse(rule.virtual_ip);
  if (!addr || !addr->Is4() || !IsUsableVirtualIP(*addr)) {
    return std::unexpected(RuleError(
        rule.id,
        fmt::format("virtual_ip must be a usable test host in {}..{}",
                    UsableVirtualIPs().front().Text(), UsableVirtualIPs().back().Bytes4()[3])));
  }
  // On a collision try_emplace keeps the first entry, so the message can name the rule that holds
  // the address.
  const auto [earlier, inserted] = fixed_addresses.try_emplace(*addr, rule.id);
  if (!inserted) {
    return std::unexpected(RuleError(rule.id, "virtual_ip duplicates " + earlier->second));
  }
  set.proxy_ips_.emplace_back(rule.value, *addr);
  rule.virtual_ip = addr->Text();
  return {};
}

// The ID is checked first because later messages quote it. A failure can leave the draft partly
// filled, which is harmless as Parse then discards it.
base::Status Set::Draft::Add(Rule rule) {
  if (!ValidRuleId(rule.id) || !ids.insert(rule.id).second) {
    return std::unexpected(
        Error(fmt::format("rules: invalid or duplicate rule ID {}", base::Quote(rule.id))));
  }
  if (rule.type != kKindDomain && rule.type != kKindDomainSuffix && rule.type != kKindIPCIDR) {
    return std::unexpected(
        Error(fmt::format("rules: unsupported type {}", base::Quote(rule.type))));
  }
  if (rule.action != kActionProxy && rule.action != kActionDirect && rule.action != kActionBlock) {
    return std::unexpected(
        Error(fmt::format("rules: unsupported action {}", base::Quote(rule.action))));
  }
  std::optional<base::IPPrefix> prefix;
  if (auto ok = NormaliseValue(rule, prefix); !ok) return ok;
  // The type is part of the key: DOMAIN and DOMAIN-SUFFIX may share a name, while two rules with
  // the same type and value clash whatever their actions.
  const std::string pattern = rule.type + ":" + rule.value;
  if (!patterns.insert(pattern).second) {
    return std::unexpected(Error(fmt::format("rules: duplicate pattern {}", base::Quote(pattern))));
  }
  const bool exact_proxy = rule.type == kKindDomain && rule.action == kActionProxy;
  if (!rule.virtual_ip.empty() && !exact_proxy) {
    return std::unexpected(RuleError(rule.id, "virtual_ip requires exact DOMAIN PROXY"));
  }
  if (rule.action == kActionProxy && rule.type == kKindDomainSuffix) {
    set.proxy_suffixes_.push_back(rule.value);
  }
  if (exact_proxy) {
    set.proxy_domains_.push_back(rule.value);
    if (!rule.virtual_ip.empty()) {
      if (auto ok = FixVirtualIp(rule); !ok) return ok;
    }
  }
  // Comes after the steps that read the rule, since the move empties it. Both vectors grow
  // together, so prefixes_[i] belongs to rules_[i].
  set.rules_.push_back(std::move(rule));
  set.prefixes_.push_back(prefix);
  return {};
}

base::Result<SetPtr> Parse(std::string_view bytes) {
  auto file = DecodeFile(bytes);
  if (!file) return std::unexpected(file.error());
  if (file->schema_version != 1 || file->version == 0 || file->final != kActionDirect ||
      file->rules.empty() || file->rules.size() > kMaxRules) {
    return std::unexpected(Error("rules: unsupported schema, final action, version or rule count"));
  }
  Set::Draft draft;
  draft.set.version_ = file->version;
  for (Rule& rule : file->rules) {
    if (auto ok = draft.Add(std::move(rule)); !ok) return std::unexpected(ok.error());
  }
  Set& set = draft.set;
  // The default goes into proxy_ips_ alone; the rule's virtual_ip stays empty, which keeps it
  // distinguishable from an address fixed by the file.
  if (set.proxy_domains_.size() == 1 && set.proxy_ips_.empty()) {
    set.proxy_ips_.emplace_back(set.proxy_domains_.front(), UsableVirtualIPs().front());
  }
  // Compares the action, not the rule: a.example.com below a PROXY suffix example.com passes,
  // below a DIRECT one it is refused, because its own rule could not take effect.
  for (const std::string& domain : set.proxy_domains_) {
    if (set.DecideCanonical(domain).action != kActionProxy) {
      return std::unexpected(Error("rules: PROXY domain is shadowed by an earlier rule"));
    }
  }
  return std::make_shared<const Set>(std::move(set));
}

}  // namespace tovik::rules
