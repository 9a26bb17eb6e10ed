// Files: descriptors that close themselves, opens that never follow a symbolic link or never block,
// bounded reads, atomic replacement and exclusive locks.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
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

// Returned by ReadBounded when the file holds more than the cap allows.
inline const Error kErrTooLarge{"too large"};

// Reads from the descriptor's position to the end, at most `cap` bytes; kErrTooLarge when a byte
// beyond the cap exists (at most cap+1 bytes are ever read).
Result<std::string> ReadBounded(int fd, std::size_t cap);

// What OpenRegularFile and ReadRegularFile refuse: a path that names no regular file.
inline const Error kErrNotRegularFile{"not a regular file"};

// open(2) with `flags` and O_NONBLOCK and O_CLOEXEC added, so that a FIFO or a device at the path
// cannot hold the open, then fstat of the descriptor: it must be a regular file. Errors read
// "open PATH: no such file or directory", "fstat PATH: ..."; a file of another kind is
// kErrNotRegularFile, "open PATH: not a regular file", except that a directory reads
// "read PATH: is a directory" as reading it would.
Result<UniqueFd> OpenRegularFile(const std::string& path, int flags);

// The whole regular file at `path`, at most `cap` bytes, opened by OpenRegularFile with
// O_RDONLY and `flags` (such as O_NOFOLLOW). Read errors read "read PATH: ..."; a larger file is
// kErrTooLarge, "read PATH: file too large".
Result<std::string> ReadRegularFile(const std::string& path, std::size_t cap, int flags = 0);

// write(2) until every byte is written, again after EINTR; the error is the bare system error.
Status WriteAll(int fd, std::string_view bytes);

// The directory part of `path`: the text before its last "/" without the slashes that end it, so
// that a symbolic link named there is itself the directory ("/" when nothing is left, "." for a
// path without "/").
std::string ParentDirectory(const std::string& path);

// mkdir -p: every missing directory of `dir` is made with `mode`; one that exists is left as it is.
// Errors read "mkdir DIR: ...".
Status MakeDirectories(const std::string& dir, mode_t mode = 0700);

// The most a whole-file read takes unless its caller knows better.
inline constexpr std::size_t kMaxReadFile = 4 << 20;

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
