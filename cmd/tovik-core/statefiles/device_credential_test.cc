#include "cmd/tovik-core/statefiles/device_credential.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/test_files.h"

namespace tovik::core {
namespace {

namespace fs = std::filesystem;

const std::string kID = "00112233445566778899aabbccddeeff";
const std::string kToken(64, 'a');
const std::string kGood = R"({"device_id":")" + kID + R"(","device_token":")" + kToken + R"("})";

class CredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_);
    ::chmod(dir_.c_str(), 0700);
  }

  void Write(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
    base::testfs::WriteFile(path, bytes, mode);
  }
  std::string ErrorOf(const std::string& path) {
    auto got = LoadDeviceCredential(path);
    EXPECT_FALSE(got);
    return got ? std::string() : got.error().Text();
  }

  base::testfs::TempDir tmp_{"credential"};
  const std::string root_ = tmp_.Path();
  const std::string dir_ = root_ + "/private";
  const std::string path_ = dir_ + "/device-credential.json";
};

TEST_F(CredentialTest, ReadsGoodFile) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"plain", kGood},
      {"spaces around", " \n" + kGood + "\n\t "},
      {"extra key",
       R"({"note":1,"device_id":")" + kID + R"(","device_token":")" + kToken + R"("})"},
      {"capital key", R"({"Device_ID":")" + kID + R"(","device_token":")" + kToken + R"("})"},
      {"last key wins",
       R"({"device_id":"x","device_id":")" + kID + R"(","device_token":")" + kToken + R"("})"},
      {"key twice in another case, last wins",
       R"({"device_id":"x","DEVICE_ID":")" + kID + R"(","device_token":")" + kToken + R"("})"},
      {"a later null keeps the value",
       R"({"device_id":")" + kID + R"(","device_id":null,"device_token":")" + kToken + R"("})"},
      {"a later null in another case",
       R"({"Device_ID":")" + kID + R"(","device_id":null,"device_token":")" + kToken + R"("})"},
      {"512 bytes", kGood + std::string(512 - kGood.size(), ' ')},
  };
  for (const auto& c : cases) {
    Write(path_, c.bytes);
    auto got = LoadDeviceCredential(path_);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, (DeviceCredential{kID, kToken})) << c.name;
  }
}

TEST_F(CredentialTest, InvalidContent) {
  const std::string cases[] = {
      R"({"device_id":")" + std::string(32, 'A') + R"(","device_token":")" + kToken + R"("})",
      R"({"device_id":")" + kID + R"(","device_token":")" + std::string(63, 'a') + R"("})",
      R"({"device_id":")" + kID + R"("})",
      R"({"device_id":")" + kID + R"(","device_token":5})",
      R"({"device_id":null,"device_token":")" + kToken + R"("})",
      kGood + "{}",
      kGood + "x",
      "[" + kGood + "]",
      "null",
      "",
      "not json",
  };
  for (const std::string& bytes : cases) {
    Write(path_, bytes);
    EXPECT_EQ(ErrorOf(path_), "device credential file contains invalid data") << bytes;
  }
}

TEST_F(CredentialTest, UnsafeFile) {
  const std::string unsafe = "device credential file has unsafe permissions or size";
  Write(path_, kGood, 0640);
  EXPECT_EQ(ErrorOf(path_), unsafe);
  Write(path_, kGood, 0604);
  EXPECT_EQ(ErrorOf(path_), unsafe);
  Write(path_, kGood + std::string(513 - kGood.size(), ' '));
  EXPECT_EQ(ErrorOf(path_), unsafe);
  const std::string target = dir_ + "/real.json";
  Write(target, kGood);
  fs::remove(path_);
  fs::create_symlink(target, path_);
  EXPECT_EQ(ErrorOf(path_), unsafe);
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(ErrorOf(path_), unsafe);
}

TEST_F(CredentialTest, DirectoryAndPathChecks) {
  const std::string not_private =
      "device credential directory must be private and owned by the Core";
  EXPECT_EQ(ErrorOf("device-credential.json"), "device credential path must be absolute");
  EXPECT_EQ(ErrorOf(""), "device credential path must be absolute");
  EXPECT_EQ(ErrorOf("/device-credential.json"), not_private);
  Write(path_, kGood);
  ::chmod(dir_.c_str(), 0750);
  EXPECT_EQ(ErrorOf(path_), not_private);
  ::chmod(dir_.c_str(), 0701);
  EXPECT_EQ(ErrorOf(path_), not_private);
  ::chmod(dir_.c_str(), 0700);
  const std::string link = root_ + "/link";
  fs::create_directory_symlink(dir_, link);
  EXPECT_EQ(ErrorOf(link + "/device-credential.json"), not_private);
  // A slash after the link's name would make the system look at its target.
  EXPECT_EQ(ErrorOf(link + "//device-credential.json"), not_private);
  EXPECT_EQ(ErrorOf(path_ + "/device-credential.json"), not_private);
  EXPECT_TRUE(CheckCredentialDirectory(path_));
}

TEST_F(CredentialTest, OtherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  Write(path_, kGood);
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ErrorOf(path_), "device credential file has unsafe permissions or size");
  ASSERT_EQ(::chown(path_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ErrorOf(path_), "device credential directory must be private and owned by the Core");
}

TEST_F(CredentialTest, MissingFileOrDirectoryIsNotExist) {
  for (const std::string& path : {path_, dir_ + "/missing/device-credential.json"}) {
    auto got = LoadDeviceCredential(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().SysCode(), ENOENT) << got.error().Text();
  }
  EXPECT_EQ(CheckCredentialDirectory(dir_ + "/missing/x").error().SysCode(), ENOENT);
  EXPECT_TRUE(CheckCredentialDirectory(path_));
}

}  // namespace
}  // namespace tovik::core
