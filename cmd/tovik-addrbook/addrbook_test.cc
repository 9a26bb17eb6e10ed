// Runs the built tovik-addrbook against ledgers in a private temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/test_files.h"

namespace {

using tovik::base::ProcessSpec;

// A ledger is this line followed by one Line per lease; the tests compare whole files, so a change
// in format shows up here first.
const std::string kHeader = "TOVIK_VIRTUAL_IP_LEDGER_V1\n";
// The four rules cover the cases the tests need: b.test is an exact PROXY name, f.test one with a
// fixed address, and direct.example.com is carved out of the PROXY suffix example.com. So
// a.example.com may be reserved while c.direct.example.com may not.
const std::string kRules = R"({"schema_version":1,"version":3,"rules":[
  {"id":"b","type":"DOMAIN","value":"b.test","action":"PROXY"},
  {"id":"f","type":"DOMAIN","value":"f.test","action":"PROXY","virtual_ip":"10.254.79.6"},
  {"id":"d","type":"DOMAIN-SUFFIX","value":"direct.example.com","action":"DIRECT"},
  {"id":"s","type":"DOMAIN-SUFFIX","value":"example.com","action":"PROXY"}],"final":"DIRECT"})";

std::string Line(const std::string& domain, const std::string& ip) {
  return R"({"domain":")" + domain + R"(","ip":")" + ip + "\"}\n";
}

struct Outcome {
  int status;
  std::string out, err;
};

class AddrbookTest : public ::testing::Test {
 protected:
  // Only the rules are written; the ledger does not exist until a test calls Init or writes one,
  // which init's refusal to overwrite depends on.
  void SetUp() override { Write(rules_, kRules); }

  static void Write(const std::string& path, const std::string& content) {
    tovik::base::testfs::WriteFile(path, content);
  }
  std::string ReadLedger() const { return tovik::base::testfs::ReadFile(ledger_); }
  Outcome Run(std::vector<std::string> args) const {
    // Runs the program from the build tree, so it has to be built before these tests run.
    args.insert(args.begin(), std::string(TOVIK_BINARY_DIR) + "/cmd/tovik-addrbook/tovik-addrbook");
    auto result = tovik::base::RunProcess(ProcessSpec{.argv = args});
    if (!result) {
      ADD_FAILURE() << result.error().Text();
      // The test has already failed at this point; -1 is a status no exited program returns, so
      // later checks cannot mistake it for a result.
      return {-1, "", ""};
    }
    return {result->exit_status, result->out, result->err};
  }
  Outcome Init(const std::string& seed) const {
    return Run({"-mode", "init", "-path", ledger_, "-rules", rules_, "-seed", seed});
  }
  Outcome Verify(const std::string& expect) const {
    return Run({"-mode", "verify", "-path", ledger_, "-rules", rules_, "-expect", expect});
  }
  // A failure: status 1, nothing on standard output, one time-stamped line on standard error.
  static void ExpectFailure(const Outcome& o, const std::string& message) {
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, "");
    static const std::regex kStamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n)");
    std::smatch m;
    // regex_match has to cover the whole of standard error, so a second line or a missing final
    // newline fails. Group 1 is the text after the time stamp, and it must equal `message`
    // exactly.
    ASSERT_TRUE(std::regex_match(o.err, m, kStamped)) << o.err;
    EXPECT_EQ(m[1].str(), message);
  }

  // The members are initialised in this order and each path is built from the ones above it, so
  // the order must stay.
  tovik::base::testfs::TempDir tmp_{"addrbook"};
  const std::string dir_ = tmp_.Path();
  const std::string ledger_ = dir_ + "/ledger";
  const std::string rules_ = dir_ + "/rules.json";
};

