#include "test/e2e/proxy_path.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace tovik::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kFiftyMegabytes = 50ull << 20;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string readText(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, n);
  return text;
}

class ProxyPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns::unavailable_reason()) GTEST_SKIP() << *why;
    auto path = ProxyPath::Start();
    ASSERT_TRUE(path) << path.error().text();
    path_ = std::move(*path);
    auto address = path_->resolve("bulk.test");
    ASSERT_TRUE(address) << address.error().text();
    bulk_ = *address;
  }

  // A connection to bulk.test:80 that has sent `command`.
  base::UniqueFd command(std::string_view command) {
    auto fd = path_->connect(bulk_, 80);
    EXPECT_TRUE(fd) << fd.error().text();
    if (!fd) return {};
    EXPECT_TRUE(sendAll(fd->get(), bytesOf(command)));
    return std::move(*fd);
  }

  std::unique_ptr<ProxyPath> path_;
  std::string bulk_;
};

TEST_F(ProxyPathTest, NamesGetVirtualAddressesThatCarryBulkTransfersWhole) {
  EXPECT_TRUE(bulk_.starts_with("10.254.79.")) << bulk_;
  EXPECT_EQ(path_->resolve("www.bulk.test").value_or(""),
            path_->resolve("www.bulk.test").value_or("x"));

  base::UniqueFd download = command(fmt::format("download {}\n", kFiftyMegabytes));
  const Received got = receiveAll(download.get());
  EXPECT_EQ(got.error, 0) << base::errno_text(got.error);
  EXPECT_EQ(got.size, kFiftyMegabytes);
  EXPECT_EQ(got.sha256, patternSha256(kFiftyMegabytes));

  // The application finishes first: the Exit still answers after the application's end of stream.
  base::UniqueFd upload = command("upload\n");
  ASSERT_TRUE(sendPattern(upload.get(), kFiftyMegabytes));
  ASSERT_EQ(::shutdown(upload.get(), SHUT_WR), 0);
  EXPECT_EQ(readText(upload.get()), patternSha256(kFiftyMegabytes));
  EXPECT_TRUE(path_->waitForLog("TCP complete target=bulk.test:80", 5s)) << path_->log();
  EXPECT_NE(path_->log().find("TCP opened target=bulk.test:80"), std::string::npos);
}

TEST_F(ProxyPathTest, ExitFinishingFirstLeavesTheApplicationSending) {
  base::UniqueFd conn = command("finish-first\n");
  char buffer[16];
  ASSERT_EQ(::recv(conn.get(), buffer, sizeof buffer, MSG_WAITALL), 3);
  EXPECT_EQ(std::string_view(buffer, 3), "bye");
  EXPECT_EQ(::recv(conn.get(), buffer, sizeof buffer, 0), 0) << "a clean end of stream";
  ASSERT_TRUE(sendAll(conn.get(), bytesOf("sent after the end")));
  ASSERT_EQ(::shutdown(conn.get(), SHUT_WR), 0);
  EXPECT_EQ(path_->origin().late(10s), "sent after the end");
  EXPECT_TRUE(path_->waitForLog("TCP complete target=bulk.test:80", 5s)) << path_->log();
}

TEST_F(ProxyPathTest, ResetOfTheExitReachesTheApplicationAsAReset) {
  base::UniqueFd conn = command("reset 1048576\n");
  const Received got = receiveAll(conn.get());
  EXPECT_EQ(got.error, ECONNRESET) << "got " << got.size << " bytes and "
                                   << (got.error ? base::errno_text(got.error) : "a clean end");
  EXPECT_LE(got.size, 1048576u);
  EXPECT_TRUE(path_->waitForLog("TCP failed closed target=bulk.test:80: ", 5s)) << path_->log();
}

