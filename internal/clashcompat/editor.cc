/*
 * Edits the bypass lines of the settings file in a fixed order: take the lock, load and parse,
 * check that the file is still the same, write. Files does the disk work, while Editor's methods
 * decide what to write and which state to report. Apply and Restore hold the lock from the first
 * read to the last write; Inspect, NeedsSync and CheckDomains just read and take no lock. The
 * backup ties the calls together: Apply saves it, Inspect and NeedsSync compare with it, and
 * Restore uses it up.
 */
#include "internal/clashcompat/editor.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/clashcompat/backup.h"
#include "internal/clashcompat/clashcompat.h"
#include "internal/clashcompat/config.h"
#include "internal/clashcompat/files_unix.h"
#include "internal/rules/rules.h"

namespace tovik::clashcompat {
namespace {

// The mode travels with the parsed file so that a rewrite can give the file the same permissions.
struct Loaded {
  Document doc;
  mode_t mode = 0;
};

// Walks the path element by element: "/a//b" yields "a", then an empty element, and is refused.
// "/" alone and a trailing slash are refused up front.
bool CleanAbsolute(std::string_view path) {
  if (!path.starts_with('/') || path.size() < 2 || path.ends_with('/')) return false;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view element = path.substr(start, slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = slash + 1;
  }
  return true;
}

// A canonical domain, or one with "*." in front.
bool AcceptableDomain(std::string_view domain) {
  // Takes off a single "*." and leaves a bare "*." whole, so neither "*.*.a" nor "*." passes as a
  // domain.
  if (domain.size() > 2 && domain.starts_with("*.")) domain.remove_prefix(2);
  auto canonical = rules::CanonicalDomain(domain);
  return canonical && *canonical == domain;
}

Result Outcome(std::string_view state, std::size_t domains, std::size_t added, bool backup,
               bool restart) {
  return {.state = std::string(state),
          .domain_count = static_cast<int>(domains),
          .added_count = static_cast<int>(added),
          .backup_available = backup,
          .restart_required = restart};
}

// Paths and disk access for one editor. It keeps a reference, so the editor must outlive it.
class Files {
 public:
  explicit Files(const Editor& editor)
      : editor_(editor),
        dir_(base::ParentDirectory(editor.path)),
        backup_path_(editor.path + std::string(kBackupSuffix)),
        lock_path_(editor.path + std::string(kLockSuffix)) {}

  // The editors' lock, held while the descriptor lives, and the settings file read under it.
  struct Locked {
    base::UniqueFd lock;
    Loaded current;
  };
  base::Result<Locked> LockAndLoad() const {
    // The lock comes before the read; otherwise another editor could write in between and this one
    // would work from old bytes.
    auto lock = LockEditor(dir_, lock_path_);
    if (!lock) return std::unexpected(lock.error());
    auto current = Load();
    if (!current) return std::unexpected(current.error());
    return Locked{std::move(*lock), std::move(*current)};
  }

  base::Result<Loaded> Load() const {
    if (!CleanAbsolute(editor_.path)) return std::unexpected(kErrUnsafe);
    if (auto owned = OwnedDirectory(dir_); !owned) return std::unexpected(owned.error());
    auto read = ReadPrivate(editor_.path, kMaxSettingsBytes, false);
    if (!read) {
      if (read.error().SysCode() == ENOENT) return std::unexpected(kErrMissing);
      return std::unexpected(read.error());
    }
    auto doc = Document::Parse(read->bytes);
    if (!doc) return std::unexpected(doc.error());
    return Loaded{.doc = std::move(*doc), .mode = read->mode};
  }

  // Two layers: an error when the backup cannot be read or decoded, an empty optional when there
  // is none. Callers test the outer result first.
  base::Result<std::optional<Backup>> LoadBackup() const {
    auto read = ReadPrivate(backup_path_, kMaxBackupBytes, true);
    if (!read) {
      if (read.error().SysCode() == ENOENT) return std::nullopt;
      return std::unexpected(read.error());
    }
    auto backup = Backup::Decode(read->bytes);
    if (!backup) return std::unexpected(backup.error());
    return std::move(*backup);
  }

