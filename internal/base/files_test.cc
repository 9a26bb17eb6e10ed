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

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string MakeFile(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::string p = Path(name);
    std::ofstream(p, std::ios::binary) << content;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  static std::string Content(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

TEST_F(FilesTest, OpenNeverFollowsALink) {
  std::string target = MakeFile("target", "x");
  fs::create_symlink(target, Path("link"));
  EXPECT_TRUE(OpenNofollow(target, O_RDONLY));

  auto through_link = OpenNofollow(Path("link"), O_RDONLY);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().SysCode(), ELOOP);
  EXPECT_EQ(through_link.error().Text(),
            "open " + Path("link") + ": too many levels of symbolic links");

  auto missing = OpenNofollow(Path("missing"), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + Path("missing") + ": no such file or directory");
}

TEST_F(FilesTest, OpenedDescriptorsCloseOnExec) {
  auto fd = OpenNofollow(MakeFile("f", ""), O_RDONLY);
  ASSERT_TRUE(fd);
  EXPECT_NE(::fcntl(fd->Get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FilesTest, UniqueFdClosesOnceAndMoves) {
  int raw = ::open(MakeFile("f", "").c_str(), O_RDONLY | O_CLOEXEC);
  {
    UniqueFd first(raw);
    UniqueFd second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.Get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  UniqueFd kept(::open(Path("f").c_str(), O_RDONLY | O_CLOEXEC));
  int released = kept.Release();
  EXPECT_FALSE(kept);
  EXPECT_NE(::fcntl(released, F_GETFD), -1);
  ::close(released);
}

TEST_F(FilesTest, PrivatePathChecks) {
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

TEST_F(FilesTest, PrivatePathErrorIsTheSystemError) {
  auto report = CheckPrivatePath(Path("missing"), {});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().SysCode(), ENOENT);
  EXPECT_EQ(report.error().Text(), "lstat " + Path("missing") + ": no such file or directory");
}

TEST_F(FilesTest, PrivateFileOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::string file = MakeFile("file", "");
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto report = CheckPrivatePath(file, {.owner = 0});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->fault, PrivateFileFault::kOwner);
}

TEST_F(FilesTest, PrivateDescriptorChecks) {
  std::string file = MakeFile("file", "abc");
  auto fd = OpenNofollow(file, O_RDONLY);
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
    auto fd = OpenNofollow(MakeFile("f", data), O_RDONLY);
    ASSERT_TRUE(fd);
    auto read = ReadBounded(fd->Get(), c.cap);
    if (c.fits) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, data);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().Is(kErrTooLarge));
      EXPECT_LE(::lseek(fd->Get(), 0, SEEK_CUR), static_cast<off_t>(c.cap + 1));
    }
  }
}

TEST_F(FilesTest, ReadBoundedReportsReadErrors) {
  auto dir = OpenNofollow(dir_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  auto read = ReadBounded(dir->Get(), 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().SysCode(), EISDIR);
}

TEST_F(FilesTest, ReadFileFollowsLinksAndNamesThePathInItsErrors) {
  std::string file = MakeFile("data", "abc");
  ASSERT_EQ(::symlink(file.c_str(), Path("link").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("link")).value_or(""), "abc");
  EXPECT_EQ(ReadFile(file, 3).value_or(""), "abc");

  struct Case {
    std::string path;
    std::size_t cap;
    std::string want;
  };
  const Case cases[] = {
      {Path("missing"), kMaxReadFile, "open " + Path("missing") + ": no such file or directory"},
      {dir_, kMaxReadFile, "read " + dir_ + ": is a directory"},
      {file, 2, "read " + file + ": file too large"},
  };
  for (const Case& c : cases) {
    auto read = ReadFile(c.path, c.cap);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().Text(), c.want);
  }
}

