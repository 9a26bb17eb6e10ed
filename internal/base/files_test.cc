/*
 * Exercises the file helpers against real files, in a private directory that is made before a test
 * and removed after it. A test builds its input with the fixture, calls one helper, then compares
 * the result, the error text or errno, and what is left on disk. Where a test changes the umask,
 * the file size limit or a signal handler, it puts the old value back right after the call under
 * test, because these belong to the whole process and outlive the test.
 */
#include "internal/base/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

namespace tovik::base {
namespace {

namespace fs = std::filesystem;

// Gives a test its own empty directory, so that plain names such as "file" or "link" cannot
// collide between tests or parallel runs.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the trailing X characters in place, so it needs a writable buffer, and
    // the string holds the real directory name only after the call.
    std::string pattern = (fs::temp_directory_path() / "tovik-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Assigned only on success. TearDown() still runs after a failed SetUp(), and an empty dir_
    // then gives it nothing to delete.
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Owner rights come back first: a test that took write permission away and ended early would
    // otherwise leave a directory whose entries cannot be removed.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Creates or truncates the file; the temporary stream closes at the end of its statement. The
  // chmod() sets the exact mode, which a creation mode filtered by the umask would not. EXPECT is
  // used because ASSERT returns without a value and cannot compile in a function that returns a
  // string.
  std::string MakeFile(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::string p = Path(name);
    std::ofstream(p, std::ios::binary) << content;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  // Sorted because directory iteration has no fixed order. Dot files are listed too, so a leftover
  // temporary file such as ".x-..." shows up in a comparison.
  std::vector<std::string> Names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // Reads through a plain stream rather than the helpers under test. A file that cannot be opened
  // reads as an empty string.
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
  // ELOOP is how open() with O_NOFOLLOW reports a symbolic link as the last path element; the
  // target itself opened above, so the link is the cause.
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
  // The caller passed only O_RDONLY, so the close-on-exec flag has to come from the helper.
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
  // Both owners are gone here, so a closed descriptor makes fcntl() return -1. This check must
  // stay ahead of the next open(), which may be given the same number again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  UniqueFd kept(::open(Path("f").c_str(), O_RDONLY | O_CLOEXEC));
  // After Release() the descriptor is still open and belongs to the test, which closes it by hand.
  int released = kept.Release();
  EXPECT_FALSE(kept);
  EXPECT_NE(::fcntl(released, F_GETFD), -1);
  ::close(released);
}

// The sizes sit on both sides of a cap: 128 bytes fit a cap of 128, 129 do not. The last row uses
// the largest size_t, where cap + 1 would wrap to 0, and still expects all 70000 bytes.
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
      // The file offset tells how much was consumed. With a cap of 128 it may reach 129 at most:
      // one extra byte is enough to know that the file is too large.
      EXPECT_LE(::lseek(fd->Get(), 0, SEEK_CUR), static_cast<off_t>(c.cap + 1));
    }
  }
}

