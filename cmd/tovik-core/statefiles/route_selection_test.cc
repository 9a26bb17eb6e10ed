#include "cmd/tovik-core/statefiles/route_selection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/test_files.h"

namespace tovik::core {
namespace {

namespace fs = std::filesystem;

const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

class RouteSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_);
    ::chmod(dir_.c_str(), 0755);
  }

  void Write(const std::string& bytes, mode_t mode = 0600) {
    base::testfs::WriteFile(path_, bytes, mode);
  }
  std::string Contents() const { return base::testfs::ReadFile(path_); }
  std::string LoadError(const std::string& path) {
    auto got = LoadSelectedRoute(path);
    EXPECT_FALSE(got) << *got;
    return got ? std::string() : got.error().Text();
  }
  // Names in the directory other than the selection file itself.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path() != path_) names.push_back(entry.path().filename());
    }
    return names;
  }

  base::testfs::TempDir tmp_{"selection"};
  const std::string root_ = tmp_.Path();
  const std::string dir_ = root_ + "/state";
  const std::string path_ = dir_ + "/selected-route-id";
};

TEST_F(RouteSelectionTest, LoadsTrimmedID) {
  auto missing = LoadSelectedRoute(path_);
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(*missing, "");
  for (const std::string& bytes : {kID + "\n", kID, " \n" + kID + " \n\n", "\t" + kID + "\r\n"}) {
    Write(bytes);
    auto got = LoadSelectedRoute(path_);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, kID);
  }
}

TEST_F(RouteSelectionTest, LoadRefusals) {
  const std::string invalid = "route selection file contains an invalid route ID";
  std::string not_hex = kID;
  not_hex[0] = 'g';
  for (const std::string& bytes : {std::string("0123456789ABCDEF0123456789ABCDEF\n"), kID.substr(1),
                                   kID + "0", kID + " x", not_hex, std::string()}) {
    Write(bytes);
    EXPECT_EQ(LoadError(path_), invalid) << bytes;
  }
  const std::string unsafe = "route selection file has unsafe permissions or size";
  Write(kID + std::string(129 - kID.size(), ' '));
  EXPECT_EQ(LoadError(path_), unsafe);
  Write(kID + std::string(128 - kID.size(), ' '));
  EXPECT_TRUE(LoadSelectedRoute(path_));
  Write(kID, 0640);
  EXPECT_EQ(LoadError(path_), unsafe);
  Write(kID, 0601);
  EXPECT_EQ(LoadError(path_), unsafe);
  fs::remove(path_);
  const std::string target = dir_ + "/target";
  std::ofstream(target) << kID;
  ::chmod(target.c_str(), 0600);
  fs::create_symlink(target, path_);
  EXPECT_EQ(LoadError(path_), unsafe);
}

TEST_F(RouteSelectionTest, DirectoryChecks) {
  const std::string bad_dir =
      "route selection directory must be owned by the Core and not group or world writable";
  EXPECT_EQ(LoadError("selected-route-id"), "route selection file must be absolute");
  EXPECT_EQ(LoadError(""), "route selection file must be absolute");
  ::chmod(dir_.c_str(), 0775);
  EXPECT_EQ(LoadError(path_), bad_dir);
  ::chmod(dir_.c_str(), 0757);
  EXPECT_EQ(LoadError(path_), bad_dir);
  ::chmod(dir_.c_str(), 0755);
  Write(kID);
  EXPECT_EQ(LoadError(path_ + "/selected-route-id"), bad_dir);
  // A directory reached through a symbolic link is judged by what the link resolves to.
  const std::string link = root_ + "/link";
  fs::create_directory_symlink(dir_, link);
  EXPECT_TRUE(CheckSelectionDirectory(link + "/selected-route-id"));
  ::chmod(dir_.c_str(), 0777);
  EXPECT_EQ(CheckSelectionDirectory(link + "/selected-route-id").error().Text(), bad_dir);
  EXPECT_FALSE(CheckSelectionDirectory(dir_ + "/missing/selected-route-id"));
}

TEST_F(RouteSelectionTest, OtherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  Write(kID);
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(LoadError(path_), "route selection file has unsafe permissions or size");
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  const std::string bad_dir =
      "route selection directory must be owned by the Core and not group or world writable";
  EXPECT_EQ(LoadError(path_), bad_dir);
  EXPECT_EQ(StoreSelectedRoute(path_, kOther).error().Text(), bad_dir);
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(path_.c_str(), 0, 0), 0);
  EXPECT_EQ(LoadSelectedRoute(path_).value_or(""), kID);
}

TEST_F(RouteSelectionTest, StoreWritesExactBytes) {
  ASSERT_TRUE(StoreSelectedRoute(path_, kID));
  EXPECT_EQ(Contents(), kID + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(StoreSelectedRoute(path_, kOther));
  EXPECT_EQ(Contents(), kOther + "\n");
  auto got = LoadSelectedRoute(path_);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kOther);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RouteSelectionTest, FailedStoreLeavesNothingBehind) {
  Write(kID + "\n");
  for (const std::string& bad :
       {std::string("0123456789ABCDEF0123456789ABCDEF"), kID + "0", std::string()}) {
    auto s = StoreSelectedRoute(path_, bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "invalid route ID");
  }
  EXPECT_EQ(Contents(), kID + "\n");
  // The rename onto a directory fails after the temporary file was written.
  const std::string blocked = dir_ + "/blocked";
  fs::create_directory(blocked);
  fs::create_directory(blocked + "/inner");
  EXPECT_FALSE(StoreSelectedRoute(blocked, kOther));
  EXPECT_TRUE(fs::is_directory(blocked + "/inner"));
  EXPECT_FALSE(StoreSelectedRoute(dir_ + "/missing/selected-route-id", kOther));
  fs::remove_all(blocked);
  EXPECT_EQ(Contents(), kID + "\n");
  EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
}

}  // namespace
}  // namespace tovik::core
