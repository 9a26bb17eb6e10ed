/*
 * Builds the anchor's rule texts and wraps the pfctl calls that load, list and flush them and that
 * take and return the enable token. Both rule forms share one builder and differ only in the
 * interface condition, so they cover the same destinations in the same order. Each call goes
 * through the runner passed in, and nothing is kept between calls; the caller has to hold on to
 * the token.
 */
#include "internal/darwinnet/pf_guard.h"

#include <fmt/format.h>

#include "internal/base/process.h"
#include "internal/darwinnet/policy.h"
#include "internal/darwinnet/text.h"
#include "internal/rules/rules.h"

namespace tovik::darwinnet {
namespace {

using Prefixes = std::vector<base::IPPrefix>;

// `condition` is either empty or ends in its own blank: "on ! utun5 " gives "quick on ! utun5
// inet", and "" gives "quick inet". The family is fixed to inet, so the prefixes must be IPv4.
std::string GuardedLines(std::string_view condition, const Prefixes& proxied) {
  std::string text;
  for (const base::IPPrefix& prefix : proxied) {
    text += fmt::format("block drop out quick {}inet from any to {}\n", condition, prefix);
  }
  return text;
}

// Puts the virtual subnet first, so even a policy with no proxied routes gets a line for it.
Prefixes WithSubnet(const Prefixes& proxied) {
  Prefixes all{rules::VirtualPrefix()};
  all.insert(all.end(), proxied.begin(), proxied.end());
  return all;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The token's digits when "token" starts at `at`.
std::optional<std::string> TokenAt(std::string_view output, std::size_t at) {
  constexpr std::string_view kWord = "token";
  std::size_t i = SkipPatternSpace(output, at + kWord.size());
  // "tokens: 12" ends here, because an "s" follows the word where blanks or a colon may stand.
  if (i == output.size() || output[i] != ':') return std::nullopt;
  i = SkipPatternSpace(output, i + 1);
  std::size_t end = i;
  while (end < output.size() && Digit(output[end])) ++end;
  if (end == i) return std::nullopt;
  return std::string(output.substr(i, end - i));
}

bool WordAt(std::string_view output, std::size_t at) {
  constexpr std::string_view kWord = "token";
  // `at` must not exceed the size, or this unsigned subtraction would wrap around.
  if (output.size() - at < kWord.size()) return false;
  for (std::size_t k = 0; k < kWord.size(); ++k) {
    char c = output[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[k]) return false;
  }
  return true;
}

}  // namespace

std::string IpBlockRules(const Prefixes& blocked) {
  std::string text;
  for (const base::IPPrefix& prefix : blocked) {
    text += fmt::format("block drop out quick {} from any to {}\n",
                        prefix.Addr().Is4() ? "inet" : "inet6", prefix);
  }
  return text;
}

std::string GuardRule(std::string_view iface, const Prefixes& blocked, const Prefixes& proxied) {
  return GuardedLines(fmt::format("on ! {} ", iface), WithSubnet(proxied)) + IpBlockRules(blocked);
}

std::string BlockRule(const Prefixes& blocked, const Prefixes& proxied) {
  return GuardedLines("", WithSubnet(proxied)) + IpBlockRules(blocked);
}

base::Status LoadGuard(const ToolRunner& run, std::string_view rules) {
  // With "-n" pfctl only parses the text. A failed check returns before the second call, so the
  // rules already in the anchor stay in force.
  if (auto s = Ran(run(rules, "pfctl", {"-n", "-o", "none", "-a", kAnchor, "-f", "-"})); !s) {
    return s;
  }
  return Ran(run(rules, "pfctl", {"-o", "none", "-a", kAnchor, "-f", "-"}));
}

std::optional<std::string> EnableToken(std::string_view output) {
  for (std::size_t at = 0; at < output.size(); ++at) {
    if (!WordAt(output, at)) continue;
    // A word without digits does not end the search: "token: none\ntoken: 5" gives "5".
    if (auto token = TokenAt(output, at)) return token;
  }
  return std::nullopt;
}

base::Result<std::string> AcquirePFToken(const ToolRunner& run) {
  auto output = run("", "pfctl", {"-E"});
  if (!output) return std::unexpected(output.error());
  auto token = EnableToken(*output);
  if (!token) {
    return std::unexpected(
        base::Error(fmt::format("could not read PF enable token: {}", base::TrimOutput(*output))));
  }
  return *token;
}

base::Status ReleasePFToken(const ToolRunner& run, const std::string& token) {
  return Ran(run("", "pfctl", {"-X", token}));
}

base::Result<std::string> ListAnchorRules(const ToolRunner& run) {
  return run("", "pfctl", {"-a", kAnchor, "-s", "rules"});
}

base::Status FlushAnchor(const ToolRunner& run) {
  return Ran(run("", "pfctl", {"-a", kAnchor, "-F", "rules"}));
}

}  // namespace tovik::darwinnet
