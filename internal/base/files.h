// Private state files: descriptors that close themselves, opens that never follow a symbolic link,
// checks of kind, mode bits, owner, link count and size, bounded reads, atomic replacement and
// exclusive locks.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tovik::base {

// An open file descriptor, closed when the owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it.
  int Release();
  // Closes the descriptor held (if any) and holds `fd` instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_NOFOLLOW and O_CLOEXEC added; errors read "open PATH: permission denied".
Result<UniqueFd> OpenNofollow(const std::string& path, int flags, mode_t mode = 0);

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
Result<PrivateFileReport> CheckPrivatePath(const std::string& path, const PrivateFileRule& rule);
// The same tests on an open descriptor (fstat); the error reads "fstat NAME: ...".
Result<PrivateFileReport> CheckPrivateFd(int fd, const PrivateFileRule& rule,
                                         std::string_view name = "file");

// Returned by read_bounded when the file holds more than the cap allows.
inline const Error kErrTooLarge{"too large"};

// Reads from the descriptor's position to the end, at most `cap` bytes; ErrTooLarge when a byte
// beyond the cap exists (at most cap+1 bytes are ever read).
Result<std::string> ReadBounded(int fd, std::size_t cap);

// The most `ReadFile` reads unless told otherwise.
inline constexpr std::size_t kMaxReadFile = 4 << 20;

// The whole file at `path` (a symbolic link is followed), at most `cap` bytes; errors read
// "open PATH: reason", "read PATH: reason" and "read PATH: file too large".
Result<std::string> ReadFile(const std::string& path, std::size_t cap = kMaxReadFile);

struct ReplaceOptions {
  // Name prefix of the temporary file made beside the target, such as ".choice-".
  std::string temp_prefix = ".tmp-";
  mode_t mode = 0600;
  // Also fsync the directory after the rename, so the new name survives a crash.
  bool sync_directory = false;
};

// Replaces `path` with `bytes` so that a reader sees the old or the new file, never a part: a new
// temporary file in the same directory (O_EXCL, O_NOFOLLOW, the mode set regardless of umask),
// written, fsynced, closed and renamed over the target (a symbolic link there is replaced, never
// followed). Every failure removes the temporary file and names its step and file, wrapping the
// system error: "create temp DIR/PREFIXnnn: ...", likewise "chmod temp", "write temp",
// "sync temp", "close temp", then "rename TEMP PATH: ..." and "sync directory ...". After a failed
// directory sync the new file is in place.
Status ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                             const ReplaceOptions& options = {});

// fsync of a directory, so that renames and new names in it are durable.
Status FsyncDirectory(const std::string& path);

enum class LockOutcome { kAcquired, kHeldElsewhere };

// flock(LOCK_EX | LOCK_NB): held_elsewhere when another open file description holds a lock on it;
// other failures are errors ("flock: ...").
Result<LockOutcome> FlockExclusiveNonblocking(int fd);

}  // namespace tovik::base
