#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/files.h"
#include "internal/base/test_files.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::privatefs {
namespace {

namespace fs = std::filesystem;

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

// The checks of kind, mode, owner, link count and size on a path and on a descriptor.
class PrivateFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string MakeFile(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::string path = Path(name);
    base::testfs::WriteFile(path, content, mode);
    return path;
  }

  base::testfs::TempDir tmp_{"privatefs-rule"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(PrivateFileTest, PrivatePathChecks) {
  std::string file = MakeFile("file", "12345");
  std::string loose = MakeFile("loose", "", 0640);
  std::string setuid = MakeFile("setuid", "", 04600);
  std::string linked = MakeFile("linked", "");
  ASSERT_EQ(::link(linked.c_str(), Path("second-name").c_str()), 0);
  fs::create_directory(Path("dir755"));
  fs::permissions(Path("dir755"), fs::perms(0755));
  fs::create_directory(Path("dir775"));
  fs::permissions(Path("dir775"), fs::perms(0775));
  fs::create_symlink(file, Path("file-link"));
  fs::create_symlink(Path("dir755"), Path("dir-link"));

  const PrivateFileRule file077{};
  const PrivateFileRule dir022{.kind = FileKind::kDirectory, .forbidden_mode = 022};
  const PrivateFileRule dir077{.kind = FileKind::kDirectory, .forbidden_mode = 077};
  struct Case {
    std::string path;
    PrivateFileRule rule;
    std::optional<PrivateFileFault> fault;
  };
  const Case cases[] = {
      {file, file077, std::nullopt},
      {loose, file077, PrivateFileFault::kMode},
      {setuid, file077, std::nullopt},
      {Path("file-link"), file077, PrivateFileFault::kKind},
      {Path("dir-link"), dir022, PrivateFileFault::kKind},
      {Path("dir755"), file077, PrivateFileFault::kKind},
      {file, dir022, PrivateFileFault::kKind},
      {Path("dir755"), dir022, std::nullopt},
      {Path("dir755"), dir077, PrivateFileFault::kMode},
      {Path("dir775"), dir022, PrivateFileFault::kMode},
      {file, {.owner = ::geteuid()}, std::nullopt},
      {file, {.owner = ::geteuid() + 1}, PrivateFileFault::kOwner},
      {file, {.link_count = 1}, std::nullopt},
      {linked, {.link_count = 1}, PrivateFileFault::kLinkCount},
      {file, {.max_size = 5}, std::nullopt},
      {file, {.max_size = 4}, PrivateFileFault::kSize},
      // The first failed test is the one reported.
      {loose, {.owner = ::geteuid() + 1, .max_size = 0}, PrivateFileFault::kMode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto report = CheckPrivatePath(c.path, c.rule);
    ASSERT_TRUE(report) << report.error().Text();
    EXPECT_EQ(report->fault, c.fault);
    EXPECT_EQ(report->Ok(), !c.fault);
  }
}

TEST_F(PrivateFileTest, PrivatePathErrorIsTheSystemError) {
  auto report = CheckPrivatePath(Path("missing"), {});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().SysCode(), ENOENT);
  EXPECT_EQ(report.error().Text(), "lstat " + Path("missing") + ": no such file or directory");
}

TEST_F(PrivateFileTest, PrivateFileOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::string file = MakeFile("file", "");
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto report = CheckPrivatePath(file, {.owner = 0});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->fault, PrivateFileFault::kOwner);
}

TEST_F(PrivateFileTest, PrivateDescriptorChecks) {
  std::string file = MakeFile("file", "abc");
  auto fd = base::OpenNofollow(file, O_RDONLY);
  ASSERT_TRUE(fd);
  auto report = CheckPrivateFd(fd->Get(), {.link_count = 1, .max_size = 3});
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->Ok());
  EXPECT_EQ(report->status.st_size, 3);

  // The identity seen through the descriptor is the path's, so a caller can compare them.
  auto by_path = CheckPrivatePath(file, {});
  ASSERT_TRUE(by_path);
  EXPECT_EQ(report->status.st_ino, by_path->status.st_ino);

  ASSERT_EQ(::link(file.c_str(), Path("other").c_str()), 0);
  EXPECT_EQ(CheckPrivateFd(fd->Get(), {.link_count = 1})->fault, PrivateFileFault::kLinkCount);
  EXPECT_EQ(CheckPrivateFd(fd->Get(), {.kind = FileKind::kDirectory})->fault,
            PrivateFileFault::kKind);

  auto closed = CheckPrivateFd(-1, {}, "ledger");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "fstat ledger: bad file descriptor");
}

}  // namespace
}  // namespace tovik::privatefs
