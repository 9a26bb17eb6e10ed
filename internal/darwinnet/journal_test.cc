/*
 * Tests the journal in three layers: its JSON text, the rules a record must meet, and saving and
 * locking with real files. FullState and EmptyState are the two valid records that the cases start
 * from; a refusal case changes a copy just far enough to break one rule and then compares the
 * exact message. The file tests work in a fresh temporary directory and follow the path of a real
 * run through LockState, SaveState and UnlockState. Those that take the lock have to run as root,
 * because a state directory with another owner is refused.
 */
#include "internal/darwinnet/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/test_files.h"
#include "internal/darwinnet/policy.h"

namespace tovik::darwinnet {
namespace {

using base::testfs::ReadFile;
using base::testfs::TempDir;
using base::testfs::WriteFile;

base::IPPrefix P(std::string_view text) { return *base::IPPrefix::parse(text); }

// Every field differs from its default, so one that is lost in encoding or decoding shows up in
// the comparison. The fields also fit together: the known address lies outside the blocked
// 2001:db8::/32, the installed route is the first of proxy_routes, and the resolver is one of the
// domains.
ManagedState FullState() {
  ManagedState s;
  s.interface = "utun7";
  s.dns_listen = "127.0.0.1:19553";
  s.domains = {"example.com", "example.org"};
  s.blocked_ips = {P("203.0.113.0/24"), P("2001:db8::/32")};
  s.known_ipv6 = {P("2001:db9::1/128")};
  s.proxy_routes = {P("198.51.100.0/24"), P("192.0.2.0/25")};
  s.installed_proxy_routes = {P("198.51.100.0/24")};
  s.created_dir = true;
  s.pf_loaded = true;
  s.pf_token = "1234567890";
  s.route = true;
  s.resolvers = {"example.org"};
  return s;
}

// Sets just the interface and the listener; the empty lists, the empty token and the false flags
// left at their defaults are valid as they are.
ManagedState EmptyState() {
  ManagedState s;
  s.interface = "utun0";
  s.dns_listen = "127.0.0.1:53";
  return s;
}

// Compares the text byte for byte, so a change in key order, spacing or number of keys fails here
// even if decoding would still accept it.
TEST(JournalEncode, WritesKeysInFixedOrderCompactly) {
  EXPECT_EQ(EncodeState(FullState()),
            R"({"interface":"utun7","dns_listen":"127.0.0.1:19553",)"
            R"("domains":["example.com","example.org"],)"
            R"("blocked_ips":["203.0.113.0/24","2001:db8::/32"],)"
            R"("known_ipv6":["2001:db9::1/128"],)"
            R"("proxy_routes":["198.51.100.0/24","192.0.2.0/25"],)"
            R"("installed_proxy_routes":["198.51.100.0/24"],)"
            R"("created_dir":true,"pf_loaded":true,"pf_token":"1234567890","route":true,)"
            R"("resolvers":["example.org"]})");
}

// The four prefix lists disappear from the text, while domains and resolvers stay as null.
TEST(JournalEncode, OmitsEmptyPrefixListsAndWritesEmptyNamesAsNull) {
  EXPECT_EQ(
      EncodeState(EmptyState()),
      R"({"interface":"utun0","dns_listen":"127.0.0.1:53","domains":null,)"
      R"("created_dir":false,"pf_loaded":false,"pf_token":"","route":false,"resolvers":null})");
}

// EmptyState matters here as well: it takes the decoder through missing keys and null lists, which
// FullState does not contain.
TEST(JournalDecode, ReadsBackWhatItWrites) {
  for (const ManagedState& state : {FullState(), EmptyState()}) {
    auto decoded = DecodeState(EncodeState(state));
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(*decoded, state);
  }
}

// Proxy_Routes is read through DecodePrefixes and the other keys directly, so folding of letter
// case is checked on both ways in. The keys left out must not cause an error.
TEST(JournalDecode, IgnoresUnknownKeysAndLetterCase) {
  auto decoded = DecodeState(
      R"({"INTERFACE":"utun3","Dns_Listen":"127.0.0.1:53","extra":[1,2],"domains":null,)"
      R"("Proxy_Routes":["192.0.2.0/24"]})");
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->interface, "utun3");
  EXPECT_EQ(decoded->dns_listen, "127.0.0.1:53");
  EXPECT_EQ(decoded->proxy_routes, std::vector<base::IPPrefix>{P("192.0.2.0/24")});
}

TEST(JournalDecode, RefusesUnreadableText) {
  // The texts fail at different stages: the first two as JSON, the second because of what follows
  // the object, then a string for a flag, a prefix without its length, and a number in a list of
  // names. All have to come out with the same leading text.
  for (std::string_view text : {"not json", R"({"interface":"utun0"} x)", R"({"route":"yes"})",
                                R"({"proxy_routes":["192.0.2.0"]})", R"({"domains":[1]})"}) {
    auto decoded = DecodeState(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_TRUE(decoded.error().Text().starts_with("managed network: unreadable state: "))
        << decoded.error().Text();
  }
}

TEST(JournalValidate, AcceptsFullAndEmptyRecords) {
  EXPECT_TRUE(ValidateState(FullState()));
  EXPECT_TRUE(ValidateState(EmptyState()));
}

TEST(JournalValidate, RefusesEachBrokenInvariantWithItsText) {
  struct Case {
    const char* name;
    std::function<void(ManagedState&)> change;
    const char* text;
  };
  // Messages that start with "invalid stored managed network:" come from ValidateBase and were
  // wrapped by ValidateState; the rest appear as their own check wrote them.
  const std::vector<Case> cases = {
      {"interface", [](ManagedState& s) { s.interface = "en0"; }, "invalid stored utun interface"},
      {"bare utun", [](ManagedState& s) { s.interface = "utun"; }, "invalid stored utun interface"},
      {"listener", [](ManagedState& s) { s.dns_listen = "10.0.0.1:53"; },
       "invalid stored managed network: managed network: DNS listener must be loopback IPv4:port"},
      {"port zero", [](ManagedState& s) { s.dns_listen = "127.0.0.1:0"; },
       "invalid stored managed network: managed network: DNS listener must be loopback IPv4:port"},
      {"domain case", [](ManagedState& s) { s.domains = {"Example.com"}; },
       "invalid stored managed network: managed network: invalid or duplicate scoped DNS domain"},
      {"domain twice", [](ManagedState& s) { s.domains = {"a.com", "a.com"}; },
       "invalid stored managed network: managed network: invalid or duplicate scoped DNS domain"},
      {"blocked host bits", [](ManagedState& s) { s.blocked_ips = {P("203.0.113.1/24")}; },
       "managed network: invalid or duplicate blocked IP range"},
      {"blocked mapped", [](ManagedState& s) { s.blocked_ips = {P("::ffff:1.2.3.0/120")}; },
       "managed network: invalid or duplicate blocked IP range"},
      {"blocked limit",
       [](ManagedState& s) {
         s.blocked_ips.clear();
         // The bound is inclusive, so the list ends up one entry over the limit. The addresses are
         // consecutive /32 ranges, all different, so the count is at fault and not a duplicate.
         for (std::uint32_t i = 0; i <= kMaxBlockedIPs; ++i) {
           s.blocked_ips.push_back(*base::IPPrefix::Make(base::IPAddr::V4(0x0b000000 + i), 32));
         }
       },
       "managed network: too many blocked IP ranges"},
      {"known not /128", [](ManagedState& s) { s.known_ipv6 = {P("2001:db9::/64")}; },
       "managed network: invalid or duplicate known IPv6 address"},
      {"known inside blocked", [](ManagedState& s) { s.known_ipv6 = {P("2001:db8::5/128")}; },
       "stored known IPv6 duplicates static block policy"},
      {"proxy over subnet", [](ManagedState& s) { s.proxy_routes = {P("10.254.0.0/16")}; },
       "managed network: invalid or duplicate proxy IPv4 range"},
      {"proxy IPv6", [](ManagedState& s) { s.proxy_routes = {P("2001:db8::/48")}; },
       "managed network: invalid or duplicate proxy IPv4 range"},
      {"installed out of order",
       [](ManagedState& s) {
         s.proxy_routes = {P("192.0.2.0/24"), P("198.51.100.0/24")};
         // The route is part of the policy but is not its first entry, so membership alone is not
         // enough to pass.
         s.installed_proxy_routes = {P("198.51.100.0/24")};
       },
       "stored proxy route outside policy"},
      {"installed too many",
       [](ManagedState& s) {
         s.proxy_routes = {P("192.0.2.0/24"), P("198.51.100.0/24")};
         // The first two entries match the policy and the third goes past its end, so this must be
         // caught by comparing the sizes before the elements.
         s.installed_proxy_routes = {P("192.0.2.0/24"), P("198.51.100.0/24"), P("192.0.2.0/24")};
       },
       "invalid stored proxy route progress"},
      {"token letter", [](ManagedState& s) { s.pf_token = "12a"; }, "invalid stored PF token"},
      {"resolver twice", [](ManagedState& s) { s.resolvers = {"example.com", "example.com"}; },
       "duplicate stored resolver"},
      {"resolver outside", [](ManagedState& s) { s.resolvers = {"example.net"}; },
       "stored resolver outside managed domains"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps one change from adding to the next.
    ManagedState state = FullState();
    c.change(state);
    auto s = ValidateState(state);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.text) << c.name;
  }
}

// Lists hidden names too, so a leftover temporary would show. Sorting is needed because
// directory_iterator gives entries in no particular order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// The test framework builds a new fixture for each test, so no journal or lock file carries over.
// dir_ has to be declared before path_, whose initializer uses it.
class JournalFiles : public ::testing::Test {
 protected:
  TempDir dir_{"darwinnet"};
  std::string path_ = dir_.Path() + "/managed-network.json";
};

TEST_F(JournalFiles, SaveWritesPrivateJournalAndLeavesNoTemporary) {
  ASSERT_TRUE(SaveState(path_, FullState()));
  EXPECT_EQ(ReadFile(path_), EncodeState(FullState()));
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{"managed-network.json"});
}

TEST_F(JournalFiles, FailedSaveLeavesOldJournalAndNoTemporary) {
  ASSERT_TRUE(SaveState(path_, EmptyState()));
  const std::string old = ReadFile(path_);
  ManagedState invalid = FullState();
  invalid.pf_token = "x";
  // The letter in the token fails validation, so this save ends before any file is created.
  EXPECT_EQ(SaveState(path_, invalid).error().Text(), "invalid stored PF token");
  // A directory in place of the journal makes the rename fail after the temporary is written.
  const std::string blocked = dir_.Path() + "/sub";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((blocked + "/managed-network.json").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((blocked + "/managed-network.json/x").c_str(), 0700), 0);
  EXPECT_FALSE(SaveState(blocked + "/managed-network.json", FullState()));
  // Here the temporary had already been written, so the listing shows that it is removed when the
  // rename fails.
  EXPECT_EQ(Names(blocked), std::vector<std::string>{"managed-network.json"});
  EXPECT_EQ(ReadFile(path_), old);
  EXPECT_EQ(Names(dir_.Path()), (std::vector<std::string>{"managed-network.json", "sub"}));
}

// A canonical domain of `length` bytes beginning with `head`, in labels of at most 61 bytes.
std::string DomainOfLength(std::string head, std::size_t length) {
  while (head.size() < length) head += head.size() % 61 == 60 ? '.' : 'a';
  // A domain must not end in a dot. That happens when length is a multiple of 61: for 61, the dot
  // is added at size 60 as the last byte, and turning it into a letter gives one label of 61
  // bytes.
  if (head.back() == '.') head.back() = 'a';
  return head;
}

TEST_F(JournalFiles, SavesNoJournalLargerThanALockReadsBack) {
  // Scoped domains have no limit of their own: enough of them fill a journal to the byte.
  ManagedState state = FullState();
  // Each added domain costs 60 bytes plus two quotes and a comma, 63 in all. The comma always
  // counts because FullState already has domains.
  const std::size_t per_domain = DomainOfLength("d", 60).size() + 3;  // quotes and comma
  std::size_t size = EncodeState(state).size();
  // Tracks the size by addition, since encoding the growing record on each turn would be slow. The
  // loop ends with between 151 and 213 bytes free, which leaves a last name of 148 to 210 bytes,
  // within the usual DNS limit of 253. The six-digit number keeps the names distinct, as
  // validation demands.
  for (int i = 0; size + per_domain + 150 < kMaxStateBytes; ++i, size += per_domain) {
    state.domains.push_back(DomainOfLength(fmt::format("d{:06}", i), 60));
  }
  // What is still free, less the quotes and comma of the last name, so that the text comes to
  // exactly kMaxStateBytes.
  const std::size_t last = kMaxStateBytes - EncodeState(state).size() - 3;
  state.domains.push_back(DomainOfLength("last", last));
  ASSERT_EQ(EncodeState(state).size(), kMaxStateBytes);
  ASSERT_TRUE(SaveState(path_, state));
  base::UniqueFd lock;
  // The read must accept a journal of exactly the maximum size, not just smaller ones.
  auto read = LockState(path_, lock);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->value(), state);
  UnlockState(lock);

