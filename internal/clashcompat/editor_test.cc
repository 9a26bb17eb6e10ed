/*
 * Runs the editor against real files in a temporary directory, made new for each test. The fixture
 * writes a settings file, Quiet gives an editor whose process check passes, and Snapshot records
 * names, bytes and modes so that a test can show that a refusal changed nothing. The tests go
 * through a whole apply and restore, then repeated applies, edits made in between, coverage
 * counts, a table of refusals, and a change that arrives during an Apply. They need an
 * unprivileged user, except the last one, which needs root.
 */
#include "internal/clashcompat/editor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "internal/base/test_files.h"
#include "internal/clashcompat/backup.h"
#include "internal/clashcompat/clashcompat.h"
#include "internal/clashcompat/config.h"

namespace tovik::clashcompat {
namespace {

namespace fs = std::filesystem;

// In the application's own style.
constexpr std::string_view kSettings =
    "app_log_level: info\n"
    "language: zh\n"
    "theme_mode: system\n"
    "system_proxy_bypass: localhost,127.0.0.1\n"
    "use_default_bypass: true\n"
    "proxy_auto_config: false\n"
    "enable_tun_mode: false\n"
    "verge_mixed_port: 7897\n";

// What Domains gives for the suffix a.example and the domain b.example: sorted, with the wildcard
// as a name of its own.
const std::vector<std::string> kDomains{"*.a.example", "a.example", "b.example"};

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so as root a test reports this
    // and not a string of kErrRoot refusals.
    ASSERT_NE(::geteuid(), 0u) << "the editor's tests run as an unprivileged user";
    base::testfs::WriteFile(path_, kSettings, 0644);
  }

  Editor Quiet() const {
    return {.path = path_, .quiescent = [] { return base::Status(); }};
  }

  // Every file in the directory with its bytes and mode, but the editors' lock, which is made when
  // missing and never removed.
  std::map<std::string, std::pair<std::string, int>> Snapshot() const {
    std::map<std::string, std::pair<std::string, int>> files;
    // One refusal case deletes the directory; an empty map then stands for it on both sides of the
    // comparison.
    if (!fs::exists(dir_)) return files;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().ends_with(kLockSuffix)) continue;
      // lstat gives the mode of a symbolic link itself, not that of its target.
      struct stat st{};
      ::lstat(entry.path().c_str(), &st);
      files[entry.path().filename()] = {base::testfs::ReadFile(entry.path()),
                                        static_cast<int>(st.st_mode & 07777)};
    }
    return files;
  }

  std::string Settings() const { return base::testfs::ReadFile(path_); }
  std::string BackupPath() const { return path_ + std::string(kBackupSuffix); }

  base::testfs::TempDir tmp_{"clash-editor"};
  const std::string dir_ = tmp_.Path() + "/io.github.clash-verge-rev.clash-verge-rev";
  // Members are initialised in the order of declaration: tmp_, dir_, then path_, whose initialiser
  // also creates the directory that SetUp writes into. Another order would use a path before it is
  // set.
  const std::string path_ = [this] {
    fs::create_directory(dir_);
    return dir_ + "/verge.yaml";
  }();
};

Result Want(std::string_view state, int domains, int added, bool backup, bool restart) {
  return {std::string(state), domains, added, backup, restart};
}

