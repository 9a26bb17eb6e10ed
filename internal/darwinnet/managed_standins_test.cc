// The managed network's whole life against the stand-in system tools in their namespace: the real
// tool runner, the namespace's kernel routes and an anchor that really drops packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/test_files.h"
#include "internal/darwinnet/managed.h"
#include "test/standins/fixture.h"

namespace tovik::darwinnet {
namespace {

using base::testfs::ReadFile;
using Prefixes = std::vector<base::IPPrefix>;

// Dereferences the parse result unchecked, so it is only for literals that are known to parse.
base::IPPrefix P(std::string_view text) { return *base::IPPrefix::parse(text); }

constexpr char kJournal[] = "/var/db/tovik_proxy/managed-network.json";
constexpr char kListen[] = "127.0.0.1:19553";
const std::vector<std::string> kDomains = {"example.com", "example.org"};
// The guard text carries this /32 with its length, while the listing shows the bare address;
// ListedGuard expects the second form.
const Prefixes kBlocked = {P("198.51.100.7/32")};
const Prefixes kKnown = {P("2001:db8::1/128")};
const Prefixes kRoutes = {P("203.0.113.0/24"), P("198.18.0.0/15")};

class ManagedStandins : public standins::StandinsTest {
 protected:
  std::unique_ptr<Managed> Record(const std::string& iface) {
    auto record = Managed::New(iface, kListen, kDomains);
    EXPECT_TRUE(record);
    (*record)->SetStatePath(kJournal);
    EXPECT_TRUE((*record)->SetBlockedIPs(kBlocked));
    EXPECT_TRUE((*record)->SetKnownIPv6(kKnown));
    EXPECT_TRUE((*record)->SetProxyRoutes(kRoutes));
    return std::move(*record);
  }

  base::Status InNamespace(const std::function<base::Status()>& step) {
    return env_->InNamespace(step);
  }

  // Shows the IPv4 routes of one device only, so a route that leads through another interface does
  // not count as present.
  std::string Routes(const std::string& device) {
    return Run({"/usr/sbin/ip", "-4", "route", "show", "dev", device}).out;
  }

  // An unreadable state returns an empty list but also records a failure, so it cannot pass for an
  // empty anchor.
  std::vector<std::string> AnchorRules() {
    auto state = env_->ReadState();
    EXPECT_TRUE(state) << state.error().Text();
    return state ? state->anchor_rules : std::vector<std::string>{};
  }

  std::vector<std::string> Tokens() {
    auto state = env_->ReadState();
    return state ? state->tokens : std::vector<std::string>{};
  }

  // 0, or the errno of a UDP send from inside the namespace.
  int SendUdp(const std::string& address) {
    // UDP needs no receiver: a result of 0 says only that the local kernel took the packet, which
    // is enough to tell a routed packet from a dropped one. The errno is read before close, which
    // could overwrite it.
    return env_->InNamespace([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(9)};
      ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
      int result =
          ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ? errno : 0;
      ::close(fd);
      return result;
    });
  }

  // Nothing of the managed network is left on the machine.
  void ExpectClean() {
    EXPECT_EQ(Routes("utun7").find("10.254.79.0/24"), std::string::npos);
    EXPECT_TRUE(AnchorRules().empty());
    EXPECT_TRUE(Tokens().empty());
    // The paths are looked up inside the namespace, where the record wrote them. The resolver
    // directory itself has to be gone, not just the files in it.
    EXPECT_FALSE(env_->InNamespace([] { return std::filesystem::exists(kJournal); }));
    EXPECT_FALSE(env_->InNamespace([] { return std::filesystem::exists(kResolverDir); }));
  }