TEST_F(FilesTest, ReadBoundedReportsReadErrors) {
  // A directory opens for reading but read() on it fails with EISDIR, which gives a dependable
  // read error.
  auto dir = OpenNofollow(dir_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  auto read = ReadBounded(dir->Get(), 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().SysCode(), EISDIR);
}

// Nothing at the path can hold the open: a FIFO without a writer is refused at once, as is every
// other file that is not a regular one.
TEST_F(FilesTest, ReadRegularFileRefusesEverythingElse) {
  const std::string file = MakeFile("file", "content");
  fs::create_symlink(file, Path("link"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("dir"));
  struct Case {
    std::string path;
    int flags;
    std::string error;  // empty when the file's content is read
    // Checked apart from the text, since the two do not follow from each other: a directory says
    // "is a directory" and still counts as not regular, while a refused link or an absent path
    // fails in the open and does not.
    bool not_regular;
  };
  const Case cases[] = {
      {file, 0, "", false},
      {Path("link"), 0, "", false},
      {Path("link"), O_NOFOLLOW, "open " + Path("link") + ": too many levels of symbolic links",
       false},
      {Path("fifo"), 0, "open " + Path("fifo") + ": not a regular file", true},
      {"/dev/null", 0, "open /dev/null: not a regular file", true},
      {Path("dir"), 0, "read " + Path("dir") + ": is a directory", true},
      {Path("missing"), 0, "open " + Path("missing") + ": no such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = ReadRegularFile(c.path, 100, c.flags);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(*read, "content");
      // A successful read holds no error, so the checks below must not run for it.
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Text(), c.error);
    EXPECT_EQ(read.error().Is(kErrNotRegularFile), c.not_regular);
  }
}

TEST_F(FilesTest, ReadRegularFileCapAndDescriptor) {
  const std::string file = MakeFile("file", std::string(10, 'x'));
  EXPECT_EQ(ReadRegularFile(file, 10), std::string(10, 'x'));
  // One byte over the cap refuses the whole file; the first nine bytes are not handed back.
  auto large = ReadRegularFile(file, 9);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Text(), "read " + file + ": file too large");
  EXPECT_TRUE(large.error().Is(kErrTooLarge));

  auto fd = OpenRegularFile(file, O_RDWR | O_APPEND);
  ASSERT_TRUE(fd) << fd.error().Text();
  EXPECT_NE(::fcntl(fd->Get(), F_GETFD) & FD_CLOEXEC, 0);
  // O_ACCMODE masks out O_APPEND and other status flags, leaving just the access mode to compare.
  EXPECT_EQ(::fcntl(fd->Get(), F_GETFL) & O_ACCMODE, O_RDWR);
}

// A trailing slash means that the last element is empty, so "/var/db/" gives "/var/db" and not
// "/var". The root keeps its slash, and a bare name gives ".".
TEST(ParentDirectoryTest, DropsTheLastElementAndTheSlashesBeforeIt) {
  const struct {
    std::string path, parent;
  } cases[] = {
      {"/var/db/ledger", "/var/db"},
      {"/var/db//ledger", "/var/db"},
      {"/var/db/", "/var/db"},
      {"/ledger", "/"},
      {"//ledger", "/"},
      {"/", "/"},
      {"db/ledger", "db"},
      {"ledger", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(ParentDirectory(c.path), c.parent) << c.path;
}

TEST_F(FilesTest, ReadFileFollowsLinksAndNamesThePathInItsErrors) {
  std::string file = MakeFile("data", "abc");
  ASSERT_EQ(::symlink(file.c_str(), Path("link").c_str()), 0);
  EXPECT_EQ(ReadRegularFile(Path("link"), kMaxReadFile).value_or(""), "abc");
  // The cap equals the file's three bytes. value_or("") turns a failure into an empty string, so
  // it shows as a mismatch.
  EXPECT_EQ(ReadRegularFile(file, 3).value_or(""), "abc");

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
    auto read = ReadRegularFile(c.path, c.cap);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().Text(), c.want);
  }
}

TEST_F(FilesTest, ReplaceWritesTheWholeFileWithItsMode) {
  std::string target = MakeFile("choice", "old", 0644);
  // Under this umask a file created with 0640 would end up as 0600 (0640 & ~0077), and the old
  // file has 0644. Seeing 0640 below therefore proves that the requested mode was applied
  // explicitly.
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

  // The target need not exist, empty content still makes a file, and without a mode option the
  // result is 0600.
  ASSERT_TRUE(ReplaceFileAtomically(Path("fresh"), "", {.temp_prefix = ".x-"}));
  ASSERT_EQ(::stat(Path("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

// The new file takes over the directory entry "state", so the link disappears and the file it
// pointed to keeps its content.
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
  // The generated part of the temporary name is unknown here, so only the two ends of the message
  // are compared.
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
  // Only the soft limit drops, which lets an unprivileged process raise it again. Ten bytes cannot
  // fit in four, so the write has to fail with EFBIG.
  small.rlim_cur = 4;
  // The default action of SIGXFSZ ends the process; ignored, it lets the write return an error
  // instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status too_big = ReplaceFileAtomically(Path("big"), "0123456789", {.temp_prefix = ".big-"});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  // The limit and handler are already restored, since a failing ASSERT returns at once and would
  // leave the four-byte limit in force for later tests.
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
  // Mode 0500 allows lookups but no new entries. The old file stays writable itself, so the
  // refusal shows that replacing works through the directory.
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

// flock() locks belong to the open file and not to the process, so two opens of one path compete
// within this test just as two processes would.
TEST_F(FilesTest, ExclusiveLockIsHeldPerOpenFile) {
  std::string lock_path = MakeFile("state.lock", "");
  auto first = OpenNofollow(lock_path, O_RDWR);
  auto second = OpenNofollow(lock_path, O_RDWR);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(FlockExclusiveNonblocking(first->Get()), LockOutcome::kAcquired);
  // Locking again through the same open file succeeds, because flock() treats it as a request on
  // the lock already held.
  EXPECT_EQ(FlockExclusiveNonblocking(first->Get()), LockOutcome::kAcquired);
  EXPECT_EQ(FlockExclusiveNonblocking(second->Get()), LockOutcome::kHeldElsewhere);
  // Closing the only descriptor of an open file drops its lock, which frees it for the second one.
  first->Reset();
  EXPECT_EQ(FlockExclusiveNonblocking(second->Get()), LockOutcome::kAcquired);

  auto bad = FlockExclusiveNonblocking(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "flock: bad file descriptor");
}

}  // namespace
}  // namespace tovik::base
