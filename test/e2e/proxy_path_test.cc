/*
 * Drives real kernel sockets through a running proxy path and checks what the application sees
 * together with what the service logs. The fixture starts a fresh path for each test and resolves
 * bulk.test; Command then opens a connection to it and sends the origin's command line. Log waits
 * come after the socket checks because the service writes its lines from another thread. The tests
 * cover whole transfers, half-closes, resets, flow limits, refusals, UDP flows and the end of the
 * run.
 */
#include "test/e2e/proxy_path.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace tovik::e2e {
namespace {

using namespace std::chrono_literals;

// 52428800 bytes, which is 200 full chunks of the pattern sender.
constexpr std::uint64_t kFiftyMegabytes = 50ull << 20;

// A view, not a copy: the text must outlive the call that uses it.
std::span<const std::uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Stops at a clean end and at an error alike, so tests that must tell them apart use ReceiveAll.
std::string ReadText(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, n);
  return text;
}

// Since each test has its own path, its log starts empty, flow numbers start afresh and no flow
// from another test takes up a slot.
class ProxyPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test meets a null path_.
    if (auto why = netns::UnavailableReason()) GTEST_SKIP() << *why;
    auto path = ProxyPath::Start();
    ASSERT_TRUE(path) << path.error().Text();
    path_ = std::move(*path);
    auto address = path_->Resolve("bulk.test");
    ASSERT_TRUE(address) << address.error().Text();
    bulk_ = *address;
  }

  // A connection to bulk.test:80 that has sent `command`.
  base::UniqueFd Command(std::string_view command) {
    auto fd = path_->Connect(bulk_, 80);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns one. A failed connection yields an empty descriptor.
    EXPECT_TRUE(fd) << fd.error().Text();
    if (!fd) return {};
    EXPECT_TRUE(SendAll(fd->Get(), BytesOf(command)));
    return std::move(*fd);
  }

  std::unique_ptr<ProxyPath> path_;
  std::string bulk_;
};

TEST_F(ProxyPathTest, NamesGetVirtualAddressesThatCarryBulkTransfersWhole) {
  EXPECT_TRUE(bulk_.starts_with("10.254.79.")) << bulk_;
  // Asks twice and wants the same address. The differing fallbacks make two failed lookups compare
  // as "" against "x", so failure cannot pass for equality.
  EXPECT_EQ(path_->Resolve("www.bulk.test").value_or(""),
            path_->Resolve("www.bulk.test").value_or("x"));

  base::UniqueFd download = Command(fmt::format("download {}\n", kFiftyMegabytes));
  const Received got = ReceiveAll(download.Get());
  EXPECT_EQ(got.error, 0) << base::ErrnoText(got.error);
  EXPECT_EQ(got.size, kFiftyMegabytes);
  EXPECT_EQ(got.sha256, PatternSha256(kFiftyMegabytes));

  // The application finishes first: the Exit still answers after the application's end of stream.
  base::UniqueFd upload = Command("upload\n");
  ASSERT_TRUE(SendPattern(upload.Get(), kFiftyMegabytes));
  // The origin sends its digest only after it sees the end of the upload; closing just the sending
  // side leaves the connection open for that answer.
  ASSERT_EQ(::shutdown(upload.Get(), SHUT_WR), 0);
  EXPECT_EQ(ReadText(upload.Get()), PatternSha256(kFiftyMegabytes));
  EXPECT_TRUE(path_->WaitForLog("TCP complete target=bulk.test:80", 5s)) << path_->Log();
  EXPECT_NE(path_->Log().find("TCP opened target=bulk.test:80"), std::string::npos);
}

TEST_F(ProxyPathTest, ExitFinishingFirstLeavesTheApplicationSending) {
  base::UniqueFd conn = Command("finish-first\n");
  char buffer[16];
  // Asks for 16 bytes and waits for all of them, so a return of 3 shows that the stream ended
  // right after "bye".
  ASSERT_EQ(::recv(conn.Get(), buffer, sizeof buffer, MSG_WAITALL), 3);
  EXPECT_EQ(std::string_view(buffer, 3), "bye");
  EXPECT_EQ(::recv(conn.Get(), buffer, sizeof buffer, 0), 0) << "a clean end of stream";
  ASSERT_TRUE(SendAll(conn.Get(), BytesOf("sent after the end")));
  ASSERT_EQ(::shutdown(conn.Get(), SHUT_WR), 0);
  // Proves that the bytes sent after the origin's end of stream crossed the proxy and that the
  // application's own end followed, since the origin stores the text only then.
  EXPECT_EQ(path_->OriginServer().Late(10s), "sent after the end");
  EXPECT_TRUE(path_->WaitForLog("TCP complete target=bulk.test:80", 5s)) << path_->Log();
}

