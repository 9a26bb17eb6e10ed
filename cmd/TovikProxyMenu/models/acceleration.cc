/*
 * Decodes a JSON list of selectable hosts and address ranges, and folds it into a list of services
 * for display. Decoding is all or nothing: the first bad element ends it with an error. Grouping
 * makes two passes over the decoded items, first matching them against a fixed table of host
 * names, then giving leftovers an entry of their own; a set of claimed item IDs links the passes.
 * The selection queries count the copied rules at each call, so there is no stored total to keep
 * in step.
 */
#include "cmd/TovikProxyMenu/models/acceleration.h"

#include <algorithm>

#include "internal/base/json.h"

namespace tovik::menu {
namespace {

// The views point at string literals in the table below, which live for the whole run; a row built
// from a temporary string would dangle.
struct CatalogueService {
  std::string_view id;
  std::string_view name;
  std::string_view mark;
  std::vector<std::string_view> hosts;  // exact host names
};

// Display order of the named services. The tables share no host.
const std::vector<CatalogueService>& Catalogue() {
  static const std::vector<CatalogueService> kCatalogue = {
      {"chatgpt",
       "ChatGPT",
       "C",
       {"chatgpt.com", "openai.com", "oaistatic.com", "oaiusercontent.com"}},
      {"claude", "Claude", "A", {"claude.ai", "claude.com", "anthropic.com"}},
      {"gemini",
       "Gemini",
       "G",
       {"gemini.google.com", "gemini.gstatic.com", "www.gstatic.com", "ssl.gstatic.com",
        "fonts.gstatic.com", "accounts.google.com", "apis.google.com", "play.google.com",
        "clients6.google.com", "ogs.google.com", "lh3.googleusercontent.com",
        "content.googleapis.com", "www.google.com"}},
      {"grok", "Grok", "X", {"grok.com"}},
      {"meta", "Meta AI", "M", {"meta.ai"}},
      {"perplexity", "Perplexity", "P", {"perplexity.ai"}},
      {"copilot", "Copilot", "C", {"copilot.microsoft.com"}},
      {"midjourney", "Midjourney", "M", {"midjourney.com"}},
      {"suno", "Suno", "S", {"suno.com"}},
      {"ping0", "Ping0", "IP", {"ping0.cc"}},
  };
  return kCatalogue;
}

constexpr std::string_view kSingleItemMark = "↗";

base::Status DecodeChoice(const base::json::Value& value, AccelerationChoice& out) {
  if (!value.is_object())
    return std::unexpected(base::Error("acceleration: an item is not an object"));
  // Absence and null are refused here, before the typed reads, so that the error can name the key.
  for (std::string_view key : {"id", "name", "type", "value", "selected"}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) {
      return std::unexpected(base::Error("acceleration: an item lacks " + std::string(key)));
    }
  }
  base::json::Fields f(value, base::json::Unknown::kIgnore);
  f.Get("id", out.id).Get("name", out.name).Get("type", out.type).Get("value", out.value);
  f.Get("selected", out.selected);
  return f.Done();
}

}  // namespace

base::Result<std::vector<AccelerationChoice>> DecodeAccelerationChoices(std::string_view json) {
  auto value = base::json::ReadOne(json);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return std::unexpected(base::Error("acceleration: not a list"));
  std::vector<AccelerationChoice> choices;
  for (const base::json::Value& element : *value) {
    AccelerationChoice choice;
    // The items decoded so far go away with the local vector, so a caller gets the whole list or
    // an error.
    if (auto s = DecodeChoice(element, choice); !s) return std::unexpected(s.error());
    choices.push_back(std::move(choice));
  }
  return choices;
}

std::size_t AccelerationService::SelectedCount() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(rules, [](const AccelerationChoice& c) { return c.selected; }));
}

// With no rules this is 0 == 0 and so true; Group avoids that case by dropping empty services.
bool AccelerationService::Selected() const { return SelectedCount() == rules.size(); }

// One of three selected is mixed; none or three of three is not, so Selected and Mixed never hold
// together.
bool AccelerationService::Mixed() const {
  const std::size_t count = SelectedCount();
  return count > 0 && count != rules.size();
}

const std::set<std::string, std::less<>>& AccelerationService::SharedDomains() {
  static const std::set<std::string, std::less<>> kShared = {"challenges.cloudflare.com"};
  return kShared;
}

std::vector<AccelerationService> AccelerationService::Group(
    const std::vector<AccelerationChoice>& choices) {
  std::vector<AccelerationService> services;
  // Holds item IDs, not values, so the second pass relies on IDs being unique within the list.
  std::set<std::string, std::less<>> claimed;
  for (const CatalogueService& row : Catalogue()) {
    AccelerationService service{
        std::string(row.id), std::string(row.name), std::string(row.mark), {}};
    for (const AccelerationChoice& choice : choices) {
      if (std::ranges::find(row.hosts, choice.value) == row.hosts.end()) continue;
      service.rules.push_back(choice);
      claimed.insert(choice.id);
    }
    if (!service.rules.empty()) services.push_back(std::move(service));
  }
  for (const AccelerationChoice& choice : choices) {
    if (claimed.contains(choice.id) || SharedDomains().contains(choice.value)) continue;
    // The prefix keeps item IDs apart from catalogue IDs: an item with the ID "claude" becomes
    // "rule:claude".
    services.push_back({"rule:" + choice.id, choice.name, std::string(kSingleItemMark), {choice}});
  }
  return services;
}

}  // namespace tovik::menu
