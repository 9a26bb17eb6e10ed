/*
 * Remembers which catalog items are switched off, as a set of IDs held in memory and mirrored in a
 * small private JSON file. Open fills the set from the file, and Enabled and Items answer from
 * memory under a shared lock. SetMany checks the request, edits a copy of the set, writes the file
 * and then puts the copy in place, so memory changes only after the file was replaced. An ID that
 * is not in the set counts as on.
 */
#include <algorithm>
#include <cerrno>
#include <mutex>

#include "internal/accelchoice/accelchoice.h"
#include "internal/accelchoice/private_file.h"
#include "internal/base/files.h"

namespace tovik::accelchoice {
namespace {

namespace json = base::json;

constexpr std::size_t kMaxIDBytes = 64;

base::Error Fail(std::string_view text) { return base::Error(std::string(text)); }

bool IDByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The pointer leads into the catalog passed in and holds just while that catalog lives unchanged.
// Null means the ID is not listed.
const AccelerationItem* FindItem(const AccelerationCatalog& catalog, std::string_view id) {
  auto it = std::ranges::find(catalog.items, id, &AccelerationItem::id);
  return it == catalog.items.end() ? nullptr : &*it;
}

// Every ID in request order, each tested completely before the next.
base::Status CheckRequest(const std::vector<std::string>& ids, const AccelerationCatalog& catalog) {
  if (ids.empty() || ids.size() > kMaxChoiceIDs) {
    return std::unexpected(Fail("invalid choice item count"));
  }
  IDSet seen;
  for (const std::string& id : ids) {
    // insert reports false for an ID already seen, so a request of "a", "a" is refused and not
    // merged.
    if (!ValidID(id) || !seen.insert(id).second) {
      return std::unexpected(Fail("invalid choice item ID"));
    }
    const AccelerationItem* item = FindItem(catalog, id);
    if (item == nullptr || !item->enabled) {
      return std::unexpected(Fail("choice item is unavailable"));
    }
  }
  return {};
}

std::string EncodeChoiceFile(const IDSet& disabled) {
  json::Writer w;
  w.BeginObject().Key("disabled").BeginArray();
  for (const std::string& id : disabled) w.Value(id);
  w.EndArray().EndObject();
  return w.Take();
}

}  // namespace

bool ValidID(std::string_view id) {
  // The test for empty is needed because all_of is true for an empty text.
  return !id.empty() && id.size() <= kMaxIDBytes && std::ranges::all_of(id, IDByte);
}

void Write(json::Writer& w, const SelectedItem& item) {
  w.BeginObject();
  // Adds the item's fields to the object already open, so "selected" sits beside them and not in a
  // nested object.
  controlrecords::WriteFields(w, item.item);
  w.Field("selected", item.selected).EndObject();
}

void Write(json::Writer& w, const std::vector<SelectedItem>& items) {
  w.BeginArray();
  for (const SelectedItem& item : items) Write(w, item);
  w.EndArray();
}

base::Result<IDSet> ParseChoiceFile(std::string_view bytes) {
  std::vector<std::string> ids;
  auto value = json::ReadOne(bytes, json::Members::kLenient);
  if (!value) return std::unexpected(Fail("invalid choice file"));
  json::Fields fields(*value, json::Unknown::kIgnore, json::KeyMatch::kFoldCase);
  fields.Get("disabled", ids);
  if (!fields.Done() || ids.size() > kMaxChoiceIDs) {
    return std::unexpected(Fail("invalid choice file"));
  }
  IDSet disabled;
  for (std::string& id : ids) {
    // The duplicate test comes before the move, after which the string's content can no longer be
    // relied on.
    if (!ValidID(id) || disabled.contains(id)) {
      return std::unexpected(Fail("invalid disabled item ID"));
    }
    disabled.insert(std::move(id));
  }
  return disabled;
}

base::Result<std::shared_ptr<Choices>> Choices::Open(const std::string& path) {
  if (!path.starts_with('/')) return std::unexpected(Fail("choice path must be absolute"));
  auto bytes =
      ReadPrivate(path, kMaxChoiceFileBytes, Fail("choice file must be a private regular file"),
                  /*cap_is_refusal=*/false);
  // Stays empty if the file does not exist, which is the normal first start. Other read errors are
  // returned, so an unreadable file is not mistaken for one without choices; one over the size cap
  // gets the same text as bad JSON.
  IDSet disabled;
  if (bytes) {
    auto parsed = ParseChoiceFile(*bytes);
    if (!parsed) return std::unexpected(parsed.error());
    disabled = std::move(*parsed);
  } else if (bytes.error().Is(base::kErrTooLarge)) {
    return std::unexpected(Fail("invalid choice file"));
  } else if (bytes.error().SysCode() != ENOENT) {
    return std::unexpected(bytes.error());
  }
  return std::shared_ptr<Choices>(new Choices(path, std::move(disabled)));
}

bool Choices::Enabled(std::string_view id) const {
  std::shared_lock lock(mu_);
  return !disabled_.contains(id);
}

std::vector<SelectedItem> Choices::Items(const AccelerationCatalog& catalog) const {
  std::shared_lock lock(mu_);
  std::vector<SelectedItem> items;
  items.reserve(catalog.items.size());
  for (const AccelerationItem& item : catalog.items) {
    // Reflects the choice alone: an item the catalog marks as not enabled can still be selected.
    items.push_back({.item = item, .selected = !disabled_.contains(item.id)});
  }
  return items;
}

base::Status Choices::SetMany(const std::vector<std::string>& ids, bool enabled,
                              const AccelerationCatalog& catalog) {
  // Looks at nothing but the arguments, so it can run before the lock is taken.
  if (auto checked = CheckRequest(ids, catalog); !checked) return checked;
  std::unique_lock lock(mu_);
  // Working on a copy keeps the current set intact if the write fails.
  IDSet next = disabled_;
  for (const std::string& id : ids) {
    if (enabled) {
      next.erase(id);
    } else {
      next.insert(id);
    }
  }
  // Drops old IDs the catalog no longer lists. With {"b","gone"} stored and a catalog of "a" and
  // "off", switching off "a" leaves {"a"}. Items that are listed but not enabled keep their
  // choice.
  std::erase_if(next, [&](const std::string& id) { return FindItem(catalog, id) == nullptr; });
  // Written under the exclusive lock, so concurrent calls cannot leave the file and the set
  // disagreeing.
  if (auto written = ReplacePrivate(path_, EncodeChoiceFile(next), ".choice-",
                                    Fail("choice directory must be private"));
      !written) {
    return written;
  }
  disabled_ = std::move(next);
  return {};
}

}  // namespace tovik::accelchoice
