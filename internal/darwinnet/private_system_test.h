// For tests that write the fixed paths of the system (/etc/resolver, the tools under /sbin and
// /usr): the whole test program runs in a mount namespace of its own, with a tmpfs on /tmp and
// overlays on /etc and /usr whose changes live in that tmpfs, so nothing reaches the machine's
// files. Set up once, before any test starts a thread.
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

class PrivateSystem : public ::testing::Environment {
 public:
  void SetUp() override {
    Reason().reset();
    const dev_t etc = Device("/etc"), usr = Device("/usr");
    if (::geteuid() != 0) {
      Reason() = "not root";
    } else if (::unshare(CLONE_NEWNS) != 0) {
      Reason() = std::string("unshare: ") + std::strerror(errno);
    } else if (!Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
               !Mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") || !Overlay("/etc") ||
               !Overlay("/usr")) {
      Reason() = "mount: " + error_;
    } else if (Device("/etc") == etc || Device("/usr") == usr) {
      Reason() = "the overlays did not take";
    }
  }

  // Why the tests cannot run here, or nothing.
  static const std::optional<std::string>& Unavailable() { return Reason(); }

 private:
  static dev_t Device(const char* path) {
    struct stat st{};
    ::stat(path, &st);
    return st.st_dev;
  }

  bool Mount(const char* source, const char* target, const char* type, unsigned long flags,
             const char* data) {
    if (::mount(source, target, type, flags, data) == 0) return true;
    error_ = std::string(target) + ": " + std::strerror(errno);
    return false;
  }

  // `dir` with its changes kept under /tmp/overlay.
  bool Overlay(const std::string& dir) {
    const std::string keep = "/tmp/overlay" + dir;
    ::mkdir("/tmp/overlay", 0755);
    for (const std::string& made : {keep, keep + "/upper", keep + "/work"}) {
      if (::mkdir(made.c_str(), 0755) != 0) {
        error_ = made + ": " + std::strerror(errno);
        return false;
      }
    }
    const std::string options =
        "lowerdir=" + dir + ",upperdir=" + keep + "/upper,workdir=" + keep + "/work";
    return Mount("overlay", dir.c_str(), "overlay", 0, options.c_str());
  }

  static std::optional<std::string>& Reason() {
    static std::optional<std::string> reason = "not set up";
    return reason;
  }

  std::string error_;
};

inline ::testing::Environment* const kPrivateSystem =
    ::testing::AddGlobalTestEnvironment(new PrivateSystem);

}  // namespace tovik::darwinnet
