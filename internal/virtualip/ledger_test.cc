#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/base/test_files.h"
#include "internal/virtualip/testing_rules.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::virtualip {
namespace {

using testing::rule;
using testing::rule_set;

const std::string Header(LedgerHeader);

std::string line(std::string_view domain, std::string_view ip) {
  return fmt::format(R"({{"domain":"{}","ip":"{}"}})", domain, ip) + "\n";
}

class LedgerTest : public ::testing::Test {
 protected:
  void write(const std::string& content, mode_t mode = 0600, const std::string& path = "") {
    base::testfs::write_file(path.empty() ? path_ : path, content, mode);
  }
  std::string read() const { return base::testfs::read_file(path_); }
  std::string open_error(const rules::SetPtr& set, const std::string& path = "") {
    auto map = OpenLedger(set, path.empty() ? path_ : path);
    return map ? "<ok>" : map.error().text();
  }

  base::testfs::TempDir tmp_{"ledger"};
  const std::string dir_ = tmp_.path();
  const std::string path_ = dir_ + "/mappings.ledger";
};

const std::string Exact = rule("b", "DOMAIN", "b.test", "PROXY") + "," +
                          rule("f", "DOMAIN", "f.test", "PROXY", "10.254.79.5") + "," +
                          rule("c", "DOMAIN", "c.test", "PROXY") + "," +
                          rule("s", "DOMAIN-SUFFIX", "example.com", "PROXY");

TEST_F(LedgerTest, FreshLedgerReservesExactNamesInRuleOrder) {
  write(Header);
  auto map = OpenLedger(rule_set(Exact), path_);
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_EQ(read(), Header + line("b.test", "10.254.79.2") + line("f.test", "10.254.79.5") +
                        line("c.test", "10.254.79.6"));
  ASSERT_TRUE((*map)->Assign("A.Example.com"));
  EXPECT_TRUE(read().ends_with(line("a.example.com", "10.254.79.9")));
  ASSERT_TRUE((*map)->Close());

  // Reopened, the leases are those of the file and nothing new is written.
  const std::string before = read();
  auto again = OpenLedger(rule_set(Exact), path_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(read(), before);
  EXPECT_EQ((*again)->Lookup({10, 254, 79, 9}), "a.example.com");
  EXPECT_EQ(to_string(*(*again)->Assign("b.test")), "10.254.79.2");
}

TEST_F(LedgerTest, SingleProxyDomainTakesTheLowestFreeAddress) {
  const auto single = rule_set(rule("only", "DOMAIN", "only.test", "PROXY"));
  write(Header);
  ASSERT_TRUE(OpenLedger(single, path_));
  EXPECT_EQ(read(), Header + line("only.test", "10.254.79.2"));

  write(Header + line("old.test", "10.254.79.2"));
  ASSERT_TRUE(OpenLedger(single, path_));
  EXPECT_EQ(read(), Header + line("old.test", "10.254.79.2") + line("only.test", "10.254.79.5"));
}

TEST_F(LedgerTest, AcceptsLinesOfOtherJsonWriters) {
  write(Header + "{\"domain\": \"a.test\", \"ip\": \"10.254.79.9\"}\r\n" +
        " { \"ip\" : \"10.254.79.10\" ,\"domain\":\"b.test\" } \t\n");
  auto map = OpenLedger(rule_set(Exact), path_);
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_EQ((*map)->Lookup({10, 254, 79, 9}), "a.test");
  EXPECT_EQ((*map)->Lookup({10, 254, 79, 10}), "b.test");
}

TEST_F(LedgerTest, RefusesDefectiveContent) {
  std::string many = Header;
  for (int i = 0; i < 128; ++i) many += line(fmt::format("n{}.test", i), "10.254.79.2");
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"", "virtualip: invalid or incomplete ledger"},
      {"TOVIK_VIRTUAL_IP_LEDGER_V2\n", "virtualip: invalid or incomplete ledger"},
      {Header + R"({"domain":"a.test","ip":"10.254.79.2"})",
       "virtualip: invalid or incomplete ledger"},
      {many, "virtualip: too many ledger entries"},
      {Header + std::string(MaxLedgerBytes - Header.size(), ' ') + "\n",
       "virtualip: ledger is unreadable or too large"},
      {Header + "\n", "virtualip: invalid ledger entry: "},
      {Header + R"({"domain":"a.test","ip":"10.254.79.2","extra":1})" + "\n",
       "virtualip: invalid ledger entry: "},
      {Header + R"({"domain":"a.test","ip":7})" + "\n", "virtualip: invalid ledger entry: "},
      {Header + R"({"domain":"a.test","ip":"10.254.79.2"}{"domain":"b.test","ip":"10.254.79.5"})" +
           "\n",
       "virtualip: trailing ledger entry content"},
      {Header + line("A.test", "10.254.79.2"),
       "virtualip: ledger contains an invalid domain or IP"},
      {Header + line("a.test", "10.254.79.3"),
       "virtualip: ledger contains an invalid domain or IP"},
      {Header + line("a.test", "::ffff:10.254.79.2"),
       "virtualip: ledger contains an invalid domain or IP"},
      {Header + R"({"ip":"10.254.79.2"})" + "\n",
       "virtualip: ledger contains an invalid domain or IP"},
      {Header + line("a.test", "10.254.79.2") + line("a.test", "10.254.79.6"),
       "virtualip: duplicate ledger lease"},
      {Header + line("a.test", "10.254.79.2") + line("z.test", "10.254.79.2"),
       "virtualip: duplicate ledger lease"},
      {Header + line("f.test", "10.254.79.6"),
       "virtualip: ledger conflicts with an exact domain IP"},
      {Header + line("a.test", "10.254.79.5"),
       "virtualip: ledger IP conflicts with another domain"},
  };
  for (const Case& c : cases) {
    write(c.content);
    const std::string error = open_error(rule_set(Exact));
    EXPECT_TRUE(error.starts_with(c.error)) << error << " for " << c.content.substr(0, 80);
    if (c.error.ends_with(": ")) {
      EXPECT_GT(error.size(), c.error.size());
    }
  }
  // Every refusal left the file as it was.
  EXPECT_EQ(read(), Header + line("a.test", "10.254.79.5"));
}

