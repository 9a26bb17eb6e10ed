/*
 * Edits the proxy bypass list of a macOS network service through networksetup and keeps a journal
 * so that the added entries can be taken out again. Apply works out which listed entries are its
 * own, merges in the new domains, saves a pending record, writes the list, reads it back and then
 * clears the pending mark. Restore removes the owned entries service by service. Both compare the
 * list with what they last read before writing, and stop with kErrProxyChanged when it differs.
 */
#include <set>
#include <utility>

#include "internal/base/utf8.h"
#include "internal/macnetwork/macnetwork.h"
#include "internal/macnetwork/text.h"

namespace tovik::macnetwork {
namespace {

constexpr std::size_t kMaxListEntries = 512;
constexpr std::size_t kMaxEntryBytes = 1024;
constexpr std::size_t kMaxJoinedBytes = 8000;
constexpr std::string_view kNoBypassDomains = "There aren't any bypass domains";

using List = std::vector<std::string>;

bool Writable(const List& list) {
  if (list.size() > kMaxListEntries) return false;
  // Counts one separator between neighbours: two entries of 4000 bytes join to 8001 and are
  // refused.
  std::size_t joined = list.empty() ? 0 : list.size() - 1;
  for (const std::string& entry : list) joined += entry.size();
  return joined <= kMaxJoinedBytes;
}

// Reads the list and refuses with kErrProxyChanged unless it is still `expected`.
base::Status ExpectList(const BypassEditor& editor, const base::Context& ctx,
                        const std::string& service, const List& expected) {
  auto now = editor.read(ctx, service);
  // A failed read is reported as a change too, since the list can't be shown to be the expected
  // one.
  if (!now || *now != expected) return std::unexpected(kErrProxyChanged);
  return {};
}

// The write of `next` over `current`: the list must be unchanged before it and read back after.
base::Status WriteChecked(const BypassEditor& editor, const base::Context& ctx,
                          const std::string& service, const List& current, const List& next) {
  if (auto s = ExpectList(editor, ctx, service, current); !s) return s;
  if (auto s = editor.write(ctx, service, next); !s) return s;
  return ExpectList(editor, ctx, service, next);
}

}  // namespace

base::Result<List> ServiceBypass(const base::Context& ctx, const std::string& service,
                                 const ToolRunner& run) {
  auto out = run(ctx, {.tool = kNetworksetup, .args = {"-getproxybypassdomains", service}});
  if (!out) return std::unexpected(out.error());
  std::string_view text = base::TrimSpace(*out);
  // Matched as a prefix because the tool's sentence goes on with the service name.
  if (text.empty() || text.starts_with(kNoBypassDomains)) return List{};
  std::vector<std::string_view> lines = TrimmedLines(text);
  if (lines.size() > kMaxListEntries) return std::unexpected(kErrBypass);
  List entries;
  for (std::string_view line : lines) {
    // The explicit length 2 keeps the NUL in the search set; as a plain C string it would end
    // after the carriage return.
    if (line.size() > kMaxEntryBytes ||
        line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
      return std::unexpected(kErrBypass);
    }
    entries.emplace_back(line);
  }
  return entries;
}

base::Status WriteServiceBypass(const base::Context& ctx, const std::string& service,
                                const List& entries, const ToolRunner& run) {
  ToolRun write{.tool = kNetworksetup, .args = {"-setproxybypassdomains", service}};
  if (entries.empty()) {
    // networksetup clears the list when given this word in place of domains.
    write.args.emplace_back("Empty");
  } else {
    write.args.insert(write.args.end(), entries.begin(), entries.end());
  }
  auto out = run(ctx, write);
  if (!out) return std::unexpected(out.error());
  return {};
}

// Drops owned entries, blanks and repeats from `current`, then appends the domains not yet
// present, comparing without regard to ASCII letter case. With current {"*.local", "Example.com"}
// and domains {"example.com", "a.example"}, only "a.example" lands in `added`, so a later restore
// leaves the user's "Example.com" alone.
MergedBypass MergeBypass(const List& current, const List& owned, const List& domains) {
  std::set<std::string, std::less<>> owned_keys;
  for (const std::string& entry : owned) owned_keys.insert(AsciiLower(entry));
  MergedBypass merged;
  std::set<std::string, std::less<>> seen;
  for (const std::string& entry : current) {
    std::string key = AsciiLower(base::TrimSpace(entry));
    // The key is moved in the last test, after the other two have used it. The entry itself is
    // kept in its original spelling.
    if (key.empty() || owned_keys.contains(key) || !seen.insert(std::move(key)).second) continue;
    merged.installed.push_back(entry);
  }
  for (const std::string& domain : domains) {
    if (!seen.insert(AsciiLower(domain)).second) continue;
    merged.installed.push_back(domain);
    merged.added.push_back(domain);
  }
  return merged;
}

base::Status BypassEditor::Apply(const base::Context& ctx, const std::string& service,
                                 const List& domains) const {
  if (!read || !write || domains.empty() || domains.size() > kMaxBypassDomains) {
    return std::unexpected(kErrBypass);
  }
  auto journal = LoadBypassJournal(path);
  if (!journal) return std::unexpected(journal.error());
  auto current = read(ctx, service);
  if (!current) return std::unexpected(current.error());

  List owned;
  if (auto it = journal->find(service); it != journal->end()) {
    const BypassRecord& record = it->second;
    owned = record.added;
    // A pending record means an earlier Apply did not finish, and the current list tells how far
    // it got. If it equals `installed`, the write took effect and `added` stays the owned set; a
    // list that is neither one was changed by someone else.
    if (record.pending) {
      if (*current == record.original) {
        // The journalled write never took effect.
        owned = record.previous_added;
      } else if (*current != record.installed) {
        return std::unexpected(kErrProxyChanged);
      }
    }
  }
  MergedBypass merged = MergeBypass(*current, owned, domains);
  if (!Writable(merged.installed)) return std::unexpected(kErrBypass);

  BypassRecord& record = (*journal)[service];
  // `previous_added` keeps the set owned before this write, needed if the write never takes
  // effect.
  record = {.original = *current,
            .installed = merged.installed,
            .added = merged.added,
            .previous_added = std::move(owned),
            .domains = domains,
            .pending = true};
  // Saved before the list is touched: an interruption after this point leaves a record from which
  // Apply or Restore can tell which entries are owned.
  if (auto s = SaveBypassJournal(path, *journal); !s) return s;
  if (auto s = WriteChecked(*this, ctx, service, *current, merged.installed); !s) return s;
  record.pending = false;
  return SaveBypassJournal(path, *journal);
}

base::Status BypassEditor::Restore(const base::Context& ctx) const {
  if (!read || !write) return std::unexpected(kErrBypass);
  auto journal = LoadBypassJournal(path);
  if (!journal) return std::unexpected(journal.error());
  // A copy of the names, as each one leaves the journal when it is done.
  List services;
  for (const auto& [service, record] : *journal) services.push_back(service);
  for (const std::string& service : services) {
    const BypassRecord& record = journal->at(service);
    auto current = read(ctx, service);
    if (!current) return std::unexpected(current.error());
    const List* owned = &record.added;
    // Mirrors the choice in Apply: a pending write that never happened leaves the earlier owned
    // set in force.
    if (record.pending && *current != record.installed) {
      if (*current != record.original) return std::unexpected(kErrProxyChanged);
      owned = &record.previous_added;
    }
    // With no domains to add, the merge just removes the owned entries and keeps those added by
    // others since.
    List restored = MergeBypass(*current, *owned, {}).installed;
    if (auto s = WriteChecked(*this, ctx, service, *current, restored); !s) return s;
    // Ends the life of `record`, and `owned` points into it, so neither may be used below. Saving
    // after each service keeps finished ones out of the journal if a later one fails.
    journal->erase(service);
    if (auto s = SaveBypassJournal(path, *journal); !s) return s;
  }
  return {};
}

std::optional<std::map<std::string, List>> BypassEditor::Selections() const {
  auto journal = LoadBypassJournal(path);
  if (!journal) return std::nullopt;
  std::map<std::string, List> selections;
  for (const auto& [service, record] : *journal) {
    // A pending record yields an empty list, as its domains are not confirmed to be installed.
    selections[service] = record.pending ? List{} : record.domains;
  }
  return selections;
}

BypassEditor SystemBypassEditor(std::string path, ToolRunner run) {
  return {.path = std::move(path),
          .read = [run](const base::Context& ctx,
                        const std::string& service) { return ServiceBypass(ctx, service, run); },
          .write =
              [run](const base::Context& ctx, const std::string& service, const List& entries) {
                return WriteServiceBypass(ctx, service, entries, run);
              }};
}

}  // namespace tovik::macnetwork
