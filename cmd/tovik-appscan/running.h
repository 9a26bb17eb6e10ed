// The running applications of this user as the scanner sees them on Linux: processes whose
// executable lies at X.app/Contents/MacOS/<executable>, with X.app as the bundle and its
// Contents/Info.plist (XML or binary) read with libplist.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tovik::appscan {

struct RunningApplication {
  pid_t pid = 0;
  std::string bundle_path;  // the X.app directory
  std::string bundle_id;    // empty when the bundle names none
  std::string executable;   // last path element of the executable, as the system reports it
  std::string version;      // CFBundleShortVersionString when it is a string, else empty
};

// This user's (by effective user ID) live processes in process-ID order; a zombie has ended, and a
// process outside a bundle is not an application.
std::vector<RunningApplication> RunningApplications();

}  // namespace tovik::appscan
