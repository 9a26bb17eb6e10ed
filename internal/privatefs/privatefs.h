// Checks of the private state files that only root may change, and the checked read of such a
// file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tovik::privatefs {

// The one refusal of Check for a path of the wrong kind or with a forbidden permission bit.
inline const base::Error kErrUnsafePermissions{"unsafe private state permissions"};

// Tests the path itself, never following a symbolic link: it must be a directory (`directory`) or a
// regular file, and none of the `forbidden` bits may be set among its nine permission bits. A
// failed lstat is returned as the system reports it; the file is never changed.
base::Status Check(const std::string& path, bool directory, mode_t forbidden);

enum class FileKind { kRegular, kDirectory };

// What a private file must be. Only the nine permission bits are compared with `forbidden_mode`.
struct PrivateFileRule {
  FileKind kind = FileKind::kRegular;
  mode_t forbidden_mode = 077;
  std::optional<uid_t> owner;
  std::optional<nlink_t> link_count;
  std::optional<std::uint64_t> max_size;
};

// The first test of a PrivateFileRule that the file failed, in the order of the fields.
enum class PrivateFileFault { kKind, kMode, kOwner, kLinkCount, kSize };

struct PrivateFileReport {
  struct stat status{};
  std::optional<PrivateFileFault> fault;
  bool Ok() const { return !fault.has_value(); }
};

// Checks the path itself (lstat: a symbolic link is never followed and is of neither kind). The
// error is only for a failed lstat ("lstat PATH: no such file or directory"); a file that breaks
// the rule is a report with its fault.
base::Result<PrivateFileReport> CheckPrivatePath(const std::string& path,
                                                 const PrivateFileRule& rule);
// The same tests on an open descriptor (fstat); the error reads "fstat NAME: ...".
base::Result<PrivateFileReport> CheckPrivateFd(int fd, const PrivateFileRule& rule,
                                               std::string_view name = "file");

struct PrivateRead {
  PrivateFileRule rule;
  // Returned for every way the file breaks the rule: a symbolic link, another kind, a forbidden
  // mode bit, owner or link count, more than max_size bytes.
  base::Error refusal = kErrUnsafePermissions;
  // Check the path (lstat) before opening it, so that what is not a private regular file is never
  // opened; the file opened must then be the one checked.
  bool check_path_first = false;
  // The most bytes read when the rule sets no max_size; beyond it the read fails with
  // base::kErrTooLarge.
  std::size_t read_cap = 0;
};

// The whole private file at `path`: opened without following a symbolic link or blocking, checked
// on its descriptor, then read. Every breach of the rule is `read.refusal`; the system's errors
// (a missing file: "open PATH: no such file or directory", or "lstat PATH: ..." when the path is
// checked first) come back unchanged.
base::Result<std::string> ReadPrivateFile(const std::string& path, const PrivateRead& read);

}  // namespace tovik::privatefs