  const std::string saved = ReadFile(path_);
  // One more letter in the last name makes the text one byte too long while the record itself
  // stays valid, so the size check alone refuses it.
  state.domains.back() = DomainOfLength("last", last + 1);
  auto refused = SaveState(path_, state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            fmt::format("managed network: state too large ({} bytes, at most {})",
                        kMaxStateBytes + 1, kMaxStateBytes));
  EXPECT_EQ(ReadFile(path_), saved);
  // The lock file is expected in the listing because UnlockState leaves it behind.
  EXPECT_EQ(Names(dir_.Path()),
            (std::vector<std::string>{"managed-network.json", "managed-network.json.lock"}));
}

TEST_F(JournalFiles, LockReadsSavedJournalAndKeepsLockFile) {
  base::UniqueFd lock;
  auto none = LockState(path_, lock);
  ASSERT_TRUE(none) << none.error().Text();
  // No journal yet is a success without a value, and the lock is held all the same.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(lock);
  ASSERT_TRUE(SaveState(path_, FullState()));
  UnlockState(lock);
  EXPECT_FALSE(lock);
  // The second release finds an empty descriptor and must do nothing.
  UnlockState(lock);
  EXPECT_TRUE(std::filesystem::exists(path_ + ".lock"));
  // Locking again has to accept the lock file that the first call created, so the mode it was
  // created with must satisfy the check on existing lock files.
  auto again = LockState(path_, lock);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->value(), FullState());
}

