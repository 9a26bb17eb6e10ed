#include "cmd/tovik-core/preference/protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/test_files.h"

namespace tovik::core {
namespace {

namespace testfs = base::testfs;

class Preference : public ::testing::Test {
 protected:
  Options Managed() const {
    return Options{.manage_system = true, .system_state = dir_.Path() + "/managed-network.json"};
  }
  std::string Path() const { return ProtectionPath(Managed()); }

  testfs::TempDir dir_{"protection"};
};

TEST_F(Preference, ReadsOnlyAPrivateFileWithABooleanEnabled) {
  const struct {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::optional<bool> enabled;  // none: the error below
    std::string error;
  } cases[] = {
      {"no file", [](const std::string&) {}, false, ""},
      {"enabled", [](const std::string& p) { testfs::WriteFile(p, "{\"enabled\":true}\n"); }, true,
       ""},
      {"any key case and white space",
       [](const std::string& p) { testfs::WriteFile(p, " {\"ENABLED\":true,\"x\":1} "); }, true,
       ""},
      {"disabled", [](const std::string& p) { testfs::WriteFile(p, R"({"enabled":false})"); },
       false, ""},
      {"null", [](const std::string& p) { testfs::WriteFile(p, R"({"enabled":null})"); },
       std::nullopt, "invalid protection preference"},
      {"absent", [](const std::string& p) { testfs::WriteFile(p, "{}"); }, std::nullopt,
       "invalid protection preference"},
      {"a text", [](const std::string& p) { testfs::WriteFile(p, R"({"enabled":"yes"})"); },
       std::nullopt, "json: cannot unmarshal string into field enabled of type bool"},
      {"readable by others",
       [](const std::string& p) { testfs::WriteFile(p, R"({"enabled":true})", 0644); },
       std::nullopt, "unsafe protection preference"},
      {"a second link",
       [](const std::string& p) {
         testfs::WriteFile(p, R"({"enabled":true})");
         ::link(p.c_str(), (p + ".other").c_str());
       },
       std::nullopt, "unsafe protection preference"},
      {"a symbolic link",
       [](const std::string& p) {
         testfs::WriteFile(p + ".real", R"({"enabled":true})");
         ::symlink((p + ".real").c_str(), p.c_str());
       },
       std::nullopt, "unsafe protection preference"},
      {"129 bytes",
       [](const std::string& p) {
         testfs::WriteFile(p, R"({"enabled":true})" + std::string(129 - 16, ' '));
       },
       std::nullopt, "unsafe protection preference"},
  };
  for (const auto& c : cases) {
    testfs::TempDir dir("protection-case");
    const std::string path = dir.Path() + "/state.json.protection.json";
    c.make(path);
    const std::string before = testfs::ReadFile(path);
    auto read = ReadProtectionPreference(path);
    if (c.enabled) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().Text();
      EXPECT_EQ(*read, *c.enabled) << c.name;
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().Text(), c.error) << c.name;
    // A file that does not read cleanly is never overwritten.
    EXPECT_FALSE(WriteProtectionPreference(path, false)) << c.name;
    EXPECT_EQ(testfs::ReadFile(path), before) << c.name;
  }
}

TEST_F(Preference, IsWrittenCompactlyWithMode0600AndNoTemporaryLeft) {
  const std::string path = dir_.Path() + "/new/dir/state.json.protection.json";
  ASSERT_TRUE(WriteProtectionPreference(path, true));
  EXPECT_EQ(testfs::ReadFile(path), "{\"enabled\":true}\n");
  ASSERT_TRUE(WriteProtectionPreference(path, false));
  EXPECT_EQ(testfs::ReadFile(path), "{\"enabled\":false}\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.Path() + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path() + "/new/dir"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(Preference, HasNoFileWithoutSystemManagement) {
  Options unmanaged = Managed();
  unmanaged.manage_system = false;
  EXPECT_EQ(ProtectionPath(unmanaged), "");
  EXPECT_TRUE(WriteProtectionPreference(ProtectionPath(unmanaged), true));
  testfs::WriteFile(unmanaged.system_state, "{}");
  auto startup = StartupProtection(unmanaged);
  ASSERT_TRUE(startup);
  EXPECT_FALSE(*startup);
  EXPECT_EQ(Path(), Managed().system_state + ".protection.json");
}

TEST_F(Preference, AJournalOutranksThePreferenceAtStartUp) {
  testfs::WriteFile(Path(), R"({"enabled":false})", 0644);  // unsafe, and false anyway
  auto startup = StartupProtection(Managed());
  EXPECT_FALSE(startup);
  testfs::WriteFile(Managed().system_state, "{}");
  startup = StartupProtection(Managed());
  ASSERT_TRUE(startup);
  EXPECT_TRUE(*startup);
}

TEST_F(Preference, StartUpFollowsThePreferenceWithoutAJournal) {
  ASSERT_TRUE(WriteProtectionPreference(Path(), true));
  auto startup = StartupProtection(Managed());
  ASSERT_TRUE(startup);
  EXPECT_TRUE(*startup);
}

TEST(CancellationOnly, HoldsForCancellationsAloneThroughWrapsAndJoins) {
  const base::Error canceled = base::kErrCanceled;
  const base::Error closing("managed network: close failed");
  const struct {
    std::string name;
    base::Error err;
    bool only;
  } cases[] = {
      {"itself", canceled, true},
      {"wrapped", canceled.Wrap("run"), true},
      {"two joined", base::Error::Join({canceled, canceled.Wrap("dns")}), true},
      {"joined with a failure", base::Error::Join({canceled, closing}), false},
      {"an empty join", base::Error::Join({}), false},
      {"a deadline", base::kErrDeadlineExceeded, false},
      {"a same-text error", base::Error("context canceled"), false},
      {"a failure", closing, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CancellationOnly(c.err), c.only) << c.name;
}

}  // namespace
}  // namespace tovik::core
