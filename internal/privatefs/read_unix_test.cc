/*
 * Drives ReadPrivateFile against real files in a temporary directory. The fixture writes each file
 * with a chosen mode, and the tests compare the returned bytes, the caller's refusal or the text
 * of the system error. Both ways in are covered: checking only the opened descriptor, and checking
 * the path before the open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/files.h"
#include "internal/base/test_files.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::privatefs {
namespace {

class ReadPrivateFileTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::string path = dir_ + "/" + name;
    base::testfs::WriteFile(path, content, mode);
    return path;
  }

  // Must stay declared before dir_: members are initialised in declaration order, and dir_ takes
  // its path from this one.
  base::testfs::TempDir tmp_{"privatefs-read"};
  const std::string dir_ = tmp_.Path();
};

// Whether the path is checked first or only the descriptor, every breach of the rule is the
// caller's refusal, and nothing at the path can hold the open.
TEST_F(ReadPrivateFileTest, BreachesAreTheRefusal) {
  const base::Error refusal("refused");
  const std::string good = File("good", "1234");
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The rule below sets max_size to 4 and keeps the default forbidden mode 077. So "1234" at 0600
  // passes, 0640 trips on the group's read bit, and "12345" is one byte too long.
  const struct {
    std::string path;
    bool refused;
  } cases[] = {
      {good, false},
      {File("shared", "1234", 0640), true},
      {File("large", "12345"), true},
      {link, true},
      {fifo, true},
      {dir_, true},
  };
  for (bool check_path_first : {false, true}) {
    const PrivateRead read{
        .rule = {.max_size = 4}, .refusal = refusal, .check_path_first = check_path_first};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (check_path_first ? ", path checked first" : ""));
      auto bytes = ReadPrivateFile(c.path, read);
      if (!c.refused) {
        EXPECT_EQ(bytes, "1234");
        continue;
      }
      ASSERT_FALSE(bytes);
      EXPECT_TRUE(bytes.error().Is(refusal)) << bytes.error().Text();
    }
  }
}

TEST_F(ReadPrivateFileTest, ReadCapWithoutASizeRule) {
  const std::string file = File("file", "12345");
  // A file of exactly read_cap bytes still fits. Without a max_size the cap is no part of the
  // rule, so one byte more gives kErrTooLarge and not the refusal.
  EXPECT_EQ(ReadPrivateFile(file, {.read_cap = 5}), "12345");
  auto large = ReadPrivateFile(file, {.read_cap = 4});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Text(), "too large");
  EXPECT_TRUE(large.error().Is(base::kErrTooLarge));
}

TEST_F(ReadPrivateFileTest, MissingFileIsTheSystemError) {
  const std::string missing = dir_ + "/missing";
  auto opened = ReadPrivateFile(missing, {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text(), "open " + missing + ": no such file or directory");
  auto checked = ReadPrivateFile(missing, {.check_path_first = true});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(), "lstat " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace tovik::privatefs