// The report follows the order and spelling of the seeds, while the ledger has its own order: the
// exact PROXY names first, then the seeds under a suffix, in lower case. f.test gets a lease
// although no seed names it, and b.test, both seeded and exact, appears only once.
TEST_F(AddrbookTest, InitWritesTheLedgerAndReportsEverySeed) {
  const Outcome o = Init("a.example.com,b.test,Old.Example.com");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "RESERVED domain=a.example.com ip=10.254.79.5\n"
            "RESERVED domain=b.test ip=10.254.79.2\n"
            "RESERVED domain=Old.Example.com ip=10.254.79.9\n");
  EXPECT_EQ(ReadLedger(), kHeader + Line("b.test", "10.254.79.2") + Line("f.test", "10.254.79.6") +
                              Line("a.example.com", "10.254.79.5") +
                              Line("old.example.com", "10.254.79.9"));
  struct stat st;
  ASSERT_EQ(::lstat(ledger_.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AddrbookTest, InitRefusals) {
  const struct {
    std::string seed;
    std::string message;
  } bad_seeds[] = {
      {"a.example.com,b.test,c.direct.example.com",
       "invalid seed: virtualip: domain is not a PROXY target"},
      {"a.example.com,", "invalid seed: invalid domain length"},
      {"_x.example.com", "invalid seed: non-ASCII or invalid domain label"},
  };
  for (const auto& c : bad_seeds) {
    ExpectFailure(Init(c.seed), c.message);
    EXPECT_NE(::access(ledger_.c_str(), F_OK), 0) << "no ledger may be written for " << c.seed;
  }

  // An existing ledger is neither replaced nor extended, even though it is well formed and the
  // seed is valid.
  Write(ledger_, kHeader + Line("x.example.com", "10.254.79.13"));
  ExpectFailure(Init("a.example.com"),
                "virtualip: create ledger: open " + ledger_ + ": file exists");
  EXPECT_EQ(ReadLedger(), kHeader + Line("x.example.com", "10.254.79.13"));

  ExpectFailure(Run({"-mode", "init", "-path", "ledger", "-rules", rules_, "-seed", "b.test"}),
                "virtualip: ledger path must be absolute");
}

// Some cases also pin the order of the checks. A call without -mode reports the rules file when
// that is bad or absent, and the mode only when the rules load, so the rules are read before the
// mode is judged.
TEST_F(AddrbookTest, CommandLineRefusals) {
  Write(dir_ + "/bad.json", R"({"schema_version":2})");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-mode", "init", "-seed", "b.test"}, "-path and -rules are required"},
      {{"-mode", "init", "-path", ledger_}, "-path and -rules are required"},
      {{"-mode", "init", "-path", ledger_, "-rules", rules_},
       "init requires -seed and does not accept -expect"},
      {{"-mode", "init", "-path", ledger_, "-rules", rules_, "-seed", "b.test", "-expect",
        "b.test=10.254.79.2"},
       "init requires -seed and does not accept -expect"},
      {{"-mode", "verify", "-path", ledger_, "-rules", rules_},
       "verify requires -expect and does not accept -seed"},
      {{"-mode", "verify", "-path", ledger_, "-rules", rules_, "-seed", "b.test", "-expect",
        "b.test=10.254.79.2"},
       "verify requires -expect and does not accept -seed"},
      {{"-path", ledger_, "-rules", rules_}, "-mode must be init or verify"},
      {{"-mode", "check", "-path", ledger_, "-rules", rules_}, "-mode must be init or verify"},
      {{"-path", ledger_, "-rules", dir_ + "/bad.json"},
       "rules: unsupported schema, final action, version or rule count"},
      {{"-path", ledger_, "-rules", dir_ + "/none.json"},
       "open " + dir_ + "/none.json: no such file or directory"},
      {{"-path", ledger_, "-rules", dir_}, "read " + dir_ + ": is a directory"},
  };
  for (const auto& c : cases) ExpectFailure(Run(c.args), c.message);
  // A command line that cannot be parsed exits with 2 rather than 1, so ExpectFailure does not
  // apply.
  EXPECT_EQ(Run({"-unknown"}).status, 2);
  EXPECT_EQ(Run({"-h"}).status, 0);
}

