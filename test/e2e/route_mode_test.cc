// A route-mode run with the user's acceleration choices, end to end in a namespace: the control API
// (HTTPS, its CA minted when the test starts) serves the routes and the catalog, the run takes its
// relay from the selected route before every attempt and its rules from the catalog, and the
// choices gate names, flows and packets while the run goes on.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tovik-core/session/session_state.h"
#include "internal/accelchoice/accelchoice.h"
#include "internal/base/test_files.h"
#include "internal/controlclient/client.h"
#include "internal/controlclient/test_server.h"
#include "test/e2e/proxy_path.h"
#include "test/relay/harness.h"
#include "test/relay/pki.h"

namespace tovik::e2e {
namespace {

using namespace std::chrono_literals;
using controlclient::testing::Request;
using controlclient::testing::Response;

// RouteJson takes the first four characters of an id as the route's name, here "0123", "fedc" and
// "0000".
const std::string kRouteA = "0123456789abcdef0123456789abcdef";
const std::string kRouteB = "fedcba9876543210fedcba9876543210";
const std::string kRouteC = "00000000000000000000000000000ccc";
const std::string kDeviceID = "00112233445566778899aabbccddeeff";
// One token serves three places: the credential file, the bearer check in Answer and the relays'
// own token. They must agree, or the run is turned away.
const std::string kDeviceToken(64, 'd');
// What the upstream resolver answers for every name.
const std::string kUpstreamAnswer = "192.0.2.10";

// Items: names under bulk.test and the range 203.0.113.0/24, both proxied, and the range of the
// relay of route C, so that route is refused before it is dialled.
const std::string kCatalog =
    R"({"version":7,"items":[)"
    R"({"id":"bulk-item","name":"Bulk","type":"DOMAIN-SUFFIX","value":"bulk.test","enabled":true},)"
    R"({"id":"range-item","name":"Range","type":"IP-CIDR","value":"203.0.113.0/24","enabled":true},)"
    R"({"id":"relay-c","name":"C","type":"IP-CIDR","value":"127.0.0.3/32","enabled":true}]})";

// A route; one without `ca_pem` is verified with the run's own roots.
std::string RouteJson(const std::string& id, const std::string& relay,
                      const std::string& ca_pem = "") {
  // Stays empty without a certificate, so the field is left out of the JSON altogether instead of
  // being sent as an empty string.
  std::string ca;
  if (!ca_pem.empty()) {
    std::string escaped;
    // PEM text holds no quotes or backslashes, so line feeds are the only characters that need
    // escaping to make a valid JSON string.
    for (char ch : ca_pem) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    ca = fmt::format(R"(,"relay_ca_pem":"{}")", escaped);
  }
  return fmt::format(R"({{"name":"{}","route_id":"{}","relay_address":"{}"{}}})", id.substr(0, 4),
                     id, relay, ca);
}

// An upstream resolver on the namespace's loopback that answers every query with one A record.
class Upstream {
 public:
  // Takes ownership of the descriptor. Members are initialised in declaration order, so thread_
  // must stay the last one: Serve reads fd_ and stopping_ as soon as it starts.
  explicit Upstream(int fd) : fd_(fd), thread_([this] { Serve(); }) {}
  ~Upstream() {
    // The flag goes up before the shutdown wakes the blocked recvfrom, so the loop condition sees
    // it on the next pass. The join then has to finish before fd_ is closed by its own destructor.
    stopping_ = true;
    ::shutdown(fd_.Get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t Port() const {
    // The socket was bound to port 0, so the number the kernel picked has to be read back.
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
  }

 private:
  void Serve() {
    std::vector<std::uint8_t> packet(512);
    while (!stopping_) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_.Get(), packet.data(), packet.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      // Drops anything shorter than a DNS header. It also catches the error and the zero-length
      // return after shutdown, sending both back to the loop condition.
      if (n < 12) continue;
      // The header and the question; whatever came after (an EDNS record) is not answered.
      std::size_t end = 12;
      while (end < static_cast<std::size_t>(n) && packet[end] != 0) end += packet[end] + 1;
      // Steps over the name's closing zero byte, the type and the class. For bulk.test the walk
      // goes 12, 17, 22, and 22 + 5 = 27 is the length of header plus question.
      end += 5;
      // A query cut off inside its question gets no reply; without this check the copy below would
      // read past the received bytes.
      if (end > static_cast<std::size_t>(n)) continue;
      std::vector<std::uint8_t> reply(packet.begin(), packet.begin() + end);
      reply[2] |= 0x80;          // a response
      reply[7] = 1;              // one answer
      // Any additional record was cut off above, so its count must go to zero too, or the reply
      // would announce a record it does not carry.
      reply[9] = reply[11] = 0;  // no authority or additional records
      in_addr addr{};
      ::inet_pton(AF_INET, kUpstreamAnswer.c_str(), &addr);
      const auto* a = reinterpret_cast<const std::uint8_t*>(&addr);
      // 0xc00c is a compression pointer to offset 12, the name in the question. Then come type A,
      // class IN, a TTL of 30 seconds, a length of 4 and the address, already in network order.
      const std::uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0,    1,    0,    0,
                                     0,    30,   0, 4, a[0], a[1], a[2], a[3]};
      reply.insert(reply.end(), std::begin(answer), std::end(answer));
      ::sendto(fd_.Get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
               length);
    }
  }