TEST_F(LedgerTest, RefusesUnsafePaths) {
  write(Header, 0600, dir_ + "/real");
  ::symlink((dir_ + "/real").c_str(), path_.c_str());
  EXPECT_EQ(open_error(rule_set(Exact)), "virtualip: ledger must be a private regular file");
  write(Header, 0640, dir_ + "/shared");
  EXPECT_EQ(open_error(rule_set(Exact), dir_ + "/shared"),
            "virtualip: ledger must be a private regular file");
  ::mkdir((dir_ + "/sub").c_str(), 0700);
  EXPECT_EQ(open_error(rule_set(Exact), dir_ + "/sub"),
            "virtualip: ledger must be a private regular file");
  EXPECT_EQ(open_error(rule_set(Exact), "mappings.ledger"),
            "virtualip: ledger path must be absolute");
  EXPECT_EQ(OpenLedger(rule_set(Exact), "").error().text(),
            "virtualip: ledger path must be absolute");
  EXPECT_EQ(
      open_error(rule_set(Exact), dir_ + "/missing"),
      "virtualip: existing ledger required: lstat " + dir_ + "/missing: no such file or directory");
  ::mkdir((dir_ + "/open").c_str(), 0700);
  ::chmod((dir_ + "/open").c_str(), 0777);
  write(Header, 0600, dir_ + "/open/l");
  EXPECT_EQ(open_error(rule_set(Exact), dir_ + "/open/l"),
            "virtualip: ledger parent must be an existing non-writable-by-others directory");
  EXPECT_EQ(open_error(rule_set(Exact), dir_ + "/none/l"),
            "virtualip: ledger parent must be an existing non-writable-by-others directory");
}

TEST_F(LedgerTest, LockExcludesASecondOpenUntilClose) {
  write(Header);
  auto first = OpenLedger(rule_set(Exact), path_);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(open_error(rule_set(Exact)),
            "virtualip: lock ledger: resource temporarily unavailable");
  ASSERT_TRUE((*first)->Close());
  ASSERT_TRUE((*first)->Close());
  EXPECT_EQ(open_error(rule_set(Exact)), "<ok>");
}

