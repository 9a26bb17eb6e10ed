// For the scanner's tests: application bundles holding copies of small programs, processes started
// in them as an unprivileged user or as root, and runs of the built scanner. Each test program uses
// a user ID of its own, so that tests running at the same time never see each other's processes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/process.h"

namespace tovik::appscan::testing {

// DIR/NAME.app with Contents/MacOS/EXECUTABLE a copy of `program` and, unless `plist` is empty,
// Contents/Info.plist written by python's plistlib from the JSON object `plist` (binary when
// `binary`). Returns the path of the executable.
std::string MakeBundle(const std::string& dir, const std::string& name,
                       const std::string& executable, const std::string& program,
                       const std::string& plist, bool binary = false);

// Starts `argv` (argv[0] a path) as `user`, or as root without one; the caller ends it with Stop.
pid_t Start(const std::vector<std::string>& argv, std::optional<uid_t> user);
// SIGKILL and reap.
void Stop(pid_t pid);
// Waits until the process has exited (and is a zombie, not yet reaped), at most 10 s.
bool WaitZombie(pid_t pid);

// The built scanner with `args`, as `user` or as root.
base::ProcessResult RunScanner(const std::vector<std::string>& args, std::optional<uid_t> user);

// A directory every user may enter and read, removed with what it holds.
class SharedDir {
 public:
  SharedDir();
  ~SharedDir();
  SharedDir(const SharedDir&) = delete;
  SharedDir& operator=(const SharedDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tovik::appscan::testing
