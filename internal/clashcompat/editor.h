// The bypass editor of the proxy application's settings file: adds the selected domains to its
// bypass list for the desktop user, tells how far the current list covers them, and undoes its own
// change. It works only on files this user alone owns and can write, only while the application is
// known not to run, and never over a change somebody else made: the user's file is kept in a
// backup before the first change, and every write is refused once the file no longer holds what
// the editor expects. A refusal leaves every file as it was.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tovik::clashcompat {

inline constexpr std::string_view kStateWritten = "written";
inline constexpr std::string_view kStateUnchanged = "unchanged";
inline constexpr std::string_view kStateUnmanaged = "unmanaged";
inline constexpr std::string_view kStateSaved = "saved";
inline constexpr std::string_view kStateChanged = "changed";
inline constexpr std::string_view kStateRestored = "restored";

// Beside the settings file: the backup of the user's own file and the editors' lock.
inline constexpr std::string_view kBackupSuffix = ".tovik-bypass-backup.json";
inline constexpr std::string_view kLockSuffix = ".tovik-bypass.lock";
inline constexpr std::size_t kMaxBackupBytes = 5 << 20;
inline constexpr std::size_t kMaxBackupDomains = 256;

// What the bypass commands print.
struct Result {
  std::string state;
  int domain_count = 0;
  int added_count = 0;
  bool backup_available = false;
  bool restart_required = false;

  // {"state":...,"domain_count":...,"added_count":...,"backup_available":...,
  // "restart_required":...}, compact, in this order.
  std::string Json() const;
  friend bool operator==(const Result&, const Result&) = default;
};

struct Coverage {
  int covered = 0;  // how many of the domains the list in effect holds
  int total = 0;
  bool custom_active = false;  // the custom list is not blank
  bool pac = false;            // the application publishes an auto-configuration script

  friend bool operator==(const Coverage&, const Coverage&) = default;
};

struct Editor {
  // Absolute, clean path of the settings file.
  std::string path;
  // Succeeds only when the application is known not to run; absent in read-only uses, which makes
  // every edit kErrProcess.
  std::function<base::Status()> quiescent;

  // Installs the user's own list plus `domains` (each a canonical domain, "*." allowed in front)
  // with the default list off: state "written", or "unchanged" when the file already is so.
  base::Result<Result> Apply(const std::vector<std::string>& domains) const;
  // "unmanaged" without a backup, "saved" while the file still holds what the editor wrote,
  // "changed" otherwise.
  base::Result<Result> Inspect() const;
  // Puts the user's own two lines back and removes the backup: "restored".
  base::Result<Result> Restore() const;
  // Whether the backup records another domain list than `domains` (false without a backup).
  base::Result<bool> NeedsSync(const std::vector<std::string>& domains) const;
  // How far the list in effect now covers `domains`.
  base::Result<Coverage> CheckDomains(const std::vector<std::string>& domains) const;
};

}  // namespace tovik::clashcompat