TEST_F(ProxyPathTest, ThirtyThirdConcurrentFlowIsRefusedUntilASlotFrees) {
  std::vector<base::UniqueFd> held;
  for (int i = 0; i < 32; ++i) held.push_back(command("hold\n"));
  const auto opened = [&] {
    std::size_t count = 0;
    const std::string log = path_->log();
    for (auto at = log.find("TCP opened"); at != std::string::npos;
         at = log.find("TCP opened", at + 1)) {
      ++count;
    }
    return count;
  };
  for (int i = 0; i < 500 && opened() < 32; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(opened(), 32u) << path_->log();

  base::UniqueFd refused = command("download 10\n");
  EXPECT_EQ(receiveAll(refused.get()).size, 0u);
  EXPECT_TRUE(path_->waitForLog("TCP rejected: concurrent flow limit", 5s)) << path_->log();

  ::shutdown(held.back().get(), SHUT_WR);
  EXPECT_EQ(readText(held.back().get()), "");
  ASSERT_TRUE(path_->waitForLog("TCP complete target=bulk.test:80", 5s)) << path_->log();
  base::UniqueFd admitted = command("download 10\n");
  EXPECT_EQ(receiveAll(admitted.get()).size, 10u);
}

TEST_F(ProxyPathTest, DestinationsWithoutAProxyDecisionAreRefused) {
  // Inside the virtual subnet but leased to nobody.
  auto unleased = path_->connect("10.254.79.200", 80);
  ASSERT_TRUE(unleased) << unleased.error().text();
  EXPECT_EQ(receiveAll(unleased->get()).size, 0u);
  EXPECT_TRUE(path_->waitForLog("TCP rejected: no active PROXY mapping for 10.254.79.200", 5s))
      << path_->log();
  // An address rule carries its own range by address.
  auto byAddress = path_->connect("203.0.113.7", 443);
  ASSERT_TRUE(byAddress) << byAddress.error().text();
  ASSERT_TRUE(sendAll(byAddress->get(), bytesOf("download 5\n")));
  EXPECT_EQ(receiveAll(byAddress->get()).size, 5u);
  EXPECT_TRUE(path_->waitForLog("TCP opened target=203.0.113.7:443", 5s)) << path_->log();
  // UDP to the unleased address is dropped as well.
  auto datagram = path_->connectUDP("10.254.79.200", 53);
  ASSERT_TRUE(datagram) << datagram.error().text();
  ASSERT_EQ(::send(datagram->get(), "x", 1, 0), 1);
  EXPECT_TRUE(path_->waitForLog("UDP rejected: no active PROXY mapping for [10 254 79 200]", 5s))
      << path_->log();
}

TEST_F(ProxyPathTest, EndOfTheRunMidTransferNeverLooksLikeACleanEnd) {
  base::UniqueFd conn = command("source\n");
  char buffer[4096];
  ASSERT_GT(::recv(conn.get(), buffer, sizeof buffer, 0), 0);
  ASSERT_TRUE(path_->stop());
  const timeval shortly{.tv_sec = 3};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &shortly, sizeof shortly);
  const Received rest = receiveAll(conn.get(), false);
  EXPECT_NE(rest.error, 0) << "the application read a clean end of stream after " << rest.size
                           << " more bytes";
  EXPECT_NE(path_->log().find("TCP failed closed target=bulk.test:80: "), std::string::npos)
      << path_->log();
}

