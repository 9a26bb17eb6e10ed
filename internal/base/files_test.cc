#include "internal/base/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

namespace tovik::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tovik-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string make_file(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::string p = path(name);
    std::ofstream(p, std::ios::binary) << content;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  static std::string content(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

TEST_F(FilesTest, OpenNeverFollowsALink) {
  std::string target = make_file("target", "x");
  fs::create_symlink(target, path("link"));
  EXPECT_TRUE(open_nofollow(target, O_RDONLY));

  auto through_link = open_nofollow(path("link"), O_RDONLY);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().sys_code(), ELOOP);
  EXPECT_EQ(through_link.error().text(),
            "open " + path("link") + ": too many levels of symbolic links");

  auto missing = open_nofollow(path("missing"), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + path("missing") + ": no such file or directory");
}

TEST_F(FilesTest, OpenedDescriptorsCloseOnExec) {
  auto fd = open_nofollow(make_file("f", ""), O_RDONLY);
  ASSERT_TRUE(fd);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FilesTest, UniqueFdClosesOnceAndMoves) {
  int raw = ::open(make_file("f", "").c_str(), O_RDONLY | O_CLOEXEC);
  {
    UniqueFd first(raw);
    UniqueFd second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  UniqueFd kept(::open(path("f").c_str(), O_RDONLY | O_CLOEXEC));
  int released = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_NE(::fcntl(released, F_GETFD), -1);
  ::close(released);
}

TEST_F(FilesTest, PrivatePathChecks) {
  std::string file = make_file("file", "12345");
  std::string loose = make_file("loose", "", 0640);
  std::string setuid = make_file("setuid", "", 04600);
  std::string linked = make_file("linked", "");
  ASSERT_EQ(::link(linked.c_str(), path("second-name").c_str()), 0);
  fs::create_directory(path("dir755"));
  fs::permissions(path("dir755"), fs::perms(0755));
  fs::create_directory(path("dir775"));
  fs::permissions(path("dir775"), fs::perms(0775));
  fs::create_symlink(file, path("file-link"));
  fs::create_symlink(path("dir755"), path("dir-link"));

  const PrivateFileRule file077{};
  const PrivateFileRule dir022{.kind = FileKind::directory, .forbidden_mode = 022};
  const PrivateFileRule dir077{.kind = FileKind::directory, .forbidden_mode = 077};
  struct Case {
    std::string path;
    PrivateFileRule rule;
    std::optional<PrivateFileFault> fault;
  };
  const Case cases[] = {
      {file, file077, std::nullopt},
      {loose, file077, PrivateFileFault::mode},
      {setuid, file077, std::nullopt},
      {path("file-link"), file077, PrivateFileFault::kind},
      {path("dir-link"), dir022, PrivateFileFault::kind},
      {path("dir755"), file077, PrivateFileFault::kind},
      {file, dir022, PrivateFileFault::kind},
      {path("dir755"), dir022, std::nullopt},
      {path("dir755"), dir077, PrivateFileFault::mode},
      {path("dir775"), dir022, PrivateFileFault::mode},
      {file, {.owner = ::geteuid()}, std::nullopt},
      {file, {.owner = ::geteuid() + 1}, PrivateFileFault::owner},
      {file, {.link_count = 1}, std::nullopt},
      {linked, {.link_count = 1}, PrivateFileFault::link_count},
      {file, {.max_size = 5}, std::nullopt},
      {file, {.max_size = 4}, PrivateFileFault::size},
      // The first failed test is the one reported.
      {loose, {.owner = ::geteuid() + 1, .max_size = 0}, PrivateFileFault::mode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto report = check_private_path(c.path, c.rule);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->fault, c.fault);
    EXPECT_EQ(report->ok(), !c.fault);
  }
}

TEST_F(FilesTest, PrivatePathErrorIsTheSystemError) {
  auto report = check_private_path(path("missing"), {});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().sys_code(), ENOENT);
  EXPECT_EQ(report.error().text(), "lstat " + path("missing") + ": no such file or directory");
}

TEST_F(FilesTest, PrivateFileOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::string file = make_file("file", "");
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto report = check_private_path(file, {.owner = 0});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->fault, PrivateFileFault::owner);
}

TEST_F(FilesTest, PrivateDescriptorChecks) {
  std::string file = make_file("file", "abc");
  auto fd = open_nofollow(file, O_RDONLY);
  ASSERT_TRUE(fd);
  auto report = check_private_fd(fd->get(), {.link_count = 1, .max_size = 3});
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok());
  EXPECT_EQ(report->status.st_size, 3);

  // The identity seen through the descriptor is the path's, so a caller can compare them.
  auto by_path = check_private_path(file, {});
  ASSERT_TRUE(by_path);
  EXPECT_EQ(report->status.st_ino, by_path->status.st_ino);

  ASSERT_EQ(::link(file.c_str(), path("other").c_str()), 0);
  EXPECT_EQ(check_private_fd(fd->get(), {.link_count = 1})->fault, PrivateFileFault::link_count);
  EXPECT_EQ(check_private_fd(fd->get(), {.kind = FileKind::directory})->fault,
            PrivateFileFault::kind);

  auto closed = check_private_fd(-1, {}, "ledger");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "fstat ledger: bad file descriptor");
}

