#include <sys/stat.h>

#include <cerrno>

#include "internal/privatefs/privatefs.h"

namespace tovik::privatefs {
namespace {

bool KindMatches(const struct stat& st, FileKind kind) {
  return kind == FileKind::kDirectory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

PrivateFileReport Judge(const struct stat& st, const PrivateFileRule& rule) {
  PrivateFileReport report{.status = st};
  if (!KindMatches(st, rule.kind)) {
    report.fault = PrivateFileFault::kKind;
  } else if ((st.st_mode & 0777 & rule.forbidden_mode) != 0) {
    report.fault = PrivateFileFault::kMode;
  } else if (rule.owner && st.st_uid != *rule.owner) {
    report.fault = PrivateFileFault::kOwner;
  } else if (rule.link_count && st.st_nlink != *rule.link_count) {
    report.fault = PrivateFileFault::kLinkCount;
  } else if (rule.max_size && static_cast<std::uint64_t>(st.st_size) > *rule.max_size) {
    report.fault = PrivateFileFault::kSize;
  }
  return report;
}

}  // namespace

base::Status Check(const std::string& path, bool directory, mode_t forbidden) {
  auto report = CheckPrivatePath(
      path,
      {.kind = directory ? FileKind::kDirectory : FileKind::kRegular, .forbidden_mode = forbidden});
  if (!report) return std::unexpected(report.error());
  if (!report->Ok()) return std::unexpected(kErrUnsafePermissions);
  return {};
}

base::Result<PrivateFileReport> CheckPrivatePath(const std::string& path,
                                                 const PrivateFileRule& rule) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(base::Error::Sys(errno, "lstat " + path));
  }
  return Judge(st, rule);
}

base::Result<PrivateFileReport> CheckPrivateFd(int fd, const PrivateFileRule& rule,
                                               std::string_view name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(base::Error::Sys(errno, fmt::format("fstat {}", name)));
  }
  return Judge(st, rule);
}

}  // namespace tovik::privatefs
