/*
 * Checks the rules pfctl lists for the managed anchor against a recorded policy and gives a reason
 * when it refuses. Control runs from listing the anchor through one pass over its lines, where
 * each rule is parsed, its destination turned into prefixes, and these gathered by whether the
 * rule carries the interface condition. The gathered whole is compared with the policy only after
 * the last line, as address ranges and not as text, so rule order, repeats and split prefixes make
 * no difference. Tables are fetched during the pass, through a callback, when a rule names them.
 */
#include "internal/darwinnet/pf_verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/darwinnet/pf_guard.h"
#include "internal/darwinnet/policy.h"
#include "internal/darwinnet/text.h"
#include "internal/rules/rules.h"

namespace tovik::darwinnet {
namespace {

using Prefixes = std::vector<base::IPPrefix>;

base::Error Fail(std::string text) { return base::Error(std::move(text)); }

// Calls `fn(line_number, line)` for every line (split on line feeds, numbered from 1); stops at the
// first error.
template <class Fn>
base::Status ForEachLine(std::string_view text, Fn&& fn) {
  std::size_t number = 0;
  while (true) {
    ++number;
    // Without a line feed find returns npos, which min turns into the text's size; that marks the
    // last line and stops the loop before end + 1 could pass the end.
    std::size_t end = std::min(text.find('\n'), text.size());
    if (auto s = fn(number, text.substr(0, end)); !s) return s;
    if (end == text.size()) return {};
    text.remove_prefix(end + 1);
  }
}

bool Digits(std::string_view text, bool hex) {
  return !text.empty() && std::ranges::all_of(text, [hex](char c) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  });
}

// "__automatic_" HEX "_" DIGITS.
bool AutomaticPfTable(std::string_view name) {
  constexpr std::string_view kPrefix = "__automatic_";
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  // For "__automatic_1a2B_0" the remainder "1a2B_0" splits into "1a2B" and "0". A further
  // underscore would land in the decimal part and fail there.
  std::size_t underscore = name.find('_');
  return underscore != std::string_view::npos && Digits(name.substr(0, underscore), true) &&
         Digits(name.substr(underscore + 1), false);
}

// Strips the angle brackets, relying on the caller to have seen the opening one. The size test
// keeps the subtraction from wrapping; "<>" gets past it, but its empty name fails the pattern.
std::optional<std::string_view> TableName(std::string_view destination) {
  if (destination.size() < 2 || !destination.ends_with('>')) return std::nullopt;
  std::string_view name = destination.substr(1, destination.size() - 2);
  if (name.size() > kMaxPfTableName || !AutomaticPfTable(name)) return std::nullopt;
  return name;
}

Prefixes Concat(Prefixes a, const Prefixes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Whether every address of `inner` lies in `outer`.
bool Within(const Prefixes& inner, const Prefixes& outer) {
  return PrefixCoverage(Concat(outer, inner)) == PrefixCoverage(outer);
}

// One verification: the journalled destinations, the tables read so far and the destinations
// gathered.
class AnchorCheck {
 public:
  // Keeps a view of `iface` and references to `blocked` and `read_table`, so these must outlive
  // the object. Members are initialized in declaration order, hence expected_guarded_ has to stay
  // declared before expected_, which is built from it.
  AnchorCheck(std::string_view iface, const Prefixes& blocked, const Prefixes& proxied,
              const PfTableReader& read_table)
      : iface_(iface),
        blocked_(blocked),
        expected_guarded_(Concat({rules::VirtualPrefix()}, proxied)),
        expected_(Concat(expected_guarded_, blocked)),
        read_table_(read_table) {}

  // Judges one line on its own and files its destinations for Verdict. Blank lines pass but use up
  // a number, so a bad rule after two of them is reported as rule 3.
  base::Status Line(std::size_t number, std::string_view raw) {
    std::string_view line = Trim(raw);
    if (line.empty()) return {};
    auto refuse = [&](std::string_view reason) {
      return std::unexpected(Fail(
          fmt::format("managed PF anchor changed at rule {}: {} ({}); refusing to overwrite it",
                      number, base::Quote(line), reason)));
    };
    auto rule = ParseManagedPfRule(line, iface_);
    if (!rule) return refuse(rule.error().Text());
    // Declared outside the branches because `destinations` may still point at it in the loop
    // below.
    Prefixes single;
    const Prefixes* destinations = &single;
    if (rule->destination.starts_with('<')) {
      auto name = TableName(rule->destination);
      if (!name || !read_table_) return refuse("unrecognized destination table");
      auto table = Table(*name);
      // A failed read is returned without the rule's number; a table that was read but found unfit
      // is refused like a bad rule.
      if (!table) return std::unexpected(table.error());
      if (!table->prefixes) return refuse(table->refusal);
      destinations = table->prefixes;
    } else {
      auto prefix = ParsePfDestination(rule->destination, rule->ipv4);
      if (!prefix) return refuse(prefix.error().Text());
      single.push_back(*prefix);
    }
    for (const base::IPPrefix& prefix : *destinations) {
      // A table may mix families, but an inet rule matches only its IPv4 entries. A literal prefix
      // has already been checked against the rule's family.
      if (prefix.Addr().Is4() != rule->ipv4) continue;
      // Repeats count too, since every rule that names a table adds its entries again; exactly
      // kMaxPfDestinations are accepted.
      if (++destination_count_ > kMaxPfDestinations) return refuse("too many destinations");
      (rule->guarded ? guarded_ : unconditional_).push_back(prefix);
    }
    return {};
  }

  // Less than the policy passes, never more (VerifyAnchorRules says why).
  base::Status Verdict() const {
    // Both lists together must stay inside the policy before their split is looked at. Empty lists
    // pass here and below.
    if (!Within(Concat(guarded_, unconditional_), expected_)) {
      return std::unexpected(
          Fail("managed PF anchor destinations differ from the saved protection policy; refusing "
               "to overwrite it"));
    }
    const bool guard_form = Within(guarded_, expected_guarded_) && Within(unconditional_, blocked_);
    if (guard_form || guarded_.empty()) return {};
    return std::unexpected(
        Fail("managed PF anchor interface coverage differs from the saved protection policy; "
             "refusing to overwrite it"));
  }

 private:
  struct TableLookup {
    const Prefixes* prefixes = nullptr;
    // Why the table is refused, when `prefixes` is null.
    std::string refusal;
  };

  // Each table is listed at most once; only an accepted one is remembered, as a refusal ends the
  // verification.
  base::Result<TableLookup> Table(std::string_view name) {
    std::string key(name);
    if (auto found = tables_.find(key); found != tables_.end()) return TableLookup{&found->second};
    auto text = read_table_(name);
    if (!text) {
      // The second argument keeps the reader's error as the cause, so callers can still find it
      // with Is.
      return std::unexpected(base::Error(
          fmt::format("managed PF anchor: cannot read legacy table {}: {}", name, text.error()),
          text.error()));
    }
    auto prefixes = ParsePfTable(*text);
    if (!prefixes) {
      return TableLookup{.refusal =
                             fmt::format("invalid legacy table {}: {}", name, prefixes.error())};
    }
    // Looks at the whole table, so an IPv6 entry outside the policy is refused even if only an
    // inet rule names the table and Line would skip that entry.
    if (!Within(*prefixes, expected_)) {
      return TableLookup{.refusal =
                             "legacy table contains addresses outside the saved protection policy"};
    }
    // Map nodes do not move, so the pointer handed out stays valid when later tables are added.
    return TableLookup{&tables_.emplace(std::move(key), std::move(*prefixes)).first->second};
  }

  std::string_view iface_;
  const Prefixes& blocked_;
  const Prefixes expected_guarded_;
  const Prefixes expected_;
  const PfTableReader& read_table_;
  std::map<std::string, Prefixes> tables_;
  std::size_t destination_count_ = 0;
  Prefixes guarded_;
  Prefixes unconditional_;
};

}  // namespace

base::Result<ManagedPfRule> ParseManagedPfRule(std::string_view line, std::string_view iface) {
  const std::vector<std::string_view> f = SplitFields(line);
  if (f.size() < 6 || f[0] != "block" || f[1] != "drop" || f[2] != "out" || f[3] != "quick") {
    return std::unexpected(Fail("unexpected action or direction"));
  }
  ManagedPfRule rule;
  // Index of the address family field. The size checks, 6 fields without the condition and 8 with
  // it, ensure that this field exists.
  std::size_t rest = 4;
  if (f[4] == "on") {
    if (f.size() < 8 || f[5] != "!" || f[6] != iface) {
      return std::unexpected(Fail("unexpected interface constraint"));
    }
    rule.guarded = true;
    rest = 7;
  }
  if (f[rest] != "inet" && f[rest] != "inet6")
    return std::unexpected(Fail("missing address family"));
  rule.ipv4 = f[rest] == "inet";
  // Fields from the family on. Requiring exactly 2 or 5 is what turns away trailing options such
  // as "port 53".
  const std::size_t count = f.size() - rest;
  if (count == 2 && f[rest + 1] == "all") {
    rule.destination = "any";
  } else if (count == 5 && f[rest + 1] == "from" && f[rest + 2] == "any" && f[rest + 3] == "to") {
    rule.destination = std::string(f[rest + 4]);
  } else {
    return std::unexpected(Fail("unexpected source, port or rule options"));
  }
  return rule;
}

// Folds every parse failure and a family mismatch into one message; ParsePfTable passes on the
// finer reasons of ParsePfPrefix.
base::Result<base::IPPrefix> ParsePfDestination(std::string_view text, bool ipv4) {
  if (text == "any") return *base::IPPrefix::parse(ipv4 ? "0.0.0.0/0" : "::/0");
  auto prefix = ParsePfPrefix(text);
  if (!prefix || prefix->Addr().Is4() != ipv4) {
    return std::unexpected(Fail("invalid destination or address family"));
  }
  return prefix;
}

base::Result<base::IPPrefix> ParsePfPrefix(std::string_view text) {
  std::optional<base::IPPrefix> prefix = base::IPPrefix::parse(text);
  if (!prefix) {
    auto addr = base::IPAddr::parse(text);
    // An address with a zone gets no prefix here and so ends as an invalid address.
    if (addr && addr->Zone().empty()) prefix = base::IPPrefix::Make(*addr, addr->BitLen());
  }
  if (!prefix) return std::unexpected(Fail("invalid address or prefix"));
  if (!prefix->Canonical() || prefix->Addr().Is4in6()) {
    return std::unexpected(Fail("noncanonical address prefix"));
  }
  return *prefix;
}

base::Result<std::vector<base::IPPrefix>> ParsePfTable(std::string_view text) {
  Prefixes prefixes;
  auto status = ForEachLine(text, [&](std::size_t, std::string_view raw) -> base::Status {
    std::string_view line = Trim(raw);
    if (line.empty()) return {};
    auto prefix = ParsePfPrefix(line);
    if (!prefix) return std::unexpected(prefix.error());
    // Tested before the push, so a table of exactly kMaxPfTableAddresses passes and blank lines do
    // not count.
    if (prefixes.size() == kMaxPfTableAddresses) {
      return std::unexpected(Fail("too many table addresses"));
    }
    prefixes.push_back(*prefix);
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return prefixes;
}

// Sorts the ranges by first address, then extends the last merged range while the next one
// overlaps or directly follows it. Equal address sets thus give equal results however they were
// split, which Within relies on.
PfCoverage PrefixCoverage(const std::vector<base::IPPrefix>& prefixes) {
  PfCoverage ranges;
  ranges.reserve(prefixes.size());
  for (const base::IPPrefix& p : prefixes)
    ranges.push_back({p.Masked().First(), p.Masked().Last()});
  std::ranges::sort(ranges, {}, &PfAddressRange::first);
  PfCoverage merged;
  for (const PfAddressRange& range : ranges) {
    if (!merged.empty()) {
      PfAddressRange& last = merged.back();
      // Empty when the address has no successor, so the top of a family is adjacent to nothing.
      std::optional<base::IPAddr> after = last.last.Next();
      bool same_family = last.first.Is4() == range.first.Is4();
      if (same_family && (range.first <= last.last || (after && range.first == *after))) {
        // A nested range may end earlier than the one before it; max keeps the merged range from
        // shrinking.
        last.last = std::max(last.last, range.last);
        continue;
      }
    }
    merged.push_back(range);
  }
  return merged;
}

base::Status VerifyAnchorRules(std::string_view listing, std::string_view iface,
                               const std::vector<base::IPPrefix>& blocked,
                               const std::vector<base::IPPrefix>& proxied,
                               const PfTableReader& read_table) {
  // Line compares the name with rule text as it stands, so a malformed name is refused before any
  // rule is read.
  if (!InterfaceName(iface)) {
    return std::unexpected(Fail("managed PF anchor: invalid recorded interface"));
  }
  AnchorCheck check(iface, blocked, proxied, read_table);
  auto status = ForEachLine(
      listing, [&](std::size_t number, std::string_view line) { return check.Line(number, line); });
  if (!status) return status;
  return check.Verdict();
}

base::Status VerifyPreviousAnchor(const ToolRunner& run, std::string_view iface,
                                  const std::vector<base::IPPrefix>& blocked,
                                  const std::vector<base::IPPrefix>& proxied) {
  auto listing = ListAnchorRules(run);
  if (!listing) return std::unexpected(listing.error());
  // The lambda refers to `run`, which is enough because the reader is used only during this call.
  // Passing the anchor makes pfctl look the table up there.
  PfTableReader read_table = [&run](std::string_view name) {
    return run("", "pfctl", {"-a", kAnchor, "-t", std::string(name), "-T", "show"});
  };
  return VerifyAnchorRules(*listing, iface, blocked, proxied, read_table);
}

}  // namespace tovik::darwinnet
