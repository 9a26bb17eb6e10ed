#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/macnetwork/macnetwork.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::macnetwork {
namespace {

using List = std::vector<std::string>;

constexpr std::int64_t kJournalVersion = 1;
constexpr char kJournalSuffix[] = ".proxy-bypass.json";
constexpr char kTempPrefix[] = ".tovik-proxy-bypass-";

void WriteList(base::json::Writer& w, std::string_view key, const List& list, bool null_if_empty) {
  w.Key(key);
  if (list.empty() && null_if_empty) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& entry : list) w.Value(entry);
  w.EndArray();
}

void WriteRecord(base::json::Writer& w, const BypassRecord& record) {
  w.BeginObject();
  WriteList(w, "original", record.original, true);
  WriteList(w, "installed", record.installed, false);
  WriteList(w, "added", record.added, true);
  if (!record.previous_added.empty()) WriteList(w, "previous_added", record.previous_added, false);
  if (!record.domains.empty()) WriteList(w, "domains", record.domains, false);
  w.Field("pending", record.pending).EndObject();
}

base::Status DecodeRecord(const base::json::Value& value, BypassRecord& record) {
  base::json::Fields f(value, base::json::Unknown::kIgnore);
  f.Get("original", record.original)
      .Get("installed", record.installed)
      .Get("added", record.added)
      .Get("previous_added", record.previous_added)
      .Get("domains", record.domains)
      .Get("pending", record.pending);
  return f.Done();
}

base::Result<BypassJournal> DecodeFields(const base::json::Value& value) {
  base::json::Fields f(value, base::json::Unknown::kIgnore);
  std::int64_t version = kJournalVersion;
  f.Get("version", version);
  const base::json::Value* services = f.Raw("services");
  if (auto s = f.Done(); !s) return std::unexpected(s.error());
  BypassJournal journal;
  if (version != kJournalVersion) return std::unexpected(kErrBypass);
  if (!services) return journal;
  if (!services->is_object() || services->size() > kMaxJournalServices) {
    return std::unexpected(kErrBypass);
  }
  for (const auto& [name, record] : services->items()) {
    if (auto s = DecodeRecord(record, journal[name]); !s) return std::unexpected(s.error());
  }
  return journal;
}

// The journal's directory: a directory of the effective user that nobody else may write.
base::Status CheckJournalDirectory(const std::string& path) {
  auto report = privatefs::CheckPrivatePath(
      base::ParentDirectory(path),
      {.kind = privatefs::FileKind::kDirectory, .forbidden_mode = 022, .owner = ::geteuid()});
  if (!report) return std::unexpected(report.error());
  if (!report->Ok()) return std::unexpected(kErrBypass);
  return {};
}

}  // namespace

std::string BypassJournalPath(const std::string& system_state) {
  return system_state + kJournalSuffix;
}

std::string EncodeBypassJournal(const BypassJournal& journal) {
  base::json::Writer w;
  w.BeginObject().Field("version", kJournalVersion).Key("services").BeginObject();
  for (const auto& [service, record] : journal) {
    w.Key(service);
    WriteRecord(w, record);
  }
  return w.EndObject().EndObject().Take();
}

base::Result<BypassJournal> DecodeBypassJournal(std::string_view text) {
  auto value = base::json::ReadOne(text);
  if (!value) return std::unexpected(kErrBypass);
  auto journal = DecodeFields(*value);
  if (!journal) return std::unexpected(kErrBypass);
  return journal;
}

base::Result<BypassJournal> LoadBypassJournal(const std::string& path) {
  if (auto s = CheckJournalDirectory(path); !s) return std::unexpected(s.error());
  auto text = privatefs::ReadPrivateFile(path, {.rule = {.forbidden_mode = 077,
                                                         .owner = ::geteuid(),
                                                         .link_count = 1,
                                                         .max_size = kMaxJournalBytes},
                                                .refusal = kErrBypass,
                                                .check_path_first = true});
  if (!text) {
    if (text.error().SysCode() == ENOENT) return BypassJournal{};
    return std::unexpected(text.error());
  }
  return DecodeBypassJournal(*text);
}

base::Status SaveBypassJournal(const std::string& path, const BypassJournal& journal) {
  std::string text = EncodeBypassJournal(journal);
  // Nothing is saved that no later load would take back.
  if (journal.size() > kMaxJournalServices || text.size() > kMaxJournalBytes) {
    return std::unexpected(kErrBypass);
  }
  return base::ReplaceFileAtomically(path, text,
                                     {.temp_prefix = kTempPrefix, .sync_directory = true});
}

}  // namespace tovik::macnetwork