  base::UniqueFd fd_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// StartPath builds the whole environment through Prepare before the run begins. The run then
// reports through the observe callback into counters that the tests poll with WaitUntil. Tests
// steer the live run through sessions_ and choices_, which they share with it.
class RouteModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns::UnavailableReason()) GTEST_SKIP() << *why;
  }

  // The path in route mode with the choices; `tweak` changes the files or the options last.
  base::Status StartPath(std::function<void(ProxyPath&, core::Options&)> tweak = nullptr) {
    PathOptions options;
    options.relay_token = kDeviceToken;
    // The hook gets the path as an argument because path_ is not assigned until Start has
    // returned.
    options.prepare = [this, tweak](ProxyPath& path, core::Options& opts) -> base::Status {
      // The tweak comes after Prepare so that it can overwrite or delete what Prepare wrote, and
      // it is skipped if Prepare failed.
      if (auto prepared = Prepare(path, opts); !prepared) return prepared;
      if (tweak) tweak(path, opts);
      return {};
    };
    auto path = ProxyPath::Start(std::move(options));
    if (!path) return std::unexpected(path.error());
    path_ = std::move(*path);
    return {};
  }

  // The control API, the relays of routes B and C, the upstream resolver, the credential and the
  // choices, all before the run starts.
  base::Status Prepare(ProxyPath& path, core::Options& opts) {
    netns::Namespace& ns = path.Ns();
    // Created in the namespace so that the run can reach it on that namespace's loopback.
    control_ = ns.InNamespace([&] {
      return std::make_unique<controlclient::testing::Server>(
          [this](const Request& request) { return Answer(request); });
    });
    const std::string dir = path.Files().dir;
    base::testfs::WriteFile(dir + "/control-ca.pem", control_->CaPem());
    ::setenv("TOVIK_CONTROL_API_CA", (dir + "/control-ca.pem").c_str(), 1);
    base::testfs::WriteFile(
        dir + "/device-credential.json",
        fmt::format(R"({{"device_id":"{}","device_token":"{}"}})", kDeviceID, kDeviceToken));

    for (auto [relay, ip] :
         {std::pair{&relay_b_, "127.0.0.2"}, std::pair{&relay_c_, "127.0.0.3"}}) {
      // Each relay gets a certificate for its own loopback address, from a separate CA. That is
      // why routes B and C have to carry a ca_pem while route A does not.
      auto pki = testrelay::MintPki({}, {ip});
      if (!pki) return std::unexpected(pki.error());
      testrelay::Options relay_options = testrelay::RelayOptions();
      relay_options.token = kDeviceToken;
      relay_options.cert_pem = pki->cert_pem;
      relay_options.key_pem = pki->key_pem;
      asio::error_code bad_ip;
      // The error_code overload is used so that nothing is thrown; both addresses are literals
      // from the loop above.
      relay_options.listen.address(asio::ip::make_address_v4(ip, bad_ip));
      auto started = StartRelay(ns, path.OriginServer(), std::move(relay_options));
      if (!started) return std::unexpected(started.error());
      *relay = std::move(*started);
      // Both lists grow in loop order: index 0 is route B and index 1 is route C, as routes_ below
      // relies on.
      relay_addrs_.push_back(fmt::format("{}:{}", ip, (*relay)->Port()));
      route_ca_.push_back(pki->ca_pem);
    }
    routes_ = {
        RouteJson(kRouteA, path.Relay().Addr()),
        RouteJson(kRouteB, relay_addrs_[0], route_ca_[0]),
        RouteJson(kRouteC, relay_addrs_[1], route_ca_[1]),
    };

    auto socket = ns.Socket(AF_INET, SOCK_DGRAM);
    if (!socket) return std::unexpected(socket.error());
    // The port is left at zero, so the kernel chooses a free one, which is read later for
    // dns_upstream.
    const sockaddr_in any{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ::bind(*socket, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    upstream_ = std::make_unique<Upstream>(*socket);

    auto choices = accelchoice::Choices::Open(dir + "/choices.json");
    if (!choices) return std::unexpected(choices.error());
    // The run is handed this same object, so a change made by Disable reaches it without a
    // restart.
    choices_ = *choices;
    // Shared with the run as well; SelectRoute on it is how a test switches routes.
    sessions_ = std::make_shared<core::SessionState>(kRouteA, false);

    // With the fixed relay settings cleared, the relay can only come from the selected route.
    opts.relay.clear();
    opts.server_name.clear();
    opts.node_id.clear();
    opts.control_api = control_->Url();
    opts.route_id = kRouteA;
    opts.device_credential_file = dir + "/device-credential.json";
    opts.choice_file = dir + "/choices.json";
    opts.choices = choices_;
    opts.sessions = sessions_;
    opts.dns_upstream = fmt::format("127.0.0.1:{}", upstream_->Port());
    // Called by the run while the test is waiting, hence the lock. It must not touch path_, which
    // may not be set yet; path_relay_ is there for that reason.
    opts.observe = [this](std::string_view event, std::string_view detail) {
      std::lock_guard lock(mu_);
      if (event == "ready") relay_accepts_at_ready_ = Accepts(path_relay_);
      if (event == "offline") offline_.emplace_back(detail);
      if (event == "connected") ++connected_;
    };
    path_relay_ = &path.Relay();
    return {};
  }

  Response Answer(const Request& request) {
    std::lock_guard lock(mu_);
    // The header name is looked up in lower case. A header that is present with another token
    // gives 401, while a request without one goes on to the path lookup.
    if (request.headers.count("authorization") &&
        request.headers.at("authorization") != "Bearer " + kDeviceToken) {
      return Response{.status = 401, .body = R"({"error":"unauthorized"})"};
    }
    const std::string path = request.Path();
    if (path == "/v1/client/routes") {
      return Response{.body = R"({"routes":[)" + routes_[0] + "," + routes_[1] + "," + routes_[2] +
                              "]}"};
    }
    if (path == "/v1/client/route-status") {
      return Response{
          .body = fmt::format(R"({{"routes":[{{"route_id":"{}","ready":true}}]}})", kRouteA)};
    }
    if (path == "/v1/client/acceleration-catalog") {
      // Lets a test tell a catalog taken from the cache, with no fetch, from one that was
      // downloaded.
      ++catalog_fetches_;
      return Response{.body = kCatalog};
    }
    return Response{.status = 404, .body = R"({"error":"not found"})"};
  }

  // Waits up to 10 s until `done`, asked under the lock of what the run reports, holds.
  template <class F>
  bool WaitUntil(F done) {
    // The lock is released before each sleep so that the callback and the API server can make
    // progress. The condition runs with mu_ held and must not lock it again, so it may read
    // offline_ but not call Offline.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (done()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Takes mu_ itself, so call it only without the lock, as the failure messages do once WaitUntil
  // has returned.
  std::string Offline() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const std::string& why : offline_) all += why + "\n";
    return all;
  }

  // Works on the relay's own event list and takes no lock on mu_, which lets the observe callback
  // call it with mu_ held.
  static int Accepts(const testrelay::Relay* relay) {
    const auto events = relay->Events();
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [](const auto& e) { return e.kind == "accept"; }));
  }

  // What `dig` in the namespace gets for `name` from the service's stub.
  std::string Dig(const std::string& name) {
    auto done = path_->Ns().Exec(
        {"dig", "@127.0.0.1", "-p", "53", "+short", "+time=5", "+tries=1", name, "A"}, 10s);
    // The text can match neither an address prefix nor kUpstreamAnswer, so a failed lookup fails
    // the comparison in the test.
    if (!done || !done->Success()) return "dig failed";
    std::string out = done->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // Downloads `size` pattern bytes from the origin through the path at address:80.
  bool Fetches(const std::string& address, std::uint64_t size) {
    auto socket = path_->Connect(address, 80);
    if (!socket) return false;
    const std::string command = fmt::format("download {}\n", size);
    // A short write counts as a failure, since the origin would be left with half a command.
    if (::write(socket->Get(), command.data(), command.size()) !=
        static_cast<ssize_t>(command.size())) {
      return false;
    }
    const Received got = ReceiveAll(socket->Get());
    // Size and hash are both checked, so a truncated or altered download fails even if the
    // connection ended without an error.
    return got.error == 0 && got.size == size && got.sha256 == PatternSha256(size);
  }

  // Whether a TCP connection to address:80 is set up within `timeout`.
  bool Reaches(const std::string& address, std::chrono::seconds timeout) {
    auto fd = path_->Ns().Socket(AF_INET, SOCK_STREAM);
    if (!fd) return false;
    base::UniqueFd socket(*fd);
    // On Linux the send timeout also bounds connect, which would otherwise keep resending into
    // dropped packets for much longer. Zero would mean no limit, so pass at least one second.
    const timeval tv{.tv_sec = timeout.count()};
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(80)};
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    return ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }

  // SetMany takes the enabled state, hence the negation. A failed assertion returns from this
  // method only, and the test goes on.
  void Disable(const std::string& id, bool disabled) {
    controlrecords::AccelerationCatalog catalog;
    auto decoded = base::json::ReadOne(kCatalog);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(controlrecords::Decode(*decoded, catalog));
    ASSERT_TRUE(choices_->SetMany({id}, !disabled, catalog));
  }

  // Guards what the callback and the API server write while a test reads: catalog_fetches_,
  // relay_accepts_at_ready_, connected_ and offline_.
  std::mutex mu_;
  std::unique_ptr<controlclient::testing::Server> control_;
  std::vector<std::string> routes_;
  std::vector<std::string> relay_addrs_, route_ca_;
  int catalog_fetches_ = 0;
  std::unique_ptr<testrelay::Relay> relay_b_, relay_c_;
  const testrelay::Relay* path_relay_ = nullptr;
  std::unique_ptr<Upstream> upstream_;
  std::shared_ptr<accelchoice::Choices> choices_;
  std::shared_ptr<core::SessionState> sessions_;
  // Starts at -1 so that a value of 0 proves the ready event was seen with no connection made
  // before it.
  int relay_accepts_at_ready_ = -1;
  int connected_ = 0;
  std::vector<std::string> offline_;
  std::unique_ptr<ProxyPath> path_;  // last: the run ends before what it uses goes
};