TEST_F(ProxyPathTest, UDPReachesTheEchoThroughTheStubAddress) {
  auto echo = path_->resolve("echo.test");
  ASSERT_TRUE(echo) << echo.error().text();
  auto conn = path_->connectUDP(*echo, 53);
  ASSERT_TRUE(conn) << conn.error().text();
  for (std::string_view datagram : {"first", "second datagram"}) {
    ASSERT_EQ(::send(conn->get(), datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
    char reply[64] = {};
    ASSERT_EQ(::recv(conn->get(), reply, sizeof reply, 0), static_cast<ssize_t>(datagram.size()));
    EXPECT_EQ(std::string_view(reply, datagram.size()), datagram);
  }
  EXPECT_TRUE(path_->waitForLog("UDP open target=echo.test:53 flow=", 5s)) << path_->log();
}

TEST_F(ProxyPathTest, UDPSourcesBeyondThirtyTwoQueueOverflowAndEmptyDatagramsAreDropped) {
  auto echo = path_->resolve("echo.test");
  ASSERT_TRUE(echo) << echo.error().text();
  // While a source's flow is still opening, 16 datagrams wait and the 17th is dropped.
  path_->relay().set_behaviour({.open_delay = 1s});
  auto opening = path_->connectUDP(*echo, 53);
  ASSERT_TRUE(opening) << opening.error().text();
  for (int i = 0; i < 17; ++i) ASSERT_EQ(::send(opening->get(), "wait", 4, 0), 4);
  EXPECT_TRUE(path_->waitForLog("UDP dropped: source queue full", 5s)) << path_->log();
  EXPECT_EQ(path_->log().find("UDP dropped: source queue full"),
            path_->log().rfind("UDP dropped: source queue full"))
      << "only the 17th is dropped";
  path_->relay().set_behaviour({});

  // With that one, 31 more sockets fill the 32 sources; replies keep all of them open.
  std::vector<base::UniqueFd> sources;
  for (int i = 0; i < 31; ++i) {
    auto conn = path_->connectUDP(*echo, 53);
    ASSERT_TRUE(conn) << conn.error().text();
    char reply[8];
    ASSERT_EQ(::send(conn->get(), "ping", 4, 0), 4);
    ASSERT_EQ(::recv(conn->get(), reply, sizeof reply, 0), 4) << "source " << i;
    sources.push_back(std::move(*conn));
  }
  auto extra = path_->connectUDP(*echo, 53);
  ASSERT_TRUE(extra) << extra.error().text();
  ASSERT_EQ(::send(extra->get(), "ping", 4, 0), 4);
  EXPECT_TRUE(path_->waitForLog("UDP failed closed: source limit or Exit offline", 5s))
      << path_->log();

  ASSERT_EQ(::send(sources.front().get(), "", 0, 0), 0);
  EXPECT_TRUE(path_->waitForLog("UDP rejected: invalid datagram", 5s)) << path_->log();
}

// Takes about 26 s: the flow must carry nothing for its whole idle time.
TEST_F(ProxyPathTest, UDPFlowSilentForItsIdleTimeIsClosedAndTheNextDatagramOpensANewOne) {
  auto echo = path_->resolve("echo.test");
  ASSERT_TRUE(echo) << echo.error().text();
  auto conn = path_->connectUDP(*echo, 53);
  ASSERT_TRUE(conn) << conn.error().text();
  const auto exchange = [&](std::string_view datagram) {
    char reply[64] = {};
    return ::send(conn->get(), datagram.data(), datagram.size(), 0) ==
               static_cast<ssize_t>(datagram.size()) &&
           ::recv(conn->get(), reply, sizeof reply, 0) == static_cast<ssize_t>(datagram.size());
  };
  ASSERT_TRUE(exchange("before"));
  ASSERT_TRUE(path_->waitForLog("UDP open target=echo.test:53 flow=1\n", 5s)) << path_->log();
  const auto silentFrom = std::chrono::steady_clock::now();

  const auto closedByClient = [](const testrelay::Event& event) {
    return event.kind == "recv" && event.type == protocol::Type::Close;
  };
  ASSERT_TRUE(path_->relay().wait_for(closedByClient, 35s)) << "the flow was never closed";
  EXPECT_GE(std::chrono::steady_clock::now() - silentFrom, 24s) << "closed before its idle time";

  ASSERT_TRUE(exchange("after"));
  EXPECT_TRUE(path_->waitForLog("UDP open target=echo.test:53 flow=2\n", 5s)) << path_->log();
}

TEST_F(ProxyPathTest, RunEndsCleanlyAndRemovesItsInterface) {
  ASSERT_TRUE(path_->stop());
  auto shown = path_->ns().exec({"ip", "link", "show", path_->interface()}, 10s);
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->success()) << "the utun outlived the run";
}

}  // namespace
}  // namespace tovik::e2e
