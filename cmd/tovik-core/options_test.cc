/*
 * Tests option parsing at two levels: direct calls to ParsePorts and ParseCommandLine, and runs of
 * the built service binary. The direct tests compare parsed values or error texts. The binary
 * tests start a process through base::RunProcess with a time limit, then check its exit status and
 * what it wrote to standard error. A refusal at start-up is expected as status 1 with a single
 * time-stamped log line, while a flag that cannot be parsed gives status 2. The binary must
 * therefore be built under TOVIK_BINARY_DIR before these tests run.
 */
#include "cmd/tovik-core/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/test_files.h"

namespace tovik::core {
namespace {

// Three kinds of refusal are kept apart. Empty items and blanks, including the Unicode blanks
// U+00A0 and U+3000, make the list itself invalid. Nine ports break the count. A repeated,
// out-of-range or non-digit item such as "+80" or "8a" gets the third text. Accepted ports keep
// the order given, so "443,80" stays [443 80], and a leading zero is still decimal: "080" is 80,
// while "000" is 0 and refused.
TEST(ParsePorts, AcceptsOrNamesTheFault) {
  const struct {
    std::string_view value;
    std::string want;  // the ports, or the error text
  } cases[] = {
      {"80,443", "[80 443]"},
      {"443,80", "[443 80]"},
      {"080", "[80]"},
      {"1,2,3,4,5,6,7,8", "[1 2 3 4 5 6 7 8]"},
      {"65535", "[65535]"},
      {"1,2,3,4,5,6,7,8,9", "1 to 8 ports required"},
      {"", "invalid port list"},
      {"80,,443", "invalid port list"},
      {"80, 443", "invalid port list"},
      {"80 ,443", "invalid port list"},
      {"80,\u00a0443", "invalid port list"},
      {"80\u3000", "invalid port list"},
      {"53,53", "ports must be unique and within 1..65535"},
      {"0", "ports must be unique and within 1..65535"},
      {"000", "ports must be unique and within 1..65535"},
      {"65536", "ports must be unique and within 1..65535"},
      {"+80", "ports must be unique and within 1..65535"},
      {"-1", "ports must be unique and within 1..65535"},
      {"8a", "ports must be unique and within 1..65535"},
  };
  for (const auto& c : cases) {
    const auto got = ParsePorts(c.value);
    // Success and failure are brought to one string, so a single comparison covers both: the ports
    // 80 and 443 become "[80 443]", and an error becomes its text.
    EXPECT_EQ(got ? fmt::format("[{}]", fmt::join(*got, " ")) : got.error().Text(), c.want)
        << '"' << c.value << '"';
  }
}

// The node ID is given after the route ID here and still ends up empty, so a route ID wins over an
// explicit -node-id. The line also mixes the two flag forms, "-name value" and "-name=value".
TEST(ParseCommandLine, RouteIDClearsTheNodeID) {
  const StartUp start = ParseCommandLine({"-control-api", "https://api.example", "-route-id",
                                          "0123456789abcdef0123456789abcdef", "-node-id", "exit-1",
                                          "-udp-ports=443"});
  // A line that parses leaves -1 here, which differs from the statuses 0, 1 and 2 that the binary
  // tests below expect of a finished process. The options are checked after this because they
  // matter just when start-up goes on.
  ASSERT_EQ(start.exit_status, -1);
  EXPECT_EQ(start.opts.node_id, "");
  EXPECT_EQ(start.opts.udp_ports, std::vector<std::uint16_t>{443});
  // This value and the two below it are defaults, since the command line above sets none of them.
  // A changed default must be changed here too.
  EXPECT_EQ(start.opts.tcp_ports, (std::vector<std::uint16_t>{80, 443}));
  EXPECT_EQ(start.opts.relay, "127.0.0.1:19445");
  EXPECT_EQ(start.opts.system_state, "/var/db/tovik_proxy/managed-network.json");
}

// The service binary itself: exit statuses and the fatal line on standard error.
TEST(TovikCoreBinary, RefusesBadCommandLines) {
  // The macro must expand to a string literal, because the path is formed by joining adjacent
  // literals.
  const std::string binary = TOVIK_BINARY_DIR "/cmd/tovik-core/tovik-core";
  const struct {
    std::vector<std::string> args;
    int status;
    // Just the ending is compared, because a log line starts with the current time. An empty
    // string matches any output, so the rows with status 2 and 0 leave standard error unchecked.
    std::string stderr_end;  // what the last line of standard error ends with
  } cases[] = {
      {{"-control-api", "https://x.example"},
       1,
       " -control-api and -route-id must be set together\n"},
      {{"-route-id", "r", "-recover-system"},
       1,
       " -control-api and -route-id must be set together\n"},
      {{"-control-api", "u", "-route-id", "r", "-server-name", "s"},
       1,
       " -server-name must be omitted with -route-id\n"},
      {{"-route-selection-file", "/x"},
       1,
       " -route-selection-file requires -control-api and -route-id\n"},
      {{"-device-credential-file", "/x"},
       1,
       " -device-credential-file requires -control-api and -route-id\n"},
      {{"-tcp-ports", ""}, 1, " -tcp-ports: invalid port list\n"},
      {{"-udp-ports", "53,53"}, 1, " -udp-ports: ports must be unique and within 1..65535\n"},
      // The checks run in order: the first one that fails is the one reported.
      {{"-tcp-ports", "", "-control-api", "u"},
       1,
       " -control-api and -route-id must be set together\n"},
      {{"-route-selection-file", "/x", "-device-credential-file", "/x"},
       1,
       " -route-selection-file requires -control-api and -route-id\n"},
      {{"-udp-ports", "", "-tcp-ports", "0"},
       1,
       " -tcp-ports: ports must be unique and within 1..65535\n"},
      {{"-recover-system", "-manage-system"},
       1,
       " -recover-system and -manage-system cannot be combined\n"},
      // Route mode and a choice file are runs like any other: their first refusal is the run's.
      {{"-control-api", "https://x.example", "-route-id", "r"},
       1,
       " -rules and -mapping-ledger are required\n"},
      {{"-choice-file", "/x"}, 1, " -rules and -mapping-ledger are required\n"},
      {{"-manage-system"}, 1, " -rules and -mapping-ledger are required\n"},
      {{"-no-such-flag"}, 2, ""},
      {{"-control-uid", "abc"}, 2, ""},
      {{"-manage-system=maybe"}, 2, ""},
      {{"-h"}, 0, ""},
  };
  // The rows with two faults fix the order of the checks, which does not follow the command line:
  // with an empty -udp-ports first and "-tcp-ports 0" second, the TCP fault is the one reported. A
  // new check in the options code must be placed so that these rows still hold.
  for (const auto& c : cases) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The limit keeps a binary that accepts a bad line, and so goes on running, from holding up
    // the test.
    const auto result = base::RunProcess({.argv = argv, .timeout = std::chrono::seconds(10)});
    // Stops the test at a process that could not be run, since the lines below dereference the
    // result.
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->exit_status, c.status) << c.args.front() << "\n" << result->err;
    EXPECT_TRUE(result->err.ends_with(c.stderr_end)) << result->err;
    // Statuses 0 and 2 are left out, as their output is not held to the log format. The regex must
    // match the whole text, so a second line or a missing final newline fails.
    if (c.status == 1) {
      // One log line: local date and time, a blank, the text.
      EXPECT_TRUE(std::regex_match(result->err,
                                   std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n)")))
          << result->err;
    }
    // Holds for -h as well: help must not go to standard output.
    EXPECT_EQ(result->out, "");
  }
}

// A rule file that cannot be read ends start-up with its error; a FIFO is refused at once instead
// of holding the open until a writer comes.
TEST(TovikCoreBinary, RefusesRuleFilesItCannotRead) {
  const std::string binary = TOVIK_BINARY_DIR "/cmd/tovik-core/tovik-core";
  base::testfs::TempDir tmp("tovik-core-rules");
  const std::string fifo = tmp.Path() + "/rules.fifo";
  // Nothing opens the FIFO for writing, so a plain blocking open for reading would wait without
  // end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = tmp.Path() + "/missing.json";
  // The three paths fail at different steps, and the text shows which: the FIFO and the missing
  // file are refused at "open", while a directory opens and fails at "read".
  const struct {
    std::string rules, stderr_end;
  } cases[] = {
      {fifo, " open " + fifo + ": not a regular file\n"},
      {missing, " open " + missing + ": no such file or directory\n"},
      {tmp.Path(), " read " + tmp.Path() + ": is a directory\n"},
  };
  for (const auto& c : cases) {
    // Both -rules and -mapping-ledger are given, because a run without them ends earlier with "
    // -rules and -mapping-ledger are required" and would not reach the rule file.
    const auto result = base::RunProcess(
        {.argv = {binary, "-rules", c.rules, "-mapping-ledger", tmp.Path() + "/ledger"},
         .timeout = std::chrono::seconds(10),
         .env = std::vector<std::string>{"VELDRA_CLIENT_TOKEN=token"}});
    ASSERT_TRUE(result) << result.error().Text();
    // This is the check that matters for the FIFO: a start-up stuck in open would use up the 10
    // seconds instead of exiting with status 1.
    EXPECT_FALSE(result->timed_out) << c.rules;
    EXPECT_EQ(result->exit_status, 1) << c.rules << "\n" << result->err;
    EXPECT_TRUE(std::regex_match(result->err,
                                 std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n)")))
        << result->err;
    EXPECT_TRUE(result->err.ends_with(c.stderr_end)) << result->err;
  }
}

// Run as another user through setpriv, which sets the IDs in its own process and then runs the
// binary.
TEST(TovikCoreBinary, RecoveryRefusesACallerWithoutRootBeforeItTouchesAnything) {
  // Changing to another user ID needs root, so elsewhere the test is skipped rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the binary as another user";
  const std::string binary = TOVIK_BINARY_DIR "/cmd/tovik-core/tovik-core";
  base::testfs::TempDir tmp("tovik-core-recover");
  // The directory is named but not created, so finding it after the run would mean that the binary
  // made it.
  const std::string state_dir = tmp.Path() + "/state";
  const auto result = base::RunProcess(
      {.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", binary,
                "-recover-system", "-system-state", state_dir + "/managed-network.json"},
       .timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->exit_status, 1) << result->err;
  // The full message is matched here, not just its end. The parentheses around sudo are escaped
  // because they are literal text in the message.
  EXPECT_TRUE(std::regex_match(
      result->err,
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} -recover-system requires root \(sudo\)\n)")))
      << result->err;
  EXPECT_EQ(result->out, "");
  EXPECT_FALSE(std::filesystem::exists(state_dir));
}

}  // namespace
}  // namespace tovik::core