// Verify looks up each expected address in the ledger, compares the name, and then asks the rules
// whether that name is still PROXY.
TEST_F(AddrbookTest, VerifyChecksLeasesAndDecisions) {
  ASSERT_EQ(Init("a.example.com").status, 0);
  // A lease written by another JSON writer, as a person might have added it.
  const std::string append =
      "import json,sys; sys.stdout.write(json.dumps({'domain': "
      "'x.direct.example.com', 'ip': '10.254.79.10'}) + '\\r\\n')";
  // json.dumps puts blanks after the colons and the comma, and the line ends in CR LF; the ledger
  // must still be accepted.
  ASSERT_EQ(std::system(("python3 -c \"" + append + "\" >> " + ledger_).c_str()), 0);

  const Outcome ok = Verify("b.test=10.254.79.2,a.example.com=10.254.79.5");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "VERIFIED domain=b.test ip=10.254.79.2\n"
            "VERIFIED domain=a.example.com ip=10.254.79.5\n");

  // An address without a lease gives an empty name after "got ", and names are compared with their
  // case. The x.direct.example.com item matches its lease, so it passes the comparison and fails
  // only on the DIRECT rule.
  const struct {
    std::string expect;
    std::string message;
  } cases[] = {
      {"b.test=10.254.79.5", "ledger mismatch: 10.254.79.5 expected b.test, got a.example.com"},
      {"b.test=10.254.79.13", "ledger mismatch: 10.254.79.13 expected b.test, got "},
      {"B.test=10.254.79.2", "ledger mismatch: 10.254.79.2 expected B.test, got b.test"},
      {"b.test=::ffff:10.254.79.2", "invalid -expect domain=IPv4 item"},
      {"b.test", "invalid -expect domain=IPv4 item"},
      {"b.test=10.254.079.2", "invalid -expect domain=IPv4 item"},
      {"x.direct.example.com=10.254.79.10",
       "reserved domain x.direct.example.com is not currently PROXY"},
  };
  for (const auto& c : cases) ExpectFailure(Verify(c.expect), c.message);
}

// Each case spoils one property of a ledger, and verify has to refuse it without repairing it,
// hence the comparison of the content afterwards.
TEST_F(AddrbookTest, VerifyRefusesUnsafeOrDefectiveLedgers) {
  const std::string reserved =
      kHeader + Line("b.test", "10.254.79.2") + Line("f.test", "10.254.79.6");
  const struct {
    std::string what;
    std::string content;
    mode_t mode;
    std::string message;
  } cases[] = {
      {"group-readable", reserved, 0640, "virtualip: ledger must be a private regular file"},
      {"last line cut", reserved + R"({"domain":"a.example.com","ip":"10.254.79.5"})", 0600,
       "virtualip: invalid or incomplete ledger"},
      {"fixed address of another name", kHeader + Line("x.example.com", "10.254.79.6"), 0600,
       "virtualip: ledger IP conflicts with another domain"},
      {"fixed name at another address", kHeader + Line("f.test", "10.254.79.9"), 0600,
       "virtualip: ledger conflicts with an exact domain IP"},
  };
  for (const auto& c : cases) {
    Write(ledger_, c.content);
    ::chmod(ledger_.c_str(), c.mode);
    ExpectFailure(Verify("b.test=10.254.79.2"), c.message);
    EXPECT_EQ(ReadLedger(), c.content) << c.what;
  }

  Write(dir_ + "/real", reserved);
  ::unlink(ledger_.c_str());
  // The link points to a file with valid content, yet gets the same message as a ledger with the
  // wrong mode.
  ASSERT_EQ(::symlink((dir_ + "/real").c_str(), ledger_.c_str()), 0);
  ExpectFailure(Verify("b.test=10.254.79.2"), "virtualip: ledger must be a private regular file");

  const std::string open_dir = dir_ + "/open";
  // The wide mode is set by a separate chmod because mkdir's mode is reduced by the umask: 0777
  // under 022 would become 0755.
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ::chmod(open_dir.c_str(), 0777);
  Write(open_dir + "/ledger", reserved);
  ExpectFailure(Run({"-mode", "verify", "-path", open_dir + "/ledger", "-rules", rules_, "-expect",
                     "b.test=10.254.79.2"}),
                "virtualip: ledger parent must be an existing non-writable-by-others directory");
}

TEST_F(AddrbookTest, VerifyFailsAtOnceWhileTheLedgerIsHeld) {
  ASSERT_EQ(Init("b.test").status, 0);
  // flock starts the shell only once it holds the lock, so the printed pid doubles as the signal
  // that the ledger is held. `exec sleep` keeps that pid, so the signal below ends the sleep
  // itself; 30 seconds bounds the hold if the test stops early.
  FILE* holder =
      ::popen(("exec flock " + ledger_ + " sh -c 'echo $$; exec sleep 30'").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  int pid = 0;
  ASSERT_EQ(std::fscanf(holder, "%d", &pid), 1);
  ExpectFailure(Verify("b.test=10.254.79.2"),
                "virtualip: lock ledger: resource temporarily unavailable");
  ::kill(pid, SIGTERM);
  ::pclose(holder);
  // pclose has waited for flock to exit, so the lock is gone and the same command now succeeds.
  EXPECT_EQ(Verify("b.test=10.254.79.2").status, 0);
}

}  // namespace