TEST_F(JournalFiles, LockCreatesMissingPrivateDirectories) {
  const std::string deep = dir_.Path() + "/a/b/managed-network.json";
  base::UniqueFd lock;
  // The new directories must come out private at once, because LockState checks the directory
  // right after making it and would otherwise refuse its own work.
  ASSERT_TRUE(LockState(deep, lock));
  struct stat st{};
  ASSERT_EQ(::stat((dir_.Path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Each prepare function sets up one fault under a new directory and returns the path to lock. The
// path cases at the top are refused on their text alone, before anything is created.
TEST_F(JournalFiles, LockRefusesBadPathsAndUnsafeFiles) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> prepare;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"relative", [](const std::string&) { return std::string("var/state.json"); },
       "managed network: state path must be an absolute clean path"},
      {"double slash", [](const std::string& d) { return d + "//state.json"; },
       "managed network: state path must be an absolute clean path"},
      {"dot dot", [](const std::string& d) { return d + "/../state.json"; },
       "managed network: state path must be an absolute clean path"},
      {"trailing slash", [](const std::string& d) { return d + "/state.json/"; },
       "managed network: state path must be an absolute clean path"},
      {"directory is a link",
       [](const std::string& d) {
         ::mkdir((d + "/real").c_str(), 0700);
         ::symlink((d + "/real").c_str(), (d + "/link").c_str());
         // The directory behind the link is private, so the link itself is the reason for the
         // refusal.
         return d + "/link/state.json";
       },
       "managed network: state directory is unsafe"},
      {"directory open to others",
       [](const std::string& d) {
         ::mkdir((d + "/open").c_str(), 0755);
         ::chmod((d + "/open").c_str(), 0755);
         // The mode passed to mkdir is reduced by the umask; the chmod afterwards makes sure that
         // the group and other bits are really set.
         return d + "/open/state.json";
       },
       "managed network: state directory must be root-owned and private"},
      {"lock file open to others",
       [](const std::string& d) {
         WriteFile(d + "/state.json.lock", "", 0644);
         return d + "/state.json";
       },
       "managed network: lock file is unsafe"},
      {"lock file is a link",
       [](const std::string& d) {
         // The target has the right mode and content, so a check that followed the link would
         // wrongly accept it.
         WriteFile(d + "/other", "", 0600);
         ::symlink((d + "/other").c_str(), (d + "/state.json.lock").c_str());
         return d + "/state.json";
       },
       "managed network: lock file is unsafe"},
      {"journal open to others",
       [](const std::string& d) {
         // Read permission for the group is already enough to be refused.
         WriteFile(d + "/state.json", EncodeState(EmptyState()), 0640);
         return d + "/state.json";
       },
       "managed network: state file is unsafe"},
      {"journal is a link",
       [](const std::string& d) {
         WriteFile(d + "/other", EncodeState(EmptyState()), 0600);
         ::symlink((d + "/other").c_str(), (d + "/state.json").c_str());
         return d + "/state.json";
       },
       "managed network: state file is unsafe"},
      {"journal of another user",
       [](const std::string& d) {
         // Mode and content are in order here and only the owner is changed, which leads to the
         // separate message about ownership.
         WriteFile(d + "/state.json", EncodeState(EmptyState()), 0600);
         ::chown((d + "/state.json").c_str(), 1000, 1000);
         return d + "/state.json";
       },
       "managed network: state file must be root-owned"},
      {"journal invalid",
       [](const std::string& d) {
         ManagedState s = FullState();
         s.resolvers = {"example.net"};
         // Written directly, because SaveState would refuse this record and the case would never
         // reach the read.
         WriteFile(d + "/state.json", EncodeState(s), 0600);
         return d + "/state.json";
       },
       "stored resolver outside managed domains"},
      {"journal trailing data",
       [](const std::string& d) {
         // Both objects are well formed on their own; the second one after the first is what makes
         // the text unreadable.
         WriteFile(d + "/state.json", EncodeState(EmptyState()) + "{}", 0600);
         return d + "/state.json";
       },
       "managed network: unreadable state: json: trailing data"},
  };
  for (const Case& c : cases) {
    TempDir dir("darwinnet-case");
    const std::string path = c.prepare(dir.Path());
    const std::string before = ReadFile(path);
    base::UniqueFd lock;
    auto result = LockState(path, lock);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Text(), c.text) << c.name;
    // A refusal must leave the file at the journal's path as it was, whichever check caused it.
    EXPECT_EQ(ReadFile(path), before) << c.name;
  }
}