TEST_F(ProxyPathTest, ResetOfTheExitReachesTheApplicationAsAReset) {
  base::UniqueFd conn = Command("reset 1048576\n");
  const Received got = ReceiveAll(conn.Get());
  // The reset must arrive as a reset; a plain close would make a truncated transfer look complete.
  EXPECT_EQ(got.error, ECONNRESET) << "got " << got.size << " bytes and "
                                   << (got.error ? base::ErrnoText(got.error) : "a clean end");
  // An upper bound only, because an abortive close discards what was still unsent.
  EXPECT_LE(got.size, 1048576u);
  EXPECT_TRUE(path_->WaitForLog("TCP failed closed target=bulk.test:80: ", 5s)) << path_->Log();
}

TEST_F(ProxyPathTest, ThirtyThirdConcurrentFlowIsRefusedUntilASlotFrees) {
  // Owning the descriptors here keeps all 32 flows open for the whole test.
  std::vector<base::UniqueFd> held;
  for (int i = 0; i < 32; ++i) held.push_back(Command("hold\n"));
  const auto opened = [&] {
    std::size_t count = 0;
    const std::string log = path_->Log();
    for (auto at = log.find("TCP opened"); at != std::string::npos;
         at = log.find("TCP opened", at + 1)) {
      ++count;
    }
    return count;
  };
  // Polls for up to 500 x 10 ms = 5 s, because a flow is logged as opened some time after the
  // client's connect returns. The limit can be tested only once all 32 are counted.
  for (int i = 0; i < 500 && opened() < 32; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(opened(), 32u) << path_->Log();

  base::UniqueFd refused = Command("download 10\n");
  // The kernel's connect and send still succeed for the refused flow; the refusal shows as a
  // connection that delivers no bytes.
  EXPECT_EQ(ReceiveAll(refused.Get()).size, 0u);
  EXPECT_TRUE(path_->WaitForLog("TCP rejected: concurrent flow limit", 5s)) << path_->Log();

  ::shutdown(held.back().Get(), SHUT_WR);
  // The half-close ends the origin's "hold", which closes without sending anything, so the flow
  // finishes in both directions.
  EXPECT_EQ(ReadText(held.back().Get()), "");
  // None of the other held flows has ended, so this line belongs to the one just closed. Waiting
  // for it ensures the slot is free before the next connection.
  ASSERT_TRUE(path_->WaitForLog("TCP complete target=bulk.test:80", 5s)) << path_->Log();
  base::UniqueFd admitted = Command("download 10\n");
  EXPECT_EQ(ReceiveAll(admitted.Get()).size, 10u);
}

TEST_F(ProxyPathTest, ConnectionWhileTheRelayIsAwayIsClosedAsOffline) {
  // The relay drops the link at its next Pong and refuses every new session.
  path_->Relay().SetBehaviour({.auth_refusal = "EXIT_UNAVAILABLE", .drop_after_pongs = 0});
  // Connecting before the service has noticed the lost link would test a different case.
  ASSERT_TRUE(path_->WaitForLog("RECONNECTING error=", 15s)) << path_->Log();
  base::UniqueFd conn = Command("download 10\n");
  EXPECT_EQ(ReceiveAll(conn.Get()).size, 0u);
  EXPECT_TRUE(path_->WaitForLog("TCP failed closed: Exit session offline", 5s)) << path_->Log();
}

TEST_F(ProxyPathTest, DestinationsWithoutAProxyDecisionAreRefused) {
  // Inside the virtual subnet but leased to nobody.
  auto unleased = path_->Connect("10.254.79.200", 80);
  // The connect is expected to succeed even without a mapping; the refusal follows as a connection
  // that carries nothing.
  ASSERT_TRUE(unleased) << unleased.error().Text();
  EXPECT_EQ(ReceiveAll(unleased->Get()).size, 0u);
  EXPECT_TRUE(path_->WaitForLog("TCP rejected: no active PROXY mapping for 10.254.79.200", 5s))
      << path_->Log();
  // An address rule carries its own range by address.
  auto by_address = path_->Connect("203.0.113.7", 443);
  ASSERT_TRUE(by_address) << by_address.error().Text();
  ASSERT_TRUE(SendAll(by_address->Get(), BytesOf("download 5\n")));
  EXPECT_EQ(ReceiveAll(by_address->Get()).size, 5u);
  EXPECT_TRUE(path_->WaitForLog("TCP opened target=203.0.113.7:443", 5s)) << path_->Log();
  // UDP to the unleased address is dropped as well.
  auto datagram = path_->ConnectUDP("10.254.79.200", 53);
  ASSERT_TRUE(datagram) << datagram.error().Text();
  // The send succeeds locally whatever the service decides, so the log is the evidence of the
  // drop.
  ASSERT_EQ(::send(datagram->Get(), "x", 1, 0), 1);
  EXPECT_TRUE(path_->WaitForLog("UDP rejected: no active PROXY mapping for [10 254 79 200]", 5s))
      << path_->Log();
}

TEST_F(ProxyPathTest, EndOfTheRunMidTransferNeverLooksLikeACleanEnd) {
  base::UniqueFd conn = Command("source\n");
  char buffer[4096];
  // Makes sure data is flowing before the run is stopped, so that the stop really falls in
  // mid-transfer.
  ASSERT_GT(::recv(conn.Get(), buffer, sizeof buffer, 0), 0);
  ASSERT_TRUE(path_->Stop());
  // Replaces the 30 s time-out so that a missing reset fails quickly: the error would then be
  // EAGAIN, not ECONNRESET.
  const timeval shortly{.tv_sec = 1};
  ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &shortly, sizeof shortly);
  // Drains what the kernel still had buffered before the final error; the content does not matter,
  // so hashing is off.
  const Received rest = ReceiveAll(conn.Get(), false);
  EXPECT_EQ(rest.error, ECONNRESET)
      << "after " << rest.size << " more bytes the application read "
      << (rest.error ? base::ErrnoText(rest.error) : "a clean end of stream");
  // Needs no wait, because Stop has joined the run and its log is complete.
  EXPECT_NE(path_->Log().find("TCP failed closed target=bulk.test:80: "), std::string::npos)
      << path_->Log();
}