TEST_F(EditorTest, ApplyInspectRestore) {
  const Editor editor = Quiet();
  EXPECT_EQ(editor.Inspect(), Want(kStateUnmanaged, 0, 0, false, false));

  auto applied = editor.Apply(kDomains);
  ASSERT_TRUE(applied) << applied.error().Text();
  // None of the three names is in the default list, so all three count as added.
  EXPECT_EQ(*applied, Want(kStateWritten, 3, 3, true, true));
  EXPECT_EQ(applied->Json(),
            "{\"state\":\"written\",\"domain_count\":3,\"added_count\":3,"
            "\"backup_available\":true,\"restart_required\":true}");
  std::string want(kSettings);
  // The user's entries were in the default list already; the defaults are written out.
  want.replace(want.find("localhost,127.0.0.1"), 19,
               "\"127.0.0.1,192.168.0.0/16,10.0.0.0/8,172.16.0.0/12,localhost,*.local,"
               "*.crashlytics.com,\\u003clocal\\u003e,*.a.example,a.example,b.example\"");
  // The switch goes off because the default entries now stand in the custom list. 24, like 19
  // above, is the length of the text replaced.
  want.replace(want.find("use_default_bypass: true"), 24, "use_default_bypass: false");
  EXPECT_EQ(Settings(), want);
  // The settings file keeps its 0644, while the backup, which holds a copy of it, gets 0600.
  EXPECT_EQ(Snapshot().at("verge.yaml").second, 0644);
  EXPECT_EQ(Snapshot().at("verge.yaml.tovik-bypass-backup.json").second, 0600);
  EXPECT_EQ(fs::status(path_ + std::string(kLockSuffix)).permissions(), fs::perms(0600));
  EXPECT_EQ(editor.Inspect(), Want(kStateSaved, 3, 3, true, false));
  EXPECT_EQ(editor.NeedsSync(kDomains), false);
  EXPECT_EQ(editor.NeedsSync({"a.example"}), true);

  // Again: nothing to write, and the backup keeps the user's own file.
  EXPECT_EQ(editor.Apply(kDomains), Want(kStateUnchanged, 3, 3, true, true));
  auto backup = Backup::Decode(base::testfs::ReadFile(BackupPath()));
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->original, kSettings);
  // This Apply started from the file the first one wrote, so both fields hold the same bytes.
  EXPECT_EQ(backup->previous, backup->installed);
  EXPECT_EQ(backup->installed, want);

  EXPECT_EQ(editor.Restore(), Want(kStateRestored, 0, 0, false, true));
  EXPECT_EQ(Settings(), kSettings);
  EXPECT_FALSE(fs::exists(BackupPath()));
  EXPECT_EQ(editor.NeedsSync(kDomains), false);
}