TEST_F(RouteModeTest, TheSelectedRouteCarriesACatalogNameAndFollowsASwitch) {
  ASSERT_TRUE(StartPath());
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(relay_accepts_at_ready_, 0) << "no relay connection before the ready line";
  }
  ASSERT_TRUE(WaitUntil([&] { return connected_ >= 1; }));
  ASSERT_EQ(Accepts(&path_->Relay()), 1);
  const std::string address = Dig("bulk.test");
  ASSERT_TRUE(address.starts_with("10.254.79.")) << address;
  EXPECT_TRUE(Fetches(address, 100000));

  sessions_->SelectRoute(kRouteB);
  ASSERT_TRUE(WaitUntil([&] { return connected_ >= 2; })) << Offline();
  EXPECT_EQ(Accepts(relay_b_.get()), 1) << "the next attempt goes to route B's relay";
  // The address handed out before the switch has to keep working, because programs may hold on to
  // it.
  EXPECT_TRUE(Fetches(address, 100000));
  // The download alone does not show which relay carried it; a dial event on route B's relay does.
  EXPECT_TRUE(
      relay_b_->WaitFor([](const testrelay::Event& e) { return e.kind == "dial"; }, 5000ms));

  sessions_->SelectRoute(kRouteC);
  ASSERT_TRUE(WaitUntil([&] {
    return std::count_if(offline_.begin(), offline_.end(), [](const std::string& why) {
             return why.find("would intercept Relay/DNS bootstrap 127.0.0.3") != std::string::npos;
           }) >= 3;
  })) << "route C is refused before it is dialled: "
      << Offline();
  EXPECT_EQ(Accepts(relay_c_.get()), 0) << "a relay inside a proxied range is never dialled";
  EXPECT_TRUE(relay_c_->Events().empty());
}