TEST_F(ProxyPathTest, UDPReachesTheEchoThroughTheStubAddress) {
  auto echo = path_->Resolve("echo.test");
  ASSERT_TRUE(echo) << echo.error().Text();
  // Port 53 on the virtual address belongs to echo.test, not to the DNS stub, which listens on
  // 127.0.0.1.
  auto conn = path_->ConnectUDP(*echo, 53);
  ASSERT_TRUE(conn) << conn.error().Text();
  for (std::string_view datagram : {"first", "second datagram"}) {
    ASSERT_EQ(::send(conn->Get(), datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
    char reply[64] = {};
    // One recv returns one datagram, so the exact length shows that boundaries survive the trip
    // and nothing is merged or split.
    ASSERT_EQ(::recv(conn->Get(), reply, sizeof reply, 0), static_cast<ssize_t>(datagram.size()));
    EXPECT_EQ(std::string_view(reply, datagram.size()), datagram);
  }
  EXPECT_TRUE(path_->WaitForLog("UDP open target=echo.test:53 flow=", 5s)) << path_->Log();
}

TEST_F(ProxyPathTest, UDPSourcesBeyondThirtyTwoQueueOverflowAndEmptyDatagramsAreDropped) {
  auto echo = path_->Resolve("echo.test");
  ASSERT_TRUE(echo) << echo.error().Text();
  // While a source's flow is still opening, 16 datagrams wait and the 17th is dropped.
  path_->Relay().SetBehaviour({.open_delay = 1s});
  auto opening = path_->ConnectUDP(*echo, 53);
  ASSERT_TRUE(opening) << opening.error().Text();
  // All 17 go out within the one-second opening delay, so none can leave the queue before the last
  // arrives.
  for (int i = 0; i < 17; ++i) ASSERT_EQ(::send(opening->Get(), "wait", 4, 0), 4);
  EXPECT_TRUE(path_->WaitForLog("UDP dropped: source queue full", 5s)) << path_->Log();
  // First and last occurrence at the same position means the line was logged exactly once; the
  // wait above has already shown that it is there.
  EXPECT_EQ(path_->Log().find("UDP dropped: source queue full"),
            path_->Log().rfind("UDP dropped: source queue full"))
      << "only the 17th is dropped";
  // Removes the delay so that the flows below open at once.
  path_->Relay().SetBehaviour({});

  // With that one, 31 more sockets fill the 32 sources; replies keep all of them open.
  std::vector<base::UniqueFd> sources;
  for (int i = 0; i < 31; ++i) {
    auto conn = path_->ConnectUDP(*echo, 53);
    ASSERT_TRUE(conn) << conn.error().Text();
    char reply[8];
    ASSERT_EQ(::send(conn->Get(), "ping", 4, 0), 4);
    // Waiting for the reply confirms that this source's flow is open before the next one is added,
    // which keeps the count exact.
    ASSERT_EQ(::recv(conn->Get(), reply, sizeof reply, 0), 4) << "source " << i;
    sources.push_back(std::move(*conn));
  }
  // The 33rd source: the first socket plus the 31 in the loop already hold the 32 places.
  auto extra = path_->ConnectUDP(*echo, 53);
  ASSERT_TRUE(extra) << extra.error().Text();
  ASSERT_EQ(::send(extra->Get(), "ping", 4, 0), 4);
  EXPECT_TRUE(path_->WaitForLog("UDP failed closed: source limit or Exit offline", 5s))
      << path_->Log();

  // Sent from a source that already has a flow, so the source limit cannot be the reason for the
  // rejection. A zero-length send reports 0 on success.
  ASSERT_EQ(::send(sources.front().Get(), "", 0, 0), 0);
  EXPECT_TRUE(path_->WaitForLog("UDP rejected: invalid datagram", 5s)) << path_->Log();
}

// Takes about 26 s: the flow must carry nothing for its whole idle time.
TEST_F(ProxyPathTest, UDPFlowSilentForItsIdleTimeIsClosedAndTheNextDatagramOpensANewOne) {
  auto echo = path_->Resolve("echo.test");
  ASSERT_TRUE(echo) << echo.error().Text();
  auto conn = path_->ConnectUDP(*echo, 53);
  ASSERT_TRUE(conn) << conn.error().Text();
  // Sends one datagram and waits for its echo, comparing lengths only. The socket's 5 s time-out
  // turns a lost reply into false.
  const auto exchange = [&](std::string_view datagram) {
    char reply[64] = {};
    return ::send(conn->Get(), datagram.data(), datagram.size(), 0) ==
               static_cast<ssize_t>(datagram.size()) &&
           ::recv(conn->Get(), reply, sizeof reply, 0) == static_cast<ssize_t>(datagram.size());
  };
  ASSERT_TRUE(exchange("before"));
  // The newline in the text keeps flow=1 from matching flow=10 and the like.
  ASSERT_TRUE(path_->WaitForLog("UDP open target=echo.test:53 flow=1\n", 5s)) << path_->Log();
  // Taken after the last reply, so the measured silence is slightly shorter than the real one.
  const auto silent_from = std::chrono::steady_clock::now();

  // "recv" is from the relay's side, so this is a close sent by the service rather than one the
  // relay began.
  const auto closed_by_client = [](const testrelay::Event& event) {
    return event.kind == "recv" && event.type == protocol::Type::kClose;
  };
  ASSERT_TRUE(path_->Relay().WaitFor(closed_by_client, 35s)) << "the flow was never closed";
  EXPECT_GE(std::chrono::steady_clock::now() - silent_from, 24s) << "closed before its idle time";

  // The same socket is used again, so the service sees the same source address and port; the new
  // flow number shows that the old flow was not revived.
  ASSERT_TRUE(exchange("after"));
  EXPECT_TRUE(path_->WaitForLog("UDP open target=echo.test:53 flow=2\n", 5s)) << path_->Log();
}

TEST_F(ProxyPathTest, RunEndsCleanlyAndRemovesItsInterface) {
  ASSERT_TRUE(path_->Stop());
  // The namespace outlives Stop and goes only in the destructor, so the command can still run
  // inside it.
  auto shown = path_->Ns().Exec({"ip", "link", "show", path_->Interface()}, 10s);
  // Separates a command that could not be run from one that ran and failed; only the latter shows
  // that the interface is gone.
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->Success()) << "the utun outlived the run";
}

}  // namespace
}  // namespace tovik::e2e
