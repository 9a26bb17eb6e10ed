#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/base/test_files.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::privatefs {
namespace {

class CheckTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name, mode_t mode) {
    std::string path = dir_ + "/" + name;
    base::testfs::WriteFile(path, "", mode);
    return path;
  }
  std::string Directory(const std::string& name, mode_t mode) {
    std::string path = dir_ + "/" + name;
    ::mkdir(path.c_str(), 0700);
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string Link(const std::string& name, const std::string& target) {
    std::string path = dir_ + "/" + name;
    ::symlink(target.c_str(), path.c_str());
    return path;
  }

  base::testfs::TempDir tmp_{"privatefs"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(CheckTest, KindAndPermissionBits) {
  struct Case {
    std::string path;
    bool directory;
    mode_t forbidden;
    bool ok;
  };
  const std::string private_file = File("private", 0600);
  const std::string shared_dir = Directory("shared", 0755);
  const Case cases[] = {
      {private_file, false, 077, true},
      {File("group-readable", 0640), false, 077, false},
      {File("setuid", 04600), false, 077, true},
      {private_file, true, 077, false},
      {Link("file-link", private_file), false, 077, false},
      {Link("dir-link", shared_dir), true, 022, false},
      {shared_dir, true, 022, true},
      {shared_dir, true, 077, false},
      {shared_dir, false, 022, false},
      {Directory("group-writable", 0775), true, 022, false},
  };
  for (const Case& c : cases) {
    auto result = Check(c.path, c.directory, c.forbidden);
    EXPECT_EQ(result.has_value(), c.ok) << c.path;
    if (!c.ok && !result) {
      EXPECT_TRUE(result.error().Is(kErrUnsafePermissions)) << c.path;
      EXPECT_EQ(result.error().Text(), "unsafe private state permissions");
    }
  }
}

TEST_F(CheckTest, MissingPathGivesTheSystemError) {
  auto result = Check(dir_ + "/missing", false, 077);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().SysCode(), ENOENT);
  EXPECT_EQ(result.error().Text(), "lstat " + dir_ + "/missing: no such file or directory");
}

TEST_F(CheckTest, SyncDirectory) {
  EXPECT_TRUE(SyncDirectory(dir_));
  auto missing = SyncDirectory(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SysCode(), ENOENT);
  auto not_dir = SyncDirectory(File("plain", 0600));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().SysCode(), ENOTDIR);
}

}  // namespace
}  // namespace tovik::privatefs
