#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/rules/rules.h"

namespace tovik::rules {
namespace {

namespace json = base::json;
using base::Error;

constexpr std::size_t kMaxRules = 128;
constexpr std::size_t kMaxIDBytes = 64;

struct File {
  std::int64_t schema_version = 0;
  std::uint64_t version = 0;
  std::vector<Rule> rules;
  std::string final;
};

base::Status decode_rule(const json::Value& value, Rule& rule) {
  json::Fields fields(value);
  fields.get("id", rule.id)
      .get("type", rule.type)
      .get("value", rule.value)
      .get("action", rule.action)
      .get("virtual_ip", rule.virtual_ip);
  return fields.done();
}

base::Result<File> decode_file(std::string_view bytes) {
  auto first = json::read_first(bytes);
  if (!first) return std::unexpected(first.error().wrap("rules: decode"));
  File file;
  json::Fields fields(first->value);
  fields.get("schema_version", file.schema_version)
      .get("version", file.version)
      .array("rules", [&](const json::Value& element,
                          std::size_t) { return decode_rule(element, file.rules.emplace_back()); })
      .get("final", file.final);
  if (auto done = fields.done(); !done) return std::unexpected(done.error().wrap("rules: decode"));
  if (!json::only_space(bytes.substr(first->end))) {
    return std::unexpected(Error("rules: trailing content"));
  }
  return file;
}

bool valid_rule_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIDBytes) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

Error rule_error(std::string_view id, std::string_view what) {
  return Error(fmt::format("rules: {}: {}", id, what));
}

}  // namespace

// What Parse builds up while it walks the rules, before the Set is complete.
struct Set::Draft {
  Set set;
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> patterns;
  std::unordered_map<base::IPAddr, std::string> fixed_addresses;  // address -> rule ID

  base::Status add(Rule rule);
  base::Status normalise_value(Rule& rule, std::optional<base::IPPrefix>& prefix);
  base::Status fix_virtual_ip(Rule& rule);
};

base::Status Set::Draft::normalise_value(Rule& rule, std::optional<base::IPPrefix>& prefix) {
  if (rule.type == KindIPCIDR) {
    const auto parsed = base::IPPrefix::parse(rule.value);
    if (!parsed || parsed->addr().is4in6() || !parsed->canonical()) {
      return std::unexpected(rule_error(
          rule.id, fmt::format("invalid or non-canonical IP-CIDR {}", base::quote(rule.value))));
    }
    prefix = *parsed;
    rule.value = parsed->text();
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

base::Status Set::Draft::fix_virtual_ip(Rule& rule) {
  const auto addr = base::IPAddr::parse(rule.virtual_ip);
  if (!addr || !addr->is4() || !IsUsableVirtualIP(*addr)) {
    return std::unexpected(
        rule_error(rule.id, "virtual_ip must be a usable test host in 10.254.79.2..254"));
  }
  const auto [earlier, inserted] = fixed_addresses.try_emplace(*addr, rule.id);
  if (!inserted) {
    return std::unexpected(rule_error(rule.id, "virtual_ip duplicates " + earlier->second));
  }
  set.proxy_ips_.emplace_back(rule.value, *addr);
  rule.virtual_ip = addr->text();
  return {};
}

base::Status Set::Draft::add(Rule rule) {
  if (!valid_rule_id(rule.id) || !ids.insert(rule.id).second) {
    return std::unexpected(
        Error(fmt::format("rules: invalid or duplicate rule ID {}", base::quote(rule.id))));
  }
  if (rule.type != KindDomain && rule.type != KindDomainSuffix && rule.type != KindIPCIDR) {
    return std::unexpected(
        Error(fmt::format("rules: unsupported type {}", base::quote(rule.type))));
  }
  if (rule.action != ActionProxy && rule.action != ActionDirect && rule.action != ActionBlock) {
    return std::unexpected(
        Error(fmt::format("rules: unsupported action {}", base::quote(rule.action))));
  }
  std::optional<base::IPPrefix> prefix;
  if (auto ok = normalise_value(rule, prefix); !ok) return ok;
  const std::string pattern = rule.type + ":" + rule.value;
  if (!patterns.insert(pattern).second) {
    return std::unexpected(Error(fmt::format("rules: duplicate pattern {}", base::quote(pattern))));
  }
  const bool exact_proxy = rule.type == KindDomain && rule.action == ActionProxy;
  if (!rule.virtual_ip.empty() && !exact_proxy) {
    return std::unexpected(rule_error(rule.id, "virtual_ip requires exact DOMAIN PROXY"));
  }
  if (rule.action == ActionProxy && rule.type == KindDomainSuffix) {
    set.proxy_suffixes_.push_back(rule.value);
  }
  if (exact_proxy) {
    set.proxy_domains_.push_back(rule.value);
    if (!rule.virtual_ip.empty()) {
      if (auto ok = fix_virtual_ip(rule); !ok) return ok;
    }
  }
  set.rules_.push_back(std::move(rule));
  set.prefixes_.push_back(prefix);
  return {};
}

base::Result<SetPtr> Parse(std::string_view bytes) {
  auto file = decode_file(bytes);
  if (!file) return std::unexpected(file.error());
  if (file->schema_version != 1 || file->version == 0 || file->final != ActionDirect ||
      file->rules.empty() || file->rules.size() > kMaxRules) {
    return std::unexpected(Error("rules: unsupported schema, final action, version or rule count"));
  }
  Set::Draft draft;
  draft.set.version_ = file->version;
  for (Rule& rule : file->rules) {
    if (auto ok = draft.add(std::move(rule)); !ok) return std::unexpected(ok.error());
  }
  Set& set = draft.set;
  if (set.proxy_domains_.size() == 1 && set.proxy_ips_.empty()) {
    set.proxy_ips_.emplace_back(set.proxy_domains_.front(), UsableVirtualIPs().front());
  }
  for (const std::string& domain : set.proxy_domains_) {
    if (set.decide_canonical(domain).action != ActionProxy) {
      return std::unexpected(Error("rules: PROXY domain is shadowed by an earlier rule"));
    }
  }
  return std::make_shared<const Set>(std::move(set));
}

}  // namespace tovik::rules
