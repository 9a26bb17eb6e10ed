/*
 * Exercises the ledger through real files in a temporary directory, comparing exact bytes,
 * addresses and error texts. Most tests write a ledger by hand, open it with a small rule set, and
 * then look at both the map and the file. The cases cover loading and reserving, refused content
 * and paths, locking, outside changes, failed appends and concurrent leasing. An open map holds
 * the file's lock, so a test must close or destroy it before opening the same ledger again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/test_files.h"
#include "internal/virtualip/testing_rules.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::virtualip {
namespace {

using testing::Rule;
using testing::RuleSet;

const std::string kHeader(kLedgerHeader);

// Doubled braces are fmt's escape for literal ones. The result must match the ledger's own output
// byte for byte, because tests compare whole files with it.
std::string Line(std::string_view domain, std::string_view ip) {
  return fmt::format(R"({{"domain":"{}","ip":"{}"}})", domain, ip) + "\n";
}

class LedgerTest : public ::testing::Test {
 protected:
  void Write(const std::string& content, mode_t mode = 0600, const std::string& path = "") {
    base::testfs::WriteFile(path.empty() ? path_ : path, content, mode);
  }
  std::string Read() const { return base::testfs::ReadFile(path_); }
  // Gives the error text, or "<ok>" on success. The map is local, so its descriptor closes on
  // return and the lock does not outlast the call. An empty path means path_.
  std::string OpenError(const rules::SetPtr& set, const std::string& path = "") {
    auto map = OpenLedger(set, path.empty() ? path_ : path);
    return map ? "<ok>" : map.error().Text();
  }

  // Must stay the first member: dir_ and path_ are initialised from it, in order of declaration.
  base::testfs::TempDir tmp_{"ledger"};
  const std::string dir_ = tmp_.Path();
  const std::string path_ = dir_ + "/mappings.ledger";
};

const std::string kExact = Rule("b", "DOMAIN", "b.test", "PROXY") + "," +
                           Rule("f", "DOMAIN", "f.test", "PROXY", "10.254.79.5") + "," +
                           Rule("c", "DOMAIN", "c.test", "PROXY") + "," +
                           Rule("s", "DOMAIN-SUFFIX", "example.com", "PROXY");

TEST_F(LedgerTest, FreshLedgerReservesExactNamesInRuleOrder) {
  Write(kHeader);
  auto map = OpenLedger(RuleSet(kExact), path_);
  ASSERT_TRUE(map) << map.error().Text();
  // b.test takes .2, f.test keeps its fixed .5, and c.test gets .6 because .5 is already held. The
  // next lease below is .9, since .7 and .8 are not handed out.
  EXPECT_EQ(Read(), kHeader + Line("b.test", "10.254.79.2") + Line("f.test", "10.254.79.5") +
                        Line("c.test", "10.254.79.6"));
  // The mixed-case name is leased, looked up and written in its canonical lower-case form.
  ASSERT_TRUE((*map)->Assign("A.Example.com"));
  EXPECT_TRUE(Read().ends_with(Line("a.example.com", "10.254.79.9")));
  ASSERT_TRUE((*map)->Close());

  // Reopened, the leases are those of the file and nothing new is written.
  const std::string before = Read();
  auto again = OpenLedger(RuleSet(kExact), path_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Read(), before);
  EXPECT_EQ((*again)->Lookup({10, 254, 79, 9}), "a.example.com");
  EXPECT_EQ(ToString(*(*again)->Assign("b.test")), "10.254.79.2");
}

TEST_F(LedgerTest, SingleProxyDomainTakesTheLowestFreeAddress) {
  const auto single = RuleSet(Rule("only", "DOMAIN", "only.test", "PROXY"));
  Write(kHeader);
  // The temporary map is destroyed at the end of the statement, which frees the lock for the next
  // open.
  ASSERT_TRUE(OpenLedger(single, path_));
  EXPECT_EQ(Read(), kHeader + Line("only.test", "10.254.79.2"));

  // old.test matches no rule, yet its lease still occupies .2, so only.test moves on to .5.
  Write(kHeader + Line("old.test", "10.254.79.2"));
  ASSERT_TRUE(OpenLedger(single, path_));
  EXPECT_EQ(Read(), kHeader + Line("old.test", "10.254.79.2") + Line("only.test", "10.254.79.5"));
}

TEST_F(LedgerTest, AcceptsLinesOfOtherJsonWriters) {
  // Covers spaces, reversed fields, a tab and a CRLF ending. The ledger's address for b.test, .10,
  // also replaces the .2 it would get on a fresh ledger.
  Write(kHeader + "{\"domain\": \"a.test\", \"ip\": \"10.254.79.9\"}\r\n" +
        " { \"ip\" : \"10.254.79.10\" ,\"domain\":\"b.test\" } \t\n");
  auto map = OpenLedger(RuleSet(kExact), path_);
  ASSERT_TRUE(map) << map.error().Text();
  EXPECT_EQ((*map)->Lookup({10, 254, 79, 9}), "a.test");
  EXPECT_EQ((*map)->Lookup({10, 254, 79, 10}), "b.test");
}

TEST_F(LedgerTest, RefusesDefectiveContent) {
  std::string many = kHeader;
  // 128 entries is one over the limit. They also share one address, so the expected error shows
  // that the count is checked before duplicates.
  for (int i = 0; i < 128; ++i) many += Line(fmt::format("n{}.test", i), "10.254.79.2");
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"", "virtualip: invalid or incomplete ledger"},
      {"TOVIK_VIRTUAL_IP_LEDGER_V2\n", "virtualip: invalid or incomplete ledger"},
      {kHeader + R"({"domain":"a.test","ip":"10.254.79.2"})",
       "virtualip: invalid or incomplete ledger"},
      {many, "virtualip: too many ledger entries"},
      {kHeader + std::string(kMaxLedgerBytes - kHeader.size(), ' ') + "\n",
       "virtualip: ledger is unreadable or too large"},
      {kHeader + "\n", "virtualip: invalid ledger entry: "},
      {kHeader + R"({"domain":"a.test","ip":"10.254.79.2","extra":1})" + "\n",
       "virtualip: invalid ledger entry: "},
      {kHeader + R"({"domain":"a.test","ip":7})" + "\n", "virtualip: invalid ledger entry: "},
      {kHeader + R"({"domain":"a.test","ip":"10.254.79.2"}{"domain":"b.test","ip":"10.254.79.5"})" +
           "\n",
       "virtualip: trailing ledger entry content"},
      {kHeader + Line("A.test", "10.254.79.2"),
       "virtualip: ledger contains an invalid domain or IP"},
      {kHeader + Line("a.test", "10.254.79.3"),
       "virtualip: ledger contains an invalid domain or IP"},
      {kHeader + Line("a.test", "::ffff:10.254.79.2"),
       "virtualip: ledger contains an invalid domain or IP"},
      {kHeader + R"({"ip":"10.254.79.2"})" + "\n",
       "virtualip: ledger contains an invalid domain or IP"},
      {kHeader + Line("a.test", "10.254.79.2") + Line("a.test", "10.254.79.6"),
       "virtualip: duplicate ledger lease"},
      {kHeader + Line("a.test", "10.254.79.2") + Line("z.test", "10.254.79.2"),
       "virtualip: duplicate ledger lease"},
      {kHeader + Line("f.test", "10.254.79.6"),
       "virtualip: ledger conflicts with an exact domain IP"},
      {kHeader + Line("a.test", "10.254.79.5"),
       "virtualip: ledger IP conflicts with another domain"},
  };
  // Each refused open must also let go of the lock, or the next case would report a lock error
  // instead of its own.
  for (const Case& c : cases) {
    Write(c.content);
    const std::string error = OpenError(RuleSet(kExact));
    EXPECT_TRUE(error.starts_with(c.error)) << error << " for " << c.content.substr(0, 80);
    // A text ending in ": " is only a prefix, after which the JSON reader's own message must
    // follow.
    if (c.error.ends_with(": ")) {
      EXPECT_GT(error.size(), c.error.size());
    }
  }
  // Every refusal left the file as it was.
  EXPECT_EQ(Read(), kHeader + Line("a.test", "10.254.79.5"));
}

TEST_F(LedgerTest, RefusesUnsafePaths) {
  // The target is a valid ledger, so the refusal is due to the link alone.
  Write(kHeader, 0600, dir_ + "/real");
  ::symlink((dir_ + "/real").c_str(), path_.c_str());
  EXPECT_EQ(OpenError(RuleSet(kExact)), "virtualip: ledger must be a private regular file");
  // Read permission for the group is enough to refuse the file.
  Write(kHeader, 0640, dir_ + "/shared");
  EXPECT_EQ(OpenError(RuleSet(kExact), dir_ + "/shared"),
            "virtualip: ledger must be a private regular file");
  ::mkdir((dir_ + "/sub").c_str(), 0700);
  // The directory's mode is private, so it is refused for not being a regular file.
  EXPECT_EQ(OpenError(RuleSet(kExact), dir_ + "/sub"),
            "virtualip: ledger must be a private regular file");
  EXPECT_EQ(OpenError(RuleSet(kExact), "mappings.ledger"),
            "virtualip: ledger path must be absolute");
  // Calls OpenLedger directly because OpenError would replace an empty path with path_.
  EXPECT_EQ(OpenLedger(RuleSet(kExact), "").error().Text(),
            "virtualip: ledger path must be absolute");
  EXPECT_EQ(
      OpenError(RuleSet(kExact), dir_ + "/missing"),
      "virtualip: existing ledger required: lstat " + dir_ + "/missing: no such file or directory");
  ::mkdir((dir_ + "/open").c_str(), 0700);
  ::chmod((dir_ + "/open").c_str(), 0777);
  // The ledger itself is private, which leaves the parent's mode 0777 as the cause. That mode is
  // set by chmod because mkdir's would be reduced by the umask.
  Write(kHeader, 0600, dir_ + "/open/l");
  EXPECT_EQ(OpenError(RuleSet(kExact), dir_ + "/open/l"),
            "virtualip: ledger parent must be an existing non-writable-by-others directory");
  EXPECT_EQ(OpenError(RuleSet(kExact), dir_ + "/none/l"),
            "virtualip: ledger parent must be an existing non-writable-by-others directory");
}

TEST_F(LedgerTest, LockExcludesASecondOpenUntilClose) {
  Write(kHeader);
  auto first = OpenLedger(RuleSet(kExact), path_);
  ASSERT_TRUE(first) << first.error().Text();
  // The lock conflicts even within one process, as each open has its own file description.
  EXPECT_EQ(OpenError(RuleSet(kExact)), "virtualip: lock ledger: resource temporarily unavailable");
  ASSERT_TRUE((*first)->Close());
  // The second Close has nothing left to do and must still succeed.
  ASSERT_TRUE((*first)->Close());
  EXPECT_EQ(OpenError(RuleSet(kExact)), "<ok>");
}

TEST_F(LedgerTest, LockHeldByAnotherProcess) {
  Write(kHeader);
  // flock takes the lock before it runs the shell, so the printed number also signals that the
  // lock is held. exec keeps that process id for sleep, and killing it ends the holder. The 30
  // seconds bound how long a holder can linger if the test stops early.
  const std::string command = "exec flock " + path_ + " sh -c 'echo $$; exec sleep 30'";
  FILE* holder = ::popen(command.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  int pid = 0;
  // Blocks until the holder has printed its id, so the open below cannot run before the lock is
  // taken.
  ASSERT_EQ(std::fscanf(holder, "%d", &pid), 1);
  EXPECT_EQ(OpenError(RuleSet(kExact)), "virtualip: lock ledger: resource temporarily unavailable");
  ::kill(pid, SIGTERM);
  ::pclose(holder);
  EXPECT_EQ(OpenError(RuleSet(kExact)), "<ok>");
}

TEST_F(LedgerTest, ClosedMap) {
  Write(kHeader);
  auto map = *OpenLedger(RuleSet(kExact), path_);
  ASSERT_TRUE(map->Close());
  EXPECT_FALSE(map->Lookup({10, 254, 79, 2}));
  // A closed map refuses leased and new names alike, but a name outside the proxy rules still gets
  // kErrNotProxy, so that check comes first.
  EXPECT_TRUE(map->Assign("b.test").error().Is(kErrClosed));
  EXPECT_TRUE(map->Assign("a.example.com").error().Is(kErrClosed));
  EXPECT_TRUE(map->Assign("a.other").error().Is(kErrNotProxy));
  EXPECT_EQ(map->UpdateRules(RuleSet(kExact, 2)).error().Text(), "virtualip: map is unavailable");
  // The names remain readable after Close, in sorted order and not in the rule order b, f, c.
  EXPECT_EQ(map->LeaseNames(), (std::vector<std::string>{"b.test", "c.test", "f.test"}));
}

TEST_F(LedgerTest, ChangesBehindTheMapMakeLeasingFailForGood) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> change;
    std::string error;
  } cases[] = {
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << "x"; },
       "virtualip: ledger size changed"},
      {"moved", [](const std::string& p) { ::rename(p.c_str(), (p + ".moved").c_str()); },
       "virtualip: ledger path changed"},
      {"replaced",
       [](const std::string& p) {
         ::rename(p.c_str(), (p + ".old").c_str());
         // The new file is a valid ledger, but has another inode. The size check passes because it
         // looks at the old descriptor, so only the identity check can notice the swap.
         std::ofstream(p) << kHeader;
       },
       "virtualip: ledger path changed"},
  };
  for (const Case& c : cases) {
    Write(kHeader);
    ::unlink((path_ + ".moved").c_str());
    ::unlink((path_ + ".old").c_str());
    // The map lives for one iteration, so its lock is gone before the next case opens the path.
    auto map = *OpenLedger(RuleSet(kExact), path_);
    c.change(path_);
    EXPECT_EQ(map->Assign("a.example.com").error().Text(), c.error) << c.name;
    // The failure is sticky, even for a name that holds a lease.
    EXPECT_EQ(map->Assign("b.test").error().Text(), c.error) << c.name;
    EXPECT_EQ(map->UpdateRules(RuleSet(kExact, 2)).error().Text(), "virtualip: map is unavailable");
    // Only leasing and rule updates stop; lookups of existing leases go on working.
    EXPECT_EQ(map->Lookup({10, 254, 79, 2}), "b.test");
  }
}

TEST_F(LedgerTest, FailedAppendIsStickyAndLeasesNothing) {
  Write(kHeader);
  auto map = *OpenLedger(RuleSet(kExact), path_);
  const std::string before = Read();
  // The file may not grow: the append fails as on a full disk.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // A write beyond the limit raises SIGXFSZ, which kills the process by default. Ignored, it lets
  // write fail with an error instead.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  // Only the soft limit is lowered, so it can be raised again. It equals the current size, so not
  // even one byte can be appended.
  limit.rlim_cur = before.size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto failed = map->Assign("a.example.com");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  // Asserted after the limit and handler are restored, because a failing ASSERT returns at once
  // and would leave them changed for later tests.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "virtualip: append ledger lease failed");
  EXPECT_EQ(Read(), before);
  EXPECT_EQ(map->LeaseNames(), (std::vector<std::string>{"b.test", "c.test", "f.test"}));
  // The limit is lifted by now, so a new append could succeed; the same error shows that the map
  // remembers the failure.
  EXPECT_EQ(map->Assign("a.example.com").error().Text(), "virtualip: append ledger lease failed");
  EXPECT_EQ(map->Assign("b.test").error().Text(), "virtualip: append ledger lease failed");
}

TEST_F(LedgerTest, ConcurrentLeasesAreWrittenOnceAndAgree) {
  Write(kHeader);
  auto map = *OpenLedger(RuleSet(kExact), path_);
  constexpr int kThreads = 4;
  constexpr int kNames = 40;
  // One map per thread, created before the threads start, so they need no lock to store results.
  std::vector<std::map<std::string, std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        // Each thread walks the names from another starting point, so that they meet on every name.
        const std::string name =
            fmt::format("n{}.example.com", (i + t * kNames / kThreads) % kNames);
        auto addr = map->Assign(name);
        // An error text is stored in place of the address, so a failure shows up in the
        // comparisons below. If every name failed alike, the set would hold one entry, not 40.
        seen[t][name] = addr ? ToString(*addr) : addr.error().Text();
        if (addr) {
          EXPECT_EQ(map->Lookup(*addr), name);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> addresses;
  for (const auto& [name, addr] : seen[0]) addresses.insert(addr);
  EXPECT_EQ(addresses.size(), static_cast<std::size_t>(kNames));
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  ASSERT_TRUE(map->Close());

  // Every lease was written once: the ledger opens again, with the same addresses.
  const std::string ledger = Read();
  auto reopened = OpenLedger(RuleSet(kExact), path_);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  for (const auto& [name, addr] : seen[0]) {
    // Both levels are tested: the result must not be an error, and the optional inside must hold
    // an address.
    auto again = (*reopened)->AssignLeased(name);
    ASSERT_TRUE(again && *again) << name;
    EXPECT_EQ(ToString(**again), addr);
  }
  EXPECT_EQ(Read(), ledger);
}

TEST_F(LedgerTest, FullLedgerWritesNothing) {
  // The padding is white space inside one valid entry. The parts around it take 19 and 20 bytes,
  // so the file ends 21 bytes below the limit, while the line for a.example.com needs 46.
  const std::string padded = kHeader + "{\"domain\":\"a.test\"," +
                             std::string(kMaxLedgerBytes - kHeader.size() - 60, ' ') +
                             "\"ip\":\"10.254.79.9\"}\n";
  Write(padded);
  // With only a suffix rule there is no exact name to reserve, so opening needs no append and
  // succeeds.
  auto map = OpenLedger(RuleSet(Rule("s", "DOMAIN-SUFFIX", "example.com", "PROXY")), path_);
  ASSERT_TRUE(map) << map.error().Text();
  EXPECT_EQ((*map)->Assign("a.example.com").error().Text(), "virtualip: ledger is full");
  EXPECT_EQ(Read(), padded);
}

TEST_F(LedgerTest, InitLedger) {
  ASSERT_TRUE(InitLedger(path_));
  EXPECT_EQ(Read(), kHeader);
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_EQ(InitLedger(path_).error().Text(),
            "virtualip: create ledger: open " + path_ + ": file exists");
  // The refused second call neither truncated the file nor added another header.
  EXPECT_EQ(Read(), kHeader);
  EXPECT_EQ(InitLedger("ledger").error().Text(), "virtualip: ledger path must be absolute");
  ::chmod(dir_.c_str(), 0770);
  // Mode 0770 opens the directory to the group only, which is already enough for refusal.
  EXPECT_EQ(InitLedger(dir_ + "/other").error().Text(),
            "virtualip: ledger parent must be an existing non-writable-by-others directory");
}

}  // namespace
}  // namespace tovik::virtualip
