/*
 * Checks, reads, locks and replaces files that must belong to the current user. A read examines
 * the path, opens it, and compares the two views by device and inode before it takes any bytes.
 * The lock is returned as a descriptor that the caller must keep for as long as it needs the lock.
 * The mode that comes with a read has the form the atomic write takes, so a rewrite can keep the
 * file's permissions.
 */
#include "internal/clashcompat/files_unix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/clashcompat/clashcompat.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::clashcompat {
namespace {

// The mask names bits that must be off: 0644 passes 022 but fails 077, while 0600 passes both.
privatefs::PrivateFileRule OwnFile(bool private_file, std::optional<std::uint64_t> limit) {
  return {.forbidden_mode = static_cast<mode_t>(private_file ? 077 : 022),
          .owner = ::geteuid(),
          .link_count = 1,
          .max_size = limit};
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// Unlike privatefs::ReadPrivateFile this tells a file swapped between the check and the open
// (kErrChanged) from a file that breaks the rule, and hands back the mode for the rewrite.
base::Result<PrivateBytes> ReadPrivate(const std::string& path, std::size_t limit,
                                       bool private_file) {
  const privatefs::PrivateFileRule rule = OwnFile(private_file, limit);
  auto examined = privatefs::CheckPrivatePath(path, rule);
  if (!examined) return std::unexpected(examined.error());
  if (!examined->Ok()) return std::unexpected(kErrUnsafe);
  auto fd = base::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW);
  // The path passed its check a moment ago, so a failure to open it now is reported as a change,
  // not as a broken rule.
  if (!fd) return std::unexpected(kErrChanged);
  // Only the status of the opened file is wanted here, so the rule is empty and Ok() is not read;
  // device and inode must equal those of the examined path.
  auto opened = privatefs::CheckPrivateFd(fd->Get(), {});
  if (!opened || !SameFile(opened->status, examined->status)) {
    return std::unexpected(kErrChanged);
  }
  auto bytes = base::ReadBounded(fd->Get(), limit);
  if (!bytes) return std::unexpected(kErrUnsafe);
  return PrivateBytes{.bytes = std::move(*bytes),
                      .mode = static_cast<mode_t>(examined->status.st_mode & 0777)};
}

base::Status OwnedDirectory(const std::string& path) {
  auto report = privatefs::CheckPrivatePath(
      path, {.kind = privatefs::FileKind::kDirectory, .forbidden_mode = 022, .owner = ::geteuid()});
  if (!report) {
    return std::unexpected(report.error().SysCode() == ENOENT ? kErrMissing : kErrUnsafe);
  }
  if (!report->Ok()) return std::unexpected(kErrUnsafe);
  return {};
}

base::Result<base::UniqueFd> LockEditor(const std::string& settings_dir, const std::string& path) {
  if (::geteuid() == 0) return std::unexpected(kErrRoot);
  if (auto owned = OwnedDirectory(settings_dir); !owned) return std::unexpected(owned.error());
  auto fd = base::OpenNofollow(path, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (!fd) return std::unexpected(kErrUnsafe);
  // Checked through the descriptor, so the file judged is the very one that gets locked, whatever
  // the path names by then.
  auto report = privatefs::CheckPrivateFd(fd->Get(), OwnFile(true, std::nullopt));
  if (!report || !report->Ok()) return std::unexpected(kErrUnsafe);
  auto locked = base::FlockExclusiveNonblocking(fd->Get());
  if (!locked) return std::unexpected(kErrUnsafe);
  if (*locked == base::LockOutcome::kHeldElsewhere) return std::unexpected(kErrChanged);
  return std::move(*fd);
}

base::Status AtomicWrite(const std::string& path, std::string_view bytes, mode_t mode) {
  return base::ReplaceFileAtomically(
      path, bytes, {.temp_prefix = ".tovik-clash-", .mode = mode, .sync_directory = true});
}

}  // namespace tovik::clashcompat
