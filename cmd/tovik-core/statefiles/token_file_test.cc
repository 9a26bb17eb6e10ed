#include "cmd/tovik-core/statefiles/token_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/test_files.h"

namespace tovik::core {
namespace {

class TokenFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    base::testfs::WriteFile(path, content, mode);
    return path;
  }

  base::testfs::TempDir tmp_{"tovik-token"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(TokenFile, FileWinsOverTheEnvironmentAndIsTrimmed) {
  const std::string path = Write("token", " \t secret-token\n\n");
  auto token = ClientToken(path, "from-environment", "");
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "secret-token");
  EXPECT_EQ(ClientToken("", "from-environment", ""), "from-environment");
}

TEST_F(TokenFile, EmptyTokenIsRefusedUnlessACredentialFileIsNamed) {
  const std::string blank = Write("blank", " \n\t ");
  struct Case {
    std::string file;
    std::optional<std::string> environment;
    std::string credential;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{
           {"", std::nullopt, "", true},
           {"", "", "", true},
           {blank, "from-environment", "", true},
           {blank, "from-environment", "/etc/credential", false},
           {"", std::nullopt, "/etc/credential", false},
       }) {
    auto token = ClientToken(c.file, c.environment, c.credential);
    if (c.refused) {
      ASSERT_FALSE(token) << c.file;
      EXPECT_EQ(token.error().Text(), "VELDRA_CLIENT_TOKEN is required");
    } else {
      EXPECT_EQ(token, "") << c.file;
    }
  }
}

TEST_F(TokenFile, UnsafeFilesAreRefused) {
  const std::string shared = Write("shared", "secret", 0640);
  const std::string target = Write("target", "secret");
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = Write("large", std::string(kMaxTokenFileBytes + 1, 'a'));
  const std::string missing = dir_ + "/missing";
  struct Case {
    std::string path, error;
  };
  for (const Case& c : std::vector<Case>{
           {shared, "read Client token: unsafe private state permissions"},
           {link, "read Client token: unsafe private state permissions"},
           {fifo, "read Client token: unsafe private state permissions"},
           {dir_, "read Client token: unsafe private state permissions"},
           {large, "read Client token: too large"},
           {missing, "read Client token: open " + missing + ": no such file or directory"},
       }) {
    auto token = ReadTokenFile(c.path);
    ASSERT_FALSE(token) << c.path;
    EXPECT_EQ(token.error().Text(), c.error);
  }
  EXPECT_EQ(ReadTokenFile(Write("exact", std::string(kMaxTokenFileBytes, 'a')))->size(),
            kMaxTokenFileBytes);
}

}  // namespace
}  // namespace tovik::core