TEST_F(RouteModeTest, ChoicesGateNamesFlowsAndPacketsLive) {
  ASSERT_TRUE(StartPath());
  ASSERT_TRUE(WaitUntil([&] { return connected_ >= 1; }));
  const std::string address = Dig("bulk.test");
  ASSERT_TRUE(address.starts_with("10.254.79.")) << address;
  // Both downloads must work first, or the refusals below would prove nothing.
  ASSERT_TRUE(Fetches(address, 1000));
  ASSERT_TRUE(Fetches("203.0.113.7", 1000));

  Disable("bulk-item", true);
  EXPECT_EQ(Dig("bulk.test"), kUpstreamAnswer) << "a switched-off name resolves normally";
  // Uses the address from before the switch, so the refusal applies to flows and not just to new
  // lookups.
  EXPECT_FALSE(Fetches(address, 1000)) << "its flows are refused";
  Disable("range-item", true);
  // Only the connection attempt is tested, with a short limit, because dropped packets bring no
  // answer that would end it.
  EXPECT_FALSE(Reaches("203.0.113.7", 2s)) << "its packets are dropped";

  Disable("bulk-item", false);
  Disable("range-item", false);
  // The name must get the same address back, not a new one from the range.
  EXPECT_EQ(Dig("bulk.test"), address);
  EXPECT_TRUE(Fetches(address, 1000));
  EXPECT_TRUE(Fetches("203.0.113.7", 1000));
}