TEST_F(EditorTest, EveryApplyStartsFromTheUsersOwnList) {
  const Editor editor = Quiet();
  ASSERT_TRUE(editor.Apply(kDomains));
  auto again = editor.Apply({"c.example"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Want(kStateWritten, 1, 1, true, true));
  auto doc = Document::Parse(Settings());
  ASSERT_TRUE(doc);
  // c.example directly after <local>, the last default entry, shows that the three names of the
  // first Apply are gone.
  EXPECT_TRUE(doc->Get(kKeyBypass).value.ends_with(",<local>,c.example"));
  // The first Apply's file is still recognised through `previous`.
  auto backup = Backup::Decode(base::testfs::ReadFile(BackupPath()));
  EXPECT_EQ(backup->domains, std::vector<std::string>{"c.example"});
  EXPECT_EQ(backup->original, kSettings);
}

TEST_F(EditorTest, OtherSettingsEditedAfterApplyStayOnRestore) {
  base::testfs::WriteFile(path_, "theme_mode: dark\n", 0600);
  const Editor editor = Quiet();
  ASSERT_TRUE(editor.Apply({"a.example"}));
  std::string edited = Settings();
  // The edit touches theme_mode alone, so Inspect still finds the editor's own bypass list.
  edited.replace(edited.find("dark"), 4, "light");
  base::testfs::WriteFile(path_, edited, 0600);
  EXPECT_EQ(editor.Inspect(), Want(kStateSaved, 1, 1, true, false));
  ASSERT_TRUE(editor.Restore());
  // The original had neither managed line: both lines the editor added are gone.
  EXPECT_EQ(Settings(), "theme_mode: light\n");
}

// The editor here has no `quiescent`, since CheckDomains only reads. The cases show that
// "A.example" matches in lower case, that a blank list covers nothing once the defaults are off,
// and that "localhost.example" is matched as a whole name.
TEST_F(EditorTest, CheckDomains) {
  const struct {
    std::string settings;
    Coverage want;
  } cases[] = {
      {"system_proxy_bypass: A.example, b.example\nuse_default_bypass: false\n",
       {.covered = 2, .total = 3, .custom_active = true}},
      {"system_proxy_bypass: ' '\nuse_default_bypass: false\nproxy_auto_config: true\n",
       {.covered = 0, .total = 3, .pac = true}},
      {"system_proxy_bypass: a.example\n", {.covered = 1, .total = 3, .custom_active = true}},
      {"system_proxy_bypass: localhost.example\nuse_default_bypass: false\n",
       {.covered = 1, .total = 3, .custom_active = true}},
  };
  for (const auto& c : cases) {
    base::testfs::WriteFile(path_, c.settings, 0600);
    auto coverage =
        Editor{.path = path_}.CheckDomains({"a.example", "b.example", "localhost.example"});
    ASSERT_TRUE(coverage) << coverage.error().Text();
    EXPECT_EQ(*coverage, c.want) << c.settings;
  }
}

// Each case prepares the files, runs one operation and must fail with its error, leaving every file
// in the directory as it was.
TEST_F(EditorTest, RefusalsLeaveEveryFileAsItWas) {
  using Op = std::function<base::Result<Result>(const Editor&)>;
  const Op apply = [](const Editor& e) { return e.Apply(kDomains); };
  const Op restore = [](const Editor& e) { return e.Restore(); };
  const Op inspect = [](const Editor& e) { return e.Inspect(); };
  // Gives back a setup step that owns a copy of the bytes, as it runs later, inside the loop.
  auto write = [this](std::string_view bytes, mode_t mode = 0600) {
    return
        [this, bytes = std::string(bytes), mode] { base::testfs::WriteFile(path_, bytes, mode); };
  };
  // Prepares the backup with an editor whose check passes, so that the case's own check decides
  // just the operation under test.
  auto applied = [this] { ASSERT_TRUE(Quiet().Apply(kDomains)); };
  auto user_edits_bypass = [this, applied] {
    applied();
    std::string edited = Settings();
    // Takes ",b.example", 10 characters, out of the installed list; the file then matches neither
    // state in the backup.
    edited.replace(edited.find(",b.example"), 10, "");
    base::testfs::WriteFile(path_, edited, 0644);
  };
  int fd_held = -1;
  const struct {
    std::string_view name;
    std::function<void()> setup;
    Op op;
    base::Error want;
    // A passing check by default; a case gives its own to play a running application, or nullptr
    // for no check at all.
    std::function<base::Status()> quiescent = [] { return base::Status(); };
  } cases[] = {
      {"no directory", [this] { fs::remove_all(dir_); }, apply, kErrMissing},
      {"no settings file", [this] { fs::remove(path_); }, apply, kErrMissing},
      {"no settings file to inspect", [this] { fs::remove(path_); }, inspect, kErrMissing},
      {"settings as a symbolic link",
       [this] {
         // The link leads to intact settings in the same directory, so the refusal is due to the
         // link and not to the contents.
         fs::rename(path_, dir_ + "/real.yaml");
         fs::create_symlink(dir_ + "/real.yaml", path_);
       },
       apply, kErrUnsafe},
      {"settings with a second link",
       [this] { fs::create_hard_link(path_, dir_ + "/second.yaml"); }, apply, kErrUnsafe},
      {"settings with mode 0664", write(kSettings, 0664), apply, kErrUnsafe},
      {"directory writable by its group", [this] { ::chmod(dir_.c_str(), 0770); }, apply,
       kErrUnsafe},
      {"backup readable by its group",
       [this, applied] {
         applied();
         ::chmod(BackupPath().c_str(), 0640);
       },
       inspect, kErrUnsafe},
      {"PAC mode", write("proxy_auto_config: true\n"), apply, kErrPAC},
      {"a wrapped list", write("system_proxy_bypass: a.example,\n  b.example\n"), apply,
       kErrUnsafe},
      {"yes as a boolean", write("use_default_bypass: yes\n"), apply, kErrUnsafe},
      {"Clash still running", [] {}, apply, kErrRunning,
       [] { return base::Status(std::unexpected(kErrRunning)); }},
      {"Clash still running at restore", applied, restore, kErrRunning,
       [] { return base::Status(std::unexpected(kErrRunning)); }},
      {"no way to tell whether Clash runs", [] {}, apply, kErrProcess, nullptr},
      {"another editor holds the lock",
       [&] {
         // flock belongs to the open file description, so a second open in the same process
         // conflicts as another process would.
         fd_held = ::open((path_ + std::string(kLockSuffix)).c_str(), O_RDWR | O_CREAT, 0600);
         ::flock(fd_held, LOCK_EX);
       },
       apply, kErrChanged},
      {"a lock file others may read",
       [this] { base::testfs::WriteFile(path_ + std::string(kLockSuffix), "", 0644); }, apply,
       kErrUnsafe},
      {"edited after apply", user_edits_bypass, apply, kErrChanged},
      {"edited after apply, restore", user_edits_bypass, restore, kErrChanged},
      {"restore without a backup", [] {}, restore, kErrNoBackup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case: leftovers of one, such as a backup or a lock file with mode 0644,
    // would decide the outcome of the next.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    ::chmod(dir_.c_str(), 0755);
    base::testfs::WriteFile(path_, kSettings, 0644);
    c.setup();
    // Taken after the setup, so its own changes belong to the state that must survive.
    const auto before = Snapshot();
    auto result = c.op(Editor{.path = path_, .quiescent = c.quiescent});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(c.want)) << result.error().Text();
    EXPECT_EQ(Snapshot(), before);
    // Closing the descriptor frees the lock; -1 keeps later rounds from closing it again.
    if (fd_held >= 0) ::close(std::exchange(fd_held, -1));
    ::chmod(dir_.c_str(), 0755);
  }
  // The last case left plain settings and no backup, and Inspect works without a process check.
  EXPECT_EQ(Editor{.path = path_}.Inspect()->state, kStateUnmanaged);
}

TEST_F(EditorTest, DomainsMustBeCanonical) {
  const Editor editor = Quiet();
  // In turn: upper case, a trailing dot, two wildcards, and nothing behind the wildcard. Apply
  // refuses them and does not put them into canonical form itself.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"A.example"}, {"a.example."}, {"*.*.a"}, {"*."}}) {
    auto result = editor.Apply(bad);
    ASSERT_FALSE(result) << bad[0];
    EXPECT_TRUE(result.error().Is(kErrUnsafe));
  }
  EXPECT_TRUE(editor.Apply({}).error().Is(kErrEmpty));
  EXPECT_EQ(Settings(), kSettings);
}