TEST_F(LedgerTest, LockHeldByAnotherProcess) {
  write(Header);
  const std::string command = "exec flock " + path_ + " sh -c 'echo $$; exec sleep 30'";
  FILE* holder = ::popen(command.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  int pid = 0;
  ASSERT_EQ(std::fscanf(holder, "%d", &pid), 1);
  EXPECT_EQ(open_error(rule_set(Exact)),
            "virtualip: lock ledger: resource temporarily unavailable");
  ::kill(pid, SIGTERM);
  ::pclose(holder);
  EXPECT_EQ(open_error(rule_set(Exact)), "<ok>");
}

TEST_F(LedgerTest, ClosedMap) {
  write(Header);
  auto map = *OpenLedger(rule_set(Exact), path_);
  ASSERT_TRUE(map->Close());
  EXPECT_FALSE(map->Lookup({10, 254, 79, 2}));
  EXPECT_TRUE(map->Assign("b.test").error().is(ErrClosed));
  EXPECT_TRUE(map->Assign("a.example.com").error().is(ErrClosed));
  EXPECT_TRUE(map->Assign("a.other").error().is(ErrNotProxy));
  EXPECT_EQ(map->UpdateRules(rule_set(Exact, 2)).error().text(), "virtualip: map is unavailable");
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
         std::ofstream(p) << Header;
       },
       "virtualip: ledger path changed"},
  };
  for (const Case& c : cases) {
    write(Header);
    ::unlink((path_ + ".moved").c_str());
    ::unlink((path_ + ".old").c_str());
    auto map = *OpenLedger(rule_set(Exact), path_);
    c.change(path_);
    EXPECT_EQ(map->Assign("a.example.com").error().text(), c.error) << c.name;
    // The failure is sticky, even for a name that holds a lease.
    EXPECT_EQ(map->Assign("b.test").error().text(), c.error) << c.name;
    EXPECT_EQ(map->UpdateRules(rule_set(Exact, 2)).error().text(), "virtualip: map is unavailable");
    EXPECT_EQ(map->Lookup({10, 254, 79, 2}), "b.test");
  }
}

TEST_F(LedgerTest, FailedAppendIsStickyAndLeasesNothing) {
  write(Header);
  auto map = *OpenLedger(rule_set(Exact), path_);
  const std::string before = read();
  // The file may not grow: the append fails as on a full disk.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  limit.rlim_cur = before.size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto failed = map->Assign("a.example.com");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "virtualip: append ledger lease failed");
  EXPECT_EQ(read(), before);
  EXPECT_EQ(map->LeaseNames(), (std::vector<std::string>{"b.test", "c.test", "f.test"}));
  EXPECT_EQ(map->Assign("a.example.com").error().text(), "virtualip: append ledger lease failed");
  EXPECT_EQ(map->Assign("b.test").error().text(), "virtualip: append ledger lease failed");
}

TEST_F(LedgerTest, FullLedgerWritesNothing) {
  const std::string padded = Header + "{\"domain\":\"a.test\"," +
                             std::string(MaxLedgerBytes - Header.size() - 60, ' ') +
                             "\"ip\":\"10.254.79.9\"}\n";
  write(padded);
  auto map = OpenLedger(rule_set(rule("s", "DOMAIN-SUFFIX", "example.com", "PROXY")), path_);
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_EQ((*map)->Assign("a.example.com").error().text(), "virtualip: ledger is full");
  EXPECT_EQ(read(), padded);
}

TEST_F(LedgerTest, InitLedger) {
  ASSERT_TRUE(InitLedger(path_));
  EXPECT_EQ(read(), Header);
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_EQ(InitLedger(path_).error().text(),
            "virtualip: create ledger: open " + path_ + ": file exists");
  EXPECT_EQ(read(), Header);
  EXPECT_EQ(InitLedger("ledger").error().text(), "virtualip: ledger path must be absolute");
  ::chmod(dir_.c_str(), 0770);
  EXPECT_EQ(InitLedger(dir_ + "/other").error().text(),
            "virtualip: ledger parent must be an existing non-writable-by-others directory");
}

}  // namespace
}  // namespace tovik::virtualip
