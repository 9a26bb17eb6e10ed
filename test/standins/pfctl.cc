// pfctl: the packet-filter anchor, its tables and the enable references, kept in the state file,
// and on request mirrored into an nftables output chain so that the rules really drop packets.
#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <variant>

#include "test/standins/formats.h"
#include "test/standins/tool.h"

namespace tovik::standins {
namespace {

// One rule of the shape the anchor holds:
//   block drop out quick [on [!] IFACE] inet|inet6 all | from any to DESTINATION
struct Rule {
  // Without an interface the rule applies to all of them, and negated then has no meaning.
  std::optional<std::string> interface;
  bool negated = false;
  bool ipv6 = false;
  std::optional<Prefix> destination;  // none for "all"
  std::string table;                  // a destination "<name>", when the listing names one
};

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

std::optional<Rule> ParseRule(const std::string& line) {
  std::vector<std::string> f = Fields(line);
  // Six fields is the shortest rule there is, "block drop out quick inet all", so the fixed words
  // and the field after them can be read without further checks.
  if (f.size() < 6 || f[0] != "block" || f[1] != "drop" || f[2] != "out" || f[3] != "quick") {
    return std::nullopt;
  }
  Rule rule;
  std::size_t at = 4;
  if (f[at] == "on") {
    // The "!" has to stand as a field of its own. In "on ! utun7 inet" the index goes from 4 to 6
    // for the name and to 7 for the family.
    rule.negated = at + 1 < f.size() && f[at + 1] == "!";
    at += rule.negated ? 2 : 1;
    if (at >= f.size()) return std::nullopt;
    rule.interface = f[at++];
  }
  if (at >= f.size() || (f[at] != "inet" && f[at] != "inet6")) return std::nullopt;
  rule.ipv6 = f[at++] == "inet6";
  if (f.size() == at + 1 && f[at] == "all") return rule;
  // Exactly four fields may remain, so trailing options make the rule unreadable instead of being
  // dropped silently.
  if (f.size() != at + 4 || f[at] != "from" || f[at + 1] != "any" || f[at + 2] != "to") {
    return std::nullopt;
  }
  const std::string& destination = f[at + 3];
  if (destination.size() > 2 && destination.front() == '<' && destination.back() == '>') {
    rule.table = destination.substr(1, destination.size() - 2);
    return rule;
  }
  rule.destination = ParsePrefix(destination);
  // The address has to belong to the family that the rule names, so "inet from any to 2001:db8::1"
  // is refused.
  if (!rule.destination || rule.destination->ipv6 != rule.ipv6) return std::nullopt;
  return rule;
}

// Writes the rule in one fixed form that ParseRule accepts again, which SyncMirror relies on when
// it reads the stored lines back.
std::string ListingLine(const Rule& rule) {
  std::string line = "block drop out quick ";
  if (rule.interface) line += fmt::format("on {}{} ", rule.negated ? "! " : "", *rule.interface);
  line += rule.ipv6 ? "inet6" : "inet";
  if (!rule.destination && rule.table.empty()) return line + " all";
  return line + " from any to " +
         (rule.table.empty() ? PfText(*rule.destination) : "<" + rule.table + ">");
}

// The rules of a rule text as pfctl would list them, or the number of the first line it refuses.
std::variant<std::vector<std::string>, int> ParseRuleText(const std::string& text) {
  std::vector<std::string> listing;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Blank and comment lines are counted too, so the number in a syntax error is the line's place
    // in the caller's text, starting at 1.
    ++number;
    if (Fields(line).empty() || Fields(line)[0].starts_with("#")) continue;
    std::optional<Rule> rule = ParseRule(line);
    // A table destination parses, but a rule text that uses one is refused here, because loading
    // fills no tables.
    if (!rule || !rule->table.empty()) return number;
    listing.push_back(ListingLine(*rule));
  }
  return listing;
}

std::string Token() {
  std::random_device random;
  std::uint64_t value = (std::uint64_t{random()} << 32) | random();
  // The result runs from 1000000000000000000 to 9999999999999999999, so a token has 19 digits
  // whatever the draw, and the sum still fits in 64 bits.
  return std::to_string(value % 9000000000000000000ULL + 1000000000000000000ULL);
}

// A null result means that there is no such table, which ShowTable reports as an error; an
// existing table with no entries gives an empty vector.
const std::vector<std::string>* Table(const State& state, const std::string& name) {
  for (const auto& [table_name, entries] : state.tables) {
    if (table_name == name) return &entries;
  }
  return nullptr;
}

std::string NftMatch(const Rule& rule, const std::string& destination) {
  std::string match;
  if (rule.interface) {
    match += fmt::format("oifname {}\"{}\" ", rule.negated ? "!= " : "", *rule.interface);
  }
  if (destination.empty())
    return match + fmt::format("meta nfproto {} drop", rule.ipv6 ? "ipv6" : "ipv4");
  return match + fmt::format("{} daddr {} drop", rule.ipv6 ? "ip6" : "ip", destination);
}

// A table is expanded into one nftables rule per entry, so a missing or empty table gives no rules
// and blocks nothing.
std::vector<std::string> NftRules(const State& state, const Rule& rule) {
  if (rule.table.empty()) {
    return {NftMatch(rule, rule.destination ? PfText(*rule.destination) : "")};
  }
  std::vector<std::string> rules;
  if (const std::vector<std::string>* entries = Table(state, rule.table)) {
    for (const std::string& entry : *entries) {
      std::optional<Prefix> prefix = ParsePrefix(entry);
      // Entries of the other family are left out, since "ip daddr" does not take an IPv6 address
      // and nft would reject the whole script.
      if (prefix && prefix->ipv6 == rule.ipv6) rules.push_back(NftMatch(rule, PfText(*prefix)));
    }
  }
  return rules;
}

Outcome ListRules(State& state) {
  std::string listing;
  for (const std::string& line : state.anchor_rules) listing += line + "\n";
  return {0, listing, formats::PfAltqNotice()};
}

Outcome ShowTable(State& state, const std::string& name) {
  const std::vector<std::string>* entries = Table(state, name);
  if (entries == nullptr) return {1, "", formats::PfNoSuchTable()};
  return {0, formats::PfTableListing(*entries), formats::PfAltqNotice()};
}

Outcome Load(State& state, const std::string& text, bool check_only) {
  auto parsed = ParseRuleText(text);
  // The whole text is parsed before the state is touched, so a refused load leaves the earlier
  // rules and tables in place.
  if (const int* line = std::get_if<int>(&parsed)) return {1, "", formats::PfSyntaxError(*line)};
  if (check_only) return {};
  state.anchor_rules = std::get<std::vector<std::string>>(parsed);
  state.tables.clear();
  Outcome mirrored = SyncMirror(state);
  if (mirrored.status != 0) return mirrored;
  return {0, "", formats::PfAltqNotice()};
}

// The enable tokens stay, so the filter still counts as enabled and rules loaded later act at
// once.
Outcome Flush(State& state) {
  state.anchor_rules.clear();
  state.tables.clear();
  Outcome mirrored = SyncMirror(state);
  if (mirrored.status != 0) return mirrored;
  return {0, "", formats::PfRulesCleared()};
}

Outcome Enable(State& state) {
  // Has to be read before the new token is added, or the filter would always seem to have been
  // enabled already.
  bool already = !state.tokens.empty();
  std::string token = Token();
  state.tokens.push_back(token);
  Outcome mirrored = SyncMirror(state);
  if (mirrored.status != 0) return mirrored;
  return {0, "", formats::PfEnabled(token, already)};
}

Outcome Release(State& state, const std::string& token) {
  auto held = std::find(state.tokens.begin(), state.tokens.end(), token);
  if (held == state.tokens.end()) return {1, "", formats::PfUnknownToken()};
  // Removes one reference only. The rules go on acting while another token is held, and the reply
  // says whether this was the last.
  state.tokens.erase(held);
  Outcome mirrored = SyncMirror(state);
  if (mirrored.status != 0) return mirrored;
  return {0, "", formats::PfReleased(state.tokens.empty())};
}

}  // namespace