  // The application is still known not to run and the settings file still holds `bytes`.
  base::Status CheckUnchanged(std::string_view bytes) const {
    // Calling an empty std::function would throw, so a missing check is refused first.
    if (!editor_.quiescent) return std::unexpected(kErrProcess);
    if (auto quiet = editor_.quiescent(); !quiet) return quiet;
    // Reads the disk again and compares the whole file, so even a change outside the bypass lines
    // stops the edit.
    auto read = ReadPrivate(editor_.path, kMaxSettingsBytes, false);
    if (!read) return std::unexpected(read.error());
    if (read->bytes != bytes) return std::unexpected(kErrChanged);
    return {};
  }

  base::Status WriteSettings(std::string_view bytes, mode_t mode) const {
    return AtomicWrite(editor_.path, bytes, mode);
  }
  base::Status WriteBackup(const Backup& backup) const {
    return AtomicWrite(backup_path_, backup.Json(), 0600);
  }
  base::Status RemoveBackup() const {
    if (::unlink(backup_path_.c_str()) != 0) {
      return std::unexpected(base::Error::Sys(errno, "remove " + backup_path_));
    }
    return {};
  }

 private:
  const Editor& editor_;
  std::string dir_, backup_path_, lock_path_;
};

// Lower-cased, so "A.example" in the file counts for "a.example"; names looked up in the set must
// be in lower case already.
std::set<std::string> EntriesInEffect(const Document& doc) {
  const std::string in_effect = doc.ListInEffect();
  std::set<std::string> entries;
  for (std::string_view entry : BypassEntries(in_effect)) entries.insert(LowerAscii(entry));
  return entries;
}

}  // namespace

std::string Result::Json() const {
  return base::json::Writer()
      .BeginObject()
      .Field("state", state)
      .Field("domain_count", domain_count)
      .Field("added_count", added_count)
      .Field("backup_available", backup_available)
      .Field("restart_required", restart_required)
      .EndObject()
      .Take();
}

base::Result<Result> Editor::Apply(const std::vector<std::string>& domains) const {
  if (domains.empty()) return std::unexpected(kErrEmpty);
  if (!std::ranges::all_of(domains, AcceptableDomain)) return std::unexpected(kErrUnsafe);
  const Files files(*this);
  auto locked = files.LockAndLoad();
  if (!locked) return std::unexpected(locked.error());
  const Loaded& current = locked->current;
  const Document& doc = current.doc;
  const std::string& bytes = doc.Raw();
  if (doc.Get(kKeyAutoConfig).value == "true") return std::unexpected(kErrPAC);
  if (auto unchanged = files.CheckUnchanged(bytes); !unchanged) {
    return std::unexpected(unchanged.error());
  }
  auto kept = files.LoadBackup();
  if (!kept) return std::unexpected(kept.error());
  // The file must still match a state the backup records; a bypass list edited by hand since then
  // ends here and is not overwritten.
  if (*kept && !(*kept)->Matches(doc)) return std::unexpected(kErrChanged);
  // The first Apply takes the present bytes as the user's original; later ones carry the stored
  // original and creation time on.
  Backup backup = kept->value_or(Backup{.original = bytes, .created_at = NowUtc()});
  // Every change starts again from the user's own list, so deselected domains drop out.
  auto base = Document::Parse(backup.original);
  if (!base) return std::unexpected(base.error());
  auto merge = base->Merged(domains);
  if (!merge) return std::unexpected(merge.error());
  // The merged list goes into the current document, not into `base`, so other settings changed
  // since the backup keep their new values.
  auto next = doc.WithBypass(merge->list);
  if (!next) return std::unexpected(next.error());
  // Until the settings are written the file matches `previous`, afterwards `installed`; with both
  // recorded, an Apply stopped in between is still recognised next time.
  backup.previous = bytes;
  backup.installed = *next;
  backup.domains = domains;
  backup.added = merge->added;
  const bool same = *next == bytes;
  // Backup before settings: in the other order, a first Apply stopped between the two writes would
  // leave a changed file and no record of the original.
  if (auto saved = files.WriteBackup(backup); !saved) return std::unexpected(saved.error());
  // Asked a second time, since the file may have changed while the list was merged and the backup
  // saved.
  if (auto unchanged = files.CheckUnchanged(bytes); !unchanged) {
    return std::unexpected(unchanged.error());
  }
  if (!same) {
    if (auto written = files.WriteSettings(*next, current.mode); !written) {
      return std::unexpected(written.error());
    }
  }
  auto reread = files.Load();
  if (!reread || reread->doc.Raw() != *next) return std::unexpected(kErrChanged);
  return Outcome(same ? kStateUnchanged : kStateWritten, domains.size(), merge->added.size(), true,
                 true);
}

base::Result<Result> Editor::Inspect() const {
  const Files files(*this);
  auto current = files.Load();
  if (!current) return std::unexpected(current.error());
  auto backup = files.LoadBackup();
  if (!backup) return std::unexpected(backup.error());
  if (!*backup) return Outcome(kStateUnmanaged, 0, 0, false, false);
  auto installed = Document::Parse((*backup)->installed);
  if (!installed) return std::unexpected(installed.error());
  // Compares the bypass settings, not the bytes: a new theme_mode still reads as "saved".
  const bool saved = current->doc.SameBypass(*installed);
  return Outcome(saved ? kStateSaved : kStateChanged, (*backup)->domains.size(),
                 (*backup)->added.size(), true, false);
}

base::Result<Result> Editor::Restore() const {
  const Files files(*this);
  auto locked = files.LockAndLoad();
  if (!locked) return std::unexpected(locked.error());
  const Loaded& current = locked->current;
  const Document& doc = current.doc;
  // Comes before the backup is looked at, so a running application is reported even when there is
  // nothing to restore.
  if (auto unchanged = files.CheckUnchanged(doc.Raw()); !unchanged) {
    return std::unexpected(unchanged.error());
  }
  auto backup = files.LoadBackup();
  if (!backup) return std::unexpected(backup.error());
  if (!*backup) return std::unexpected(kErrNoBackup);
  if (!(*backup)->Matches(doc)) return std::unexpected(kErrChanged);
  auto original = Document::Parse((*backup)->original);
  if (!original) return std::unexpected(original.error());
  LineEdits edits;
  // Just the two managed lines go back, in their raw form; a line the original lacked becomes
  // nullopt, which removes it. The rest of the current file stays.
  for (std::string_view key : {kKeyDefaultBypass, kKeyBypass}) {
    const Field& kept = original->Get(key);
    edits[key] = kept.present ? std::optional(kept.raw) : std::nullopt;
  }
  auto restored = doc.Replace(edits);
  if (!restored) return std::unexpected(restored.error());
  if (auto unchanged = files.CheckUnchanged(doc.Raw()); !unchanged) {
    return std::unexpected(unchanged.error());
  }
  if (auto written = files.WriteSettings(*restored, current.mode); !written) {
    return std::unexpected(written.error());
  }
  // Last, so that a failed write keeps the backup and Restore can be tried again.
  if (auto removed = files.RemoveBackup(); !removed) return std::unexpected(removed.error());
  return Outcome(kStateRestored, 0, 0, false, true);
}

base::Result<bool> Editor::NeedsSync(const std::vector<std::string>& domains) const {
  auto backup = Files(*this).LoadBackup();
  if (!backup) return std::unexpected(backup.error());
  // The order counts too: a backup holding "a.example", "b.example" differs from the same names
  // reversed.
  return *backup && (*backup)->domains != domains;
}

base::Result<Coverage> Editor::CheckDomains(const std::vector<std::string>& domains) const {
  auto current = Files(*this).Load();
  if (!current) return std::unexpected(current.error());
  const Document& doc = current->doc;
  const std::set<std::string> entries = EntriesInEffect(doc);
  // Names are matched whole: an entry "*.a.example" does not count for "x.a.example".
  return Coverage{
      .covered = static_cast<int>(std::ranges::count_if(
          domains, [&](const std::string& d) { return entries.contains(d); })),
      .total = static_cast<int>(domains.size()),
      .custom_active = !base::TrimSpace(doc.Get(kKeyBypass).value).empty(),
      .pac = doc.Get(kKeyAutoConfig).value == "true",
  };
}

}  // namespace tovik::clashcompat
