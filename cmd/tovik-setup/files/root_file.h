// A file the installer puts in place: written under a temporary name beside its target, given to
// root:wheel with its final mode, flushed, and renamed over the target only when every step worked.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace tovik::setup {

class RootFile {
 public:
  // A new file named PREFIX followed by random characters in `dir`, mode 0600.
  static base::Result<RootFile> Create(const std::string& dir, const std::string& prefix);
  RootFile(RootFile&& other) noexcept;
  RootFile& operator=(RootFile&&) = delete;
  RootFile(const RootFile&) = delete;
  // The temporary name is removed unless it was renamed into place.
  ~RootFile();

  const std::string& TempPath() const { return temp_path_; }
  base::Status Write(std::string_view bytes);
  // Every byte from `fd` to its end.
  base::Status CopyFrom(int fd);
  // Owner root:wheel, `mode`, flushed to disk and closed.
  base::Status Seal(mode_t mode);
  // Renames the sealed file over `target`.
  base::Status MoveTo(const std::string& target);

 private:
  RootFile(base::UniqueFd fd, std::string temp_path)
      : fd_(std::move(fd)), temp_path_(std::move(temp_path)) {}

  base::UniqueFd fd_;
  std::string temp_path_;  // empty once renamed
};

}  // namespace tovik::setup