TEST_F(FilesTest, ReadBoundedStopsOneBytePastTheCap) {
  struct Case {
    std::size_t size, cap;
    bool fits;
  };
  for (const Case& c :
       {Case{0, 0, true}, Case{1, 0, false}, Case{128, 128, true}, Case{129, 128, false},
        Case{200000, 200000, true}, Case{200001, 200000, false},
        Case{70000, std::numeric_limits<std::size_t>::max(), true}}) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, cap " << c.cap);
    std::string data(c.size, 'x');
    auto fd = open_nofollow(make_file("f", data), O_RDONLY);
    ASSERT_TRUE(fd);
    auto read = read_bounded(fd->get(), c.cap);
    if (c.fits) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, data);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().is(ErrTooLarge));
      EXPECT_LE(::lseek(fd->get(), 0, SEEK_CUR), static_cast<off_t>(c.cap + 1));
    }
  }
}

TEST_F(FilesTest, ReadBoundedReportsReadErrors) {
  auto dir = open_nofollow(dir_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  auto read = read_bounded(dir->get(), 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().sys_code(), EISDIR);
}

TEST_F(FilesTest, ReplaceWritesTheWholeFileWithItsMode) {
  std::string target = make_file("choice", "old", 0644);
  mode_t old_umask = ::umask(0077);
  Status replaced = replace_file_atomically(
      target, "new content", {.temp_prefix = ".choice-", .mode = 0640, .sync_directory = true});
  ::umask(old_umask);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(content(target), "new content");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names(), std::vector<std::string>{"choice"});

  ASSERT_TRUE(replace_file_atomically(path("fresh"), "", {.temp_prefix = ".x-"}));
  ASSERT_EQ(::stat(path("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(FilesTest, ReplaceReplacesALinkNotItsTarget) {
  std::string target = make_file("elsewhere", "keep");
  fs::create_symlink(target, path("state"));
  ASSERT_TRUE(replace_file_atomically(path("state"), "new", {.temp_prefix = ".state-"}));
  EXPECT_EQ(content(target), "keep");
  EXPECT_FALSE(fs::is_symlink(path("state")));
  EXPECT_EQ(content(path("state")), "new");
}

TEST_F(FilesTest, ReplaceFailuresLeaveNoTemporaryFile) {
  // Renaming over a non-empty directory fails after the temporary file is complete.
  fs::create_directories(path("target/inside"));
  Status over_dir =
      replace_file_atomically(path("target"), "x", {.temp_prefix = ".selected-route-"});
  ASSERT_FALSE(over_dir);
  EXPECT_TRUE(over_dir.error().text().starts_with("rename " + path(".selected-route-")))
      << over_dir.error().text();
  EXPECT_TRUE(over_dir.error().text().ends_with(fmt::format(" {}: is a directory", path("target"))))
      << over_dir.error().text();
  EXPECT_TRUE(over_dir.error().sys_code());
  EXPECT_EQ(names(), std::vector<std::string>{"target"});

  // A write that the file size limit refuses.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status too_big = replace_file_atomically(path("big"), "0123456789", {.temp_prefix = ".big-"});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().text().starts_with("write temp " + path(".big-")))
      << too_big.error().text();
  EXPECT_EQ(too_big.error().sys_code(), EFBIG);
  EXPECT_EQ(names(), std::vector<std::string>{"target"});

  // No directory to make the temporary file in.
  Status no_dir = replace_file_atomically(path("missing/file"), "x", {.temp_prefix = ".p-"});
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().text().starts_with("create temp " + path("missing/.p-")))
      << no_dir.error().text();
  EXPECT_EQ(no_dir.error().sys_code(), ENOENT);
}

TEST_F(FilesTest, ReplaceInAReadOnlyDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  std::string target = make_file("file", "old");
  fs::permissions(dir_, fs::perms(0500));
  Status replaced = replace_file_atomically(target, "new");
  fs::permissions(dir_, fs::perms(0700));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().sys_code(), EACCES);
  EXPECT_EQ(content(target), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"file"});
}

TEST_F(FilesTest, FsyncDirectory) {
  EXPECT_TRUE(fsync_directory(dir_));
  Status missing = fsync_directory(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_code(), ENOENT);
  Status not_dir = fsync_directory(make_file("file", ""));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().sys_code(), ENOTDIR);
}

TEST_F(FilesTest, ExclusiveLockIsHeldPerOpenFile) {
  std::string lock_path = make_file("state.lock", "");
  auto first = open_nofollow(lock_path, O_RDWR);
  auto second = open_nofollow(lock_path, O_RDWR);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(flock_exclusive_nonblocking(first->get()), LockOutcome::acquired);
  EXPECT_EQ(flock_exclusive_nonblocking(first->get()), LockOutcome::acquired);
  EXPECT_EQ(flock_exclusive_nonblocking(second->get()), LockOutcome::held_elsewhere);
  first->reset();
  EXPECT_EQ(flock_exclusive_nonblocking(second->get()), LockOutcome::acquired);

  auto bad = flock_exclusive_nonblocking(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "flock: bad file descriptor");
}

}  // namespace
}  // namespace tovik::base