TEST_F(EditorTest, PathMustBeAbsoluteAndClean) {
  // One path per rule: relative, ".", an empty element, "..", a trailing slash.
  for (std::string path : {std::string("verge.yaml"), dir_ + "/./verge.yaml", dir_ + "//verge.yaml",
                           dir_ + "/../x/verge.yaml", path_ + "/"}) {
    auto result = Editor{.path = path}.Inspect();
    ASSERT_FALSE(result) << path;
    EXPECT_TRUE(result.error().Is(kErrUnsafe)) << path;
  }
}

// Clash writing its file between the editor's first look and its write: the settings file keeps
// Clash's bytes, and the backup still matches them through `previous`.
TEST_F(EditorTest, ChangeBeforeTheWriteIsRefused) {
  int asked = 0;
  const std::string clash_bytes = std::string(kSettings) + "window_is_maximized: true\n";
  const Editor editor{.path = path_, .quiescent = [&] {
                        // Apply asks once before it reads the backup and once after writing it.
                        // Writing on the second call, ahead of the comparison in the same check,
                        // puts the change right before the settings would be written.
                        if (++asked == 2) base::testfs::WriteFile(path_, clash_bytes, 0644);
                        return base::Status();
                      }};
  auto result = editor.Apply(kDomains);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kErrChanged));
  EXPECT_EQ(Settings(), clash_bytes);
  // The backup saved by the refused Apply must not block the next one.
  auto retry = Quiet().Apply(kDomains);
  ASSERT_TRUE(retry) << retry.error().Text();
  EXPECT_EQ(retry->state, kStateWritten);
}

// Kept root by desktop_user_main.cc. The path does not exist: nothing is looked at before the
// refusal.
TEST(RootUser, EditsAreRefused) {
  // The other way round from the fixture: an ordinary user gets no such refusal, so the test is
  // skipped, not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const Editor editor{.path = "/nonexistent/verge.yaml",
                      .quiescent = [] { return base::Status(); }};
  EXPECT_TRUE(editor.Apply(kDomains).error().Is(kErrRoot));
  EXPECT_TRUE(editor.Restore().error().Is(kErrRoot));
  EXPECT_EQ(kErrRoot.Text(), "请以当前桌面用户操作，不要使用 sudo");
}

}  // namespace
}  // namespace tovik::clashcompat