TEST_F(JournalFiles, LockHeldByAnotherProcessIsRefused) {
  const std::string lock_path = path_ + ".lock";
  // Created beforehand with the mode that LockState demands, so the refusal can come from the lock
  // and not from the file check.
  WriteFile(lock_path, "", 0600);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child leads a process group of its own, so that kill(-holder) also ends the shell and the
  // sleep, which may hold the lock through an inherited descriptor. The word "held" is printed
  // only after flock has taken the lock.
  if (holder == 0) {
    ::setpgid(0, 0);
    ::dup2(ready[1], 1);
    ::execlp("flock", "flock", "-n", lock_path.c_str(), "sh", "-c", "echo held; sleep 30",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char buf[5] = {};
  // Waits until the lock is really held; without this LockState could get there first. The parent
  // has closed its write end, so a child that fails early gives end of file and not an endless
  // wait.
  ASSERT_EQ(::read(ready[0], buf, 4), 4);
  ::close(ready[0]);
  base::UniqueFd lock;
  auto result = LockState(path_, lock);
  ::kill(-holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kErrStateLocked));
  EXPECT_EQ(result.error().Text(), "managed network: another Client owns the system state");
  // A refused attempt must not hand over a descriptor, or the caller would take itself for the
  // owner.
  EXPECT_FALSE(lock);
}

TEST_F(JournalFiles, LockDescriptorIsNotInherited) {
  base::UniqueFd lock;
  ASSERT_TRUE(LockState(path_, lock));
  // An flock is shared by inherited descriptors, so a tool that outlives the service could
  // otherwise keep the lock taken.
  EXPECT_NE(::fcntl(lock.Get(), F_GETFD) & FD_CLOEXEC, 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // ls lists its own descriptors, which shows what survives an exec. Both pipe ends are
  // close-on-exec, but the copy that dup2 puts on descriptor 1 is not, so the output still
  // arrives.
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execlp("ls", "ls", "-l", "/proc/self/fd", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string listing;
  char buf[4096];
  // Reads until end of file, which comes only because the parent has already closed its own write
  // end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) listing.append(buf, n);
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  // Makes sure that the listing shows real link targets; an empty one would pass the next check
  // without proving anything.
  EXPECT_NE(listing.find("/dev/"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".lock"), std::string::npos) << listing;
}

}  // namespace
}  // namespace tovik::darwinnet