Outcome SyncMirror(const State& state) {
  // With the mirror off, the callers still succeed and the state file alone carries the change.
  if (!state.mirror) return {};
  // The first line makes sure that the table exists, because deleting a missing one is an error.
  // The table is then deleted and built afresh, and nft applies the file as a single transaction,
  // so old rules neither pile up nor leave a gap.
  std::string script = fmt::format(
      "table inet {0}\ndelete table inet {0}\ntable inet {0} {{\n"
      "  chain anchor {{\n    type filter hook output priority 0; policy accept;\n",
      kMirrorTable);
  // The anchor's rules act only while the packet filter is enabled.
  for (const std::string& line :
       state.tokens.empty() ? std::vector<std::string>{} : state.anchor_rules) {
    if (std::optional<Rule> rule = ParseRule(line)) {
      for (const std::string& nft : NftRules(state, *rule)) script += "    " + nft + "\n";
    }
  }
  script += "  }\n}\n";
  Outcome applied = RunSystem({kNft, "-f", "-"}, script);
  // The prefix tells a failure of the mirror apart from an error that pfctl itself would print.
  if (applied.status != 0) applied.err = "pfctl: nftables mirror: " + applied.err;
  return applied;
}

std::optional<Action> PfctlAction(const Args& args) {
  auto fixed = [](Outcome (*run)(State&)) {
    return Action{false, [run](State& s, const std::string&) { return run(s); }};
  };
  auto with_argument = [](const std::string& argument, Outcome (*run)(State&, const std::string&)) {
    return Action{false,
                  [run, argument](State& s, const std::string&) { return run(s, argument); }};
  };
  // Both forms take the rules from standard input, so unlike the other actions this one has its
  // input read to the end first.
  auto load = [](bool check_only) {
    return Action{
        true, [check_only](State& s, const std::string& in) { return Load(s, in, check_only); }};
  };
  if (Matches(args, {"-a", kAnchor, "-s", "rules"})) return fixed(ListRules);
  if (Matches(args, {"-a", kAnchor, "-t", "*", "-T", "show"})) {
    // Index 3 is the table name, the "*" in the pattern above.
    return with_argument(args[3], ShowTable);
  }
  if (Matches(args, {"-a", kAnchor, "-F", "rules"})) return fixed(Flush);
  // The argument order is fixed, and the leading -n is all that separates a check from a real
  // load.
  if (Matches(args, {"-n", "-o", "none", "-a", kAnchor, "-f", "-"})) return load(true);
  if (Matches(args, {"-o", "none", "-a", kAnchor, "-f", "-"})) return load(false);
  if (Matches(args, {"-E"})) return fixed(Enable);
  if (Matches(args, {"-X", "*"})) return with_argument(args[1], Release);
  return std::nullopt;
}

}  // namespace tovik::standins
