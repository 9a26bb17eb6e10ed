// Files in the shapes the package must refuse, for its tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/base/test_files.h"

namespace tovik::accelchoice::testing {

// What stands at a private file's path in place of the file.
enum class Impostor { kFifo, kDevZeroLink, kLinkToPrivateFile, kSparseGiB, kDirectory };

inline void PlaceImpostor(const std::string& path, Impostor kind) {
  switch (kind) {
    case Impostor::kFifo:
      ::mkfifo(path.c_str(), 0600);
      break;
    case Impostor::kDevZeroLink:
      ::symlink("/dev/zero", path.c_str());
      break;
    case Impostor::kLinkToPrivateFile:
      base::testfs::WriteFile(path + ".real", "{}", 0600);
      ::symlink((path + ".real").c_str(), path.c_str());
      break;
    case Impostor::kSparseGiB:
      base::testfs::WriteFile(path, "", 0600);
      ::truncate(path.c_str(), 1L << 30);
      break;
    case Impostor::kDirectory:
      ::mkdir(path.c_str(), 0700);
      break;
  }
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace tovik::accelchoice::testing
