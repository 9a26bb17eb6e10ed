#include <fcntl.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::privatefs {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opened without following a link or blocking; a link or a file of another kind is a breach.
base::Result<base::UniqueFd> OpenPrivate(const std::string& path, const base::Error& refusal) {
  auto fd = base::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW);
  if (fd) return fd;
  if (fd.error().SysCode() == ELOOP || fd.error().Is(base::kErrNotRegularFile)) {
    return std::unexpected(refusal);
  }
  return std::unexpected(fd.error());
}

}  // namespace

base::Result<std::string> ReadPrivateFile(const std::string& path, const PrivateRead& read) {
  std::optional<PrivateFileReport> checked;
  if (read.check_path_first) {
    auto report = CheckPrivatePath(path, read.rule);
    if (!report) return std::unexpected(report.error());
    if (!report->Ok()) return std::unexpected(read.refusal);
    checked = *report;
  }
  auto fd = OpenPrivate(path, read.refusal);
  if (!fd) return std::unexpected(fd.error());
  auto opened = CheckPrivateFd(fd->Get(), read.rule, path);
  if (!opened) return std::unexpected(opened.error());
  if (!opened->Ok() || (checked && !SameFile(opened->status, checked->status))) {
    return std::unexpected(read.refusal);
  }
  auto bytes = base::ReadBounded(fd->Get(), read.rule.max_size.value_or(read.read_cap));
  // A file that grew past the rule's size after the check breaks the rule as well.
  if (!bytes && bytes.error().Is(base::kErrTooLarge) && read.rule.max_size) {
    return std::unexpected(read.refusal);
  }
  return bytes;
}

}  // namespace tovik::privatefs