TEST_F(RouteModeTest, WithoutACredentialTheRunStartsFromTheCachedCatalog) {
  // Removes the credential Prepare has just written and puts a catalog where the run keeps its
  // cached copy, the choice file's path plus ".catalog".
  ASSERT_TRUE(StartPath([](ProxyPath&, core::Options& opts) {
    std::filesystem::remove(opts.device_credential_file);
    base::testfs::WriteFile(
        opts.choice_file + ".catalog",
        R"({"version":5,"items":[{"id":"echo-item","name":"Echo","type":"DOMAIN",)"
        R"("value":"echo.test","enabled":true}]})");
  }));
  EXPECT_TRUE(Dig("echo.test").starts_with("10.254.79."));
  // The upstream's answer shows that bulk.test is no longer proxied, since the cached catalog
  // lists echo.test alone.
  EXPECT_EQ(Dig("bulk.test"), kUpstreamAnswer) << "the base file's own PROXY rules are replaced";
  std::lock_guard lock(mu_);
  EXPECT_EQ(catalog_fetches_, 0);
}

TEST_F(RouteModeTest, AControlAPIClientThatCannotBeMadeFailsEveryAttemptOnly) {
  std::string client_error;
  ASSERT_TRUE(StartPath([&](ProxyPath&, core::Options& opts) {
    opts.control_api = "ftp://127.0.0.1";
    // The expected text is produced by the client itself from the same URL, so the test does not
    // repeat its wording.
    client_error = controlclient::Client::New(opts.control_api).error().Text();
  }));
  ASSERT_TRUE(WaitUntil([&] {
    // Compares whole strings. A second match shows that the run tried again after the first
    // failure instead of ending.
    return std::count(offline_.begin(), offline_.end(), client_error) >= 2;
  })) << client_error
      << "\n"
      << Offline();
  EXPECT_TRUE(Dig("bulk.test").starts_with("10.254.79.")) << "the base file's rules stay";
}

TEST_F(RouteModeTest, AFetchedCatalogThatCannotBeCachedEndsTheRun) {
  const auto started = StartPath([](ProxyPath&, core::Options& opts) {
    // A directory in the cache file's place makes the final rename fail, while the fetch before it
    // still succeeds.
    std::filesystem::create_directory(opts.choice_file + ".catalog");
  });
  ASSERT_FALSE(started);
  // Only the two ends of the message are compared, as the temporary directory between them differs
  // from run to run.
  EXPECT_TRUE(started.error().Text().starts_with("rename ") &&
              started.error().Text().ends_with("choices.json.catalog: is a directory"))
      << started.error().Text();
  std::lock_guard lock(mu_);
  // Exactly one fetch: the catalog did arrive, and the failure to store it did not lead to another
  // download.
  EXPECT_EQ(catalog_fetches_, 1);
}

}  // namespace
}  // namespace tovik::e2e
