// For tests that write the fixed directory /etc/resolver: the whole test program runs in a mount
// namespace of its own, with a tmpfs on /tmp and an overlay on /etc whose changes live in that
// tmpfs, so nothing reaches the machine's /etc. Set up once, before any test starts a thread.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace tovik::darwinnet {

class PrivateEtc : public ::testing::Environment {
 public:
  void SetUp() override {
    unavailable_.reset();
    struct stat host{};
    ::stat("/etc", &host);
    if (::geteuid() != 0) {
      unavailable_ = "not root";
    } else if (::unshare(CLONE_NEWNS) != 0) {
      unavailable_ = std::string("unshare: ") + std::strerror(errno);
    } else if (!Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
               !Mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") ||
               ::mkdir("/tmp/etc-upper", 0755) != 0 || ::mkdir("/tmp/etc-work", 0755) != 0 ||
               !Mount("overlay", "/etc", "overlay", 0,
                      "lowerdir=/etc,upperdir=/tmp/etc-upper,workdir=/tmp/etc-work")) {
      unavailable_ = "mount: " + error_;
    }
    struct stat now{};
    ::stat("/etc", &now);
    if (!unavailable_ && now.st_dev == host.st_dev) unavailable_ = "/etc is still the machine's";
  }

  // Why the tests cannot run here, or nothing.
  static const std::optional<std::string>& Unavailable() { return unavailable_; }

 private:
  bool Mount(const char* source, const char* target, const char* type, unsigned long flags,
             const char* data) {
    if (::mount(source, target, type, flags, data) == 0) return true;
    error_ = std::string(target) + ": " + std::strerror(errno);
    return false;
  }

  std::string error_;
  static inline std::optional<std::string> unavailable_ = "not set up";
};

}  // namespace tovik::darwinnet