  // No tool got a descriptor beyond its standard streams, the journal lock included.
  void ExpectNoInheritedDescriptors() {
    // The record holds its journal lock open while the tools run, so a lock descriptor that leaked
    // into a child would show up in these call records.
    for (const standins::CallRecord& call : Calls()) {
      EXPECT_TRUE(call.fds.empty()) << call.tool << " " << call.args.size();
      EXPECT_FALSE(call.unsupported) << call.tool;
    }
  }
};

// The guard of the policy as pfctl lists it back: a full-length prefix as its bare address.
std::vector<std::string> ListedGuard(const std::string& iface) {
  // The order matters because the tests compare whole lists: virtual subnet, proxied routes,
  // blocked range, known IPv6 address. Only the first three lines exempt the utun; the last two
  // drop on every interface.
  const std::string on = "block drop out quick on ! " + iface + " inet from any to ";
  return {on + "10.254.79.0/24", on + "203.0.113.0/24", on + "198.18.0.0/15",
          "block drop out quick inet from any to 198.51.100.7",
          "block drop out quick inet6 from any to 2001:db8::1"};
}

// Follows one run from Start to Close and compares the machine with the journal in between, since
// the journal is what a later run would have to undo the changes from.
TEST_F(ManagedStandins, StartPutsEverythingInPlaceAndCloseLeavesNothingBehind) {
  ASSERT_TRUE(env_->AddUtun("utun7"));
  auto record = Record("utun7");
  auto started = InNamespace([&] { return record->Start(); });
  ASSERT_TRUE(started) << started.error().Text();

  const std::string routes = Routes("utun7");
  for (const char* route : {"10.254.79.0/24", "203.0.113.0/24", "198.18.0.0/15"}) {
    EXPECT_NE(routes.find(route), std::string::npos) << route << " in " << routes;
  }
  EXPECT_EQ(AnchorRules(), ListedGuard("utun7"));
  EXPECT_EQ(Tokens().size(), 1u);
  for (const std::string& domain : kDomains) {
    EXPECT_EQ(ReadFile(env_->HostPath(ResolverPath(domain))), *ResolverContents(domain, kListen));
  }
  auto journal = DecodeState(ReadFile(env_->HostPath(kJournal)));
  ASSERT_TRUE(journal);
  // The journal must name the very token that is active; with any other, a later run could not
  // give this one back.
  EXPECT_EQ(journal->pf_token, Tokens().at(0));
  EXPECT_EQ(journal->installed_proxy_routes, kRoutes);
  EXPECT_EQ(journal->resolvers, kDomains);

  auto closed = InNamespace([&] { return record->Close(); });
  ASSERT_TRUE(closed) << closed.error().Text();
  // ExpectClean looks only for the virtual subnet's route, so a proxied route is checked here.
  EXPECT_EQ(Routes("utun7").find("203.0.113.0/24"), std::string::npos);
  ExpectClean();
  ExpectNoInheritedDescriptors();
}

TEST_F(ManagedStandins, AKilledRunIsAdoptedByTheNextStartWhileTheGuardHolds) {
  // This is the one test here that sends packets and expects a drop, and the one that switches the
  // mirror on.
  ASSERT_TRUE(env_->EnableFirewallMirror());
  ASSERT_TRUE(env_->AddUtun("utun7"));
  auto killed = Record("utun7");
  ASSERT_TRUE(InNamespace([&] { return killed->Start(); }));
  EXPECT_EQ(SendUdp("203.0.113.5"), 0);  // into the utun
  // The defaulted destructor does not call Close; it only destroys the members, and the lock
  // descriptor is one of them.
  killed.reset();                        // as a kill would: the lock goes, everything else stays
  // The kernel removes a device's routes along with the device. The address then follows another
  // route, where the rule "on ! utun7" applies.
  ASSERT_EQ(Run({"/usr/sbin/ip", "link", "delete", "utun7"}).exit_status, 0);
  EXPECT_EQ(SendUdp("203.0.113.5"), EPERM);  // now it would leave by en0: dropped

  ASSERT_TRUE(env_->AddUtun("utun9"));
  // The new run has a different utun name, so adoption must also rewrite the rules: a guard still
  // exempting utun7 would drop what goes out through utun9.
  auto next = Record("utun9");
  auto started = InNamespace([&] { return next->Start(); });
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(AnchorRules(), ListedGuard("utun9"));
  EXPECT_EQ(Tokens().size(), 1u);  // the killed run's token was given back
  EXPECT_NE(Routes("utun9").find("203.0.113.0/24"), std::string::npos);
  EXPECT_EQ(SendUdp("203.0.113.5"), 0);

  ASSERT_TRUE(InNamespace([&] { return next->Close(); }));
  ExpectClean();
  ExpectNoInheritedDescriptors();
}

// Here the journal outlives the rules it describes, and recovery has to finish although the anchor
// no longer matches the saved policy.
TEST_F(ManagedStandins, RecoveryAfterARebootUndoesTheJournalBesideAnEmptyAnchor) {
  ASSERT_TRUE(env_->AddUtun("utun7"));
  auto killed = Record("utun7");
  ASSERT_TRUE(InNamespace([&] { return killed->Start(); }));
  killed.reset();
  ASSERT_TRUE(env_->Reboot());
  // Makes sure the reboot really emptied the anchor; otherwise the test would cover recovery with
  // the guard still loaded.
  ASSERT_TRUE(AnchorRules().empty());

  // No record is built: the journal at this path is all that Recover gets to work from.
  auto recovered = InNamespace([] { return Recover(kJournal); });
  ASSERT_TRUE(recovered) << recovered.error().Text();
  ExpectClean();
  ExpectNoInheritedDescriptors();
}

}  // namespace
}  // namespace tovik::darwinnet