TEST_F(FilesTest, ReplaceWritesTheWholeFileWithItsMode) {
  std::string target = MakeFile("choice", "old", 0644);
  mode_t old_umask = ::umask(0077);
  Status replaced = ReplaceFileAtomically(
      target, "new content", {.temp_prefix = ".choice-", .mode = 0640, .sync_directory = true});
  ::umask(old_umask);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_EQ(Content(target), "new content");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Names(), std::vector<std::string>{"choice"});

  ASSERT_TRUE(ReplaceFileAtomically(Path("fresh"), "", {.temp_prefix = ".x-"}));
  ASSERT_EQ(::stat(Path("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(FilesTest, ReplaceReplacesALinkNotItsTarget) {
  std::string target = MakeFile("elsewhere", "keep");
  fs::create_symlink(target, Path("state"));
  ASSERT_TRUE(ReplaceFileAtomically(Path("state"), "new", {.temp_prefix = ".state-"}));
  EXPECT_EQ(Content(target), "keep");
  EXPECT_FALSE(fs::is_symlink(Path("state")));
  EXPECT_EQ(Content(Path("state")), "new");
}

TEST_F(FilesTest, ReplaceFailuresLeaveNoTemporaryFile) {
  // Renaming over a non-empty directory fails after the temporary file is complete.
  fs::create_directories(Path("target/inside"));
  Status over_dir = ReplaceFileAtomically(Path("target"), "x", {.temp_prefix = ".selected-route-"});
  ASSERT_FALSE(over_dir);
  EXPECT_TRUE(over_dir.error().Text().starts_with("rename " + Path(".selected-route-")))
      << over_dir.error().Text();
  EXPECT_TRUE(over_dir.error().Text().ends_with(fmt::format(" {}: is a directory", Path("target"))))
      << over_dir.error().Text();
  EXPECT_TRUE(over_dir.error().SysCode());
  EXPECT_EQ(Names(), std::vector<std::string>{"target"});

  // A write that the file size limit refuses.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status too_big = ReplaceFileAtomically(Path("big"), "0123456789", {.temp_prefix = ".big-"});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().Text().starts_with("write temp " + Path(".big-")))
      << too_big.error().Text();
  EXPECT_EQ(too_big.error().SysCode(), EFBIG);
  EXPECT_EQ(Names(), std::vector<std::string>{"target"});

  // No directory to make the temporary file in.
  Status no_dir = ReplaceFileAtomically(Path("missing/file"), "x", {.temp_prefix = ".p-"});
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().Text().starts_with("create temp " + Path("missing/.p-")))
      << no_dir.error().Text();
  EXPECT_EQ(no_dir.error().SysCode(), ENOENT);
}

TEST_F(FilesTest, ReplaceInAReadOnlyDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  std::string target = MakeFile("file", "old");
  fs::permissions(dir_, fs::perms(0500));
  Status replaced = ReplaceFileAtomically(target, "new");
  fs::permissions(dir_, fs::perms(0700));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().SysCode(), EACCES);
  EXPECT_EQ(Content(target), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"file"});
}

TEST_F(FilesTest, FsyncDirectory) {
  EXPECT_TRUE(FsyncDirectory(dir_));
  Status missing = FsyncDirectory(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SysCode(), ENOENT);
  Status not_dir = FsyncDirectory(MakeFile("file", ""));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().SysCode(), ENOTDIR);
}

TEST_F(FilesTest, ExclusiveLockIsHeldPerOpenFile) {
  std::string lock_path = MakeFile("state.lock", "");
  auto first = OpenNofollow(lock_path, O_RDWR);
  auto second = OpenNofollow(lock_path, O_RDWR);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(FlockExclusiveNonblocking(first->Get()), LockOutcome::kAcquired);
  EXPECT_EQ(FlockExclusiveNonblocking(first->Get()), LockOutcome::kAcquired);
  EXPECT_EQ(FlockExclusiveNonblocking(second->Get()), LockOutcome::kHeldElsewhere);
  first->Reset();
  EXPECT_EQ(FlockExclusiveNonblocking(second->Get()), LockOutcome::kAcquired);

  auto bad = FlockExclusiveNonblocking(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "flock: bad file descriptor");
}

}  // namespace
}  // namespace tovik::base
