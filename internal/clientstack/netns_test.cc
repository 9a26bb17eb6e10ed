// The stack against the kernel's own TCP and UDP through a TUN device in a namespace of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "internal/clientstack/netns_fixture.h"
#include "internal/clientstack/test_peer.h"

namespace tovik::clientstack {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::uint64_t kHalfCloseSize = 1 << 20;

// Waits for a value the stack side hands over; "" when it never comes.
std::string AwaitText(std::future<std::string>& future) {
  // The time limit keeps a stack coroutine that left early without a value from hanging the test.
  // get() uses the future up, so each future can be awaited here only once.
  return future.wait_for(20s) == std::future_status::ready ? future.get() : "";
}

// recv may return fewer bytes than asked for, so this loops until all n are in. An end of stream
// or an error before that drops what was read and returns "", so a partial text is never taken for
// a whole one.
std::string ReadText(int fd, std::size_t n) {
  std::string text(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = recv(fd, text.data() + got, n - got, 0);
    if (k <= 0) return {};
    got += static_cast<std::size_t>(k);
  }
  return text;
}

// Downloads `size` bytes from the virtual peer and uploads as many to the public one over HTTP,
// expecting both hashes right.
void ExpectHttpRoundTrip(Harness& h, netns::Namespace& ns, std::uint64_t size) {
  asio::co_spawn(h.Io(), AcceptHttp(h.StackServer()), asio::detached);
  std::string down, up;
  h.Run([&] {
    down = HttpDownload(ns, kVirtualPeer, size);
    up = HttpUpload(ns, kPublicPeer, size);
  });
  const std::string want = PatternHash(size);
  EXPECT_EQ(down, want);
  EXPECT_EQ(up, want);
}

TEST_F(NamespaceTest, DownloadAndUploadMatchHashes) {
  Harness h(*ns_);
  ExpectHttpRoundTrip(h, *ns_, 4 << 20);
}

// The kernel's own checks of what the stack sends as super-segments (the checksums it completes,
// the segments it cuts) and of what it hands over, both ways.
TEST_F(NamespaceTest, DownloadAndUploadMatchHashesWithSegmentOffload) {
  Harness h(*ns_, WithSegmentOffload{});
  ExpectHttpRoundTrip(h, *ns_, 16 << 20);
}

// The kernel closes its sending side first; the stack reads to the end, then answers with the
// hash of what it read and more data before it closes.
TEST_F(NamespaceTest, PeerHalfCloseLeavesStackSending) {
  Harness h(*ns_);
  asio::co_spawn(h.Io(),
                 ServeEach(h.StackServer(),
                           [](std::shared_ptr<TCPConn> conn) -> asio::awaitable<void> {
                             netns::Sha256 hash;
                             // ReadToEnd succeeds only once the client's FIN has arrived, so
                             // nothing is written before the kernel has closed its side. That lets
                             // the client send everything before it reads.
                             auto read = co_await ReadToEnd(*conn, hash);
                             if (!read) co_return;
                             std::string digest = hash.Hex();
                             auto bytes =
                                 std::span(reinterpret_cast<const std::uint8_t*>(digest.data()),
                                           digest.size());
                             if (!co_await conn->Write(bytes)) co_return;
                             if (!co_await WritePattern(*conn, kHalfCloseSize)) co_return;
                             conn->Close();
                           }),
                 asio::detached);
  std::string echoed, rest;
  // No real size is -1, so a client that stopped early still fails the checks after Run: an ASSERT
  // inside the lambda leaves only the lambda, not the test.
  std::int64_t rest_size = -1;
  h.Run([&] {
    int fd = ConnectTcp(*ns_, kVirtualPeer, kHTTPPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendPattern(fd, kHalfCloseSize));
    // SHUT_WR sends the FIN but keeps the receiving side open for the answer, which close would
    // give up.
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    // 64 is the length of a SHA-256 digest in hex. Exactly that many bytes are taken, so what
    // remains starts at the pattern's first byte and can be compared with PatternHash.
    echoed = ReadText(fd, 64);
    netns::Sha256 hash;
    rest_size = ReadAll(fd, hash);
    rest = hash.Hex();
    close(fd);
  });
  std::string want = PatternHash(kHalfCloseSize);
  EXPECT_EQ(echoed, want);
  EXPECT_EQ(rest_size, static_cast<std::int64_t>(kHalfCloseSize));
  EXPECT_EQ(rest, want);
}

// The stack closes its sending side first; the kernel sees the end of the stream, then still
// sends, and the stack, no longer able to write, reads all of it.
TEST_F(NamespaceTest, StackHalfCloseLeavesPeerSending) {
  Harness h(*ns_);
  std::promise<std::string> stack_result;
  std::string write_after_half_close;
  std::shared_ptr<TCPConn> kept;
  asio::co_spawn(
      h.Io(),
      ServeEach(h.StackServer(),
                [&](std::shared_ptr<TCPConn> conn) -> asio::awaitable<void> {
                  // Keeps the connection object alive after the coroutine ends, so its state can
                  // be checked after Run.
                  kept = conn;
                  if (!co_await WritePattern(*conn, kHalfCloseSize)) co_return;
                  if (!conn->CloseWrite()) co_return;
                  std::uint8_t byte = 0;
                  // A write after CloseWrite must be refused while reading goes on. The text is
                  // stored before set_value, so it is complete by the time the client gets the
                  // future's value.
                  auto refused = co_await conn->Write(std::span(&byte, 1));
                  write_after_half_close = refused ? "accepted" : refused.error().Text();
                  netns::Sha256 hash;
                  auto read = co_await ReadToEnd(*conn, hash);
                  stack_result.set_value(read && *read == kHalfCloseSize ? hash.Hex() : "");
                }),
      asio::detached);
  std::future<std::string> stack_hash = stack_result.get_future();
  std::string downloaded, uploaded;
  std::int64_t downloaded_size = -1;
  h.Run([&] {
    int fd = ConnectTcp(*ns_, kVirtualPeer, kHTTPPort);
    ASSERT_GE(fd, 0);
    netns::Sha256 hash;
    // ReadAll comes to its end at the stack's FIN. The upload starts only after that, so all of it
    // travels while the connection is half closed.
    downloaded_size = ReadAll(fd, hash);
    downloaded = hash.Hex();
    ASSERT_TRUE(SendPattern(fd, kHalfCloseSize));
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    // Waits with the socket still open until the stack has read up to the client's FIN. Only then
    // has the stack seen both directions end, which the TIME_WAIT check below relies on.
    uploaded = AwaitText(stack_hash);
    close(fd);
  });
  std::string want = PatternHash(kHalfCloseSize);
  EXPECT_EQ(downloaded_size, static_cast<std::int64_t>(kHalfCloseSize));
  EXPECT_EQ(downloaded, want);
  EXPECT_EQ(write_after_half_close, "broken pipe");
  EXPECT_EQ(uploaded, want);
  ASSERT_TRUE(kept);
  // Both FINs are acknowledged: the stack, having closed first, waits in TIME_WAIT.
  EXPECT_EQ(kept->State(), TcpState::kTimeWait);
}

TEST_F(NamespaceTest, PeerResetFailsStackRead) {
  Harness h(*ns_);
  std::promise<std::string> read_error;
  asio::co_spawn(h.Io(),
                 ServeEach(h.StackServer(),
                           [&](std::shared_ptr<TCPConn> conn) -> asio::awaitable<void> {
                             netns::Sha256 hash;
                             auto read = co_await ReadToEnd(*conn, hash);
                             // An orderly end is reported as a text of its own, so a FIN in place
                             // of the reset fails the comparison at once instead of timing out.
                             read_error.set_value(read ? "end of stream" : read.error().Text());
                           }),
                 asio::detached);
  std::future<std::string> error = read_error.get_future();
  std::string text;
  h.Run([&] {
    int fd = ConnectTcp(*ns_, kVirtualPeer, kHTTPPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendPattern(fd, 1000));
    // With lingering on and a time of 0, close drops the connection with a reset instead of the
    // usual FIN, so the option has to be set before close.
    linger abortive{.l_onoff = 1, .l_linger = 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
    close(fd);  // sends RST
    text = AwaitText(error);
  });
  EXPECT_EQ(text, "connection reset by peer");
}

struct StackReset {
  const char* name;
  void (*end)(TCPConn&);
};

class StackResetTest : public NamespaceTestWithParam<StackReset> {};

TEST_P(StackResetTest, ReachesPeer) {
  Harness h(*ns_);
  std::shared_ptr<TCPConn> kept;
  asio::co_spawn(h.Io(),
                 ServeEach(h.StackServer(),
                           [&](std::shared_ptr<TCPConn> conn) -> asio::awaitable<void> {
                             kept = conn;
                             std::uint8_t first = 0;
                             // Reads one byte of the request and leaves the rest unread.
                             if (!co_await conn->Read(std::span(&first, 1))) co_return;
                             // With 1 of the 1000 bytes read, 999 are left, and Close must then
                             // reset the connection just as Abort does: an orderly FIN would hide
                             // from the peer that its data was not taken.
                             GetParam().end(*conn);
                           }),
                 asio::detached);
  ssize_t received = 0;
  int error = 0;
  h.Run([&] {
    int fd = ConnectTcp(*ns_, kVirtualPeer, kHTTPPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendPattern(fd, 1000));
    char buffer[64];
    received = recv(fd, buffer, sizeof buffer, 0);
    // Saved before close, which may overwrite errno.
    error = errno;
    close(fd);
  });
  EXPECT_EQ(received, -1);
  EXPECT_EQ(error, ECONNRESET);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->State(), TcpState::kClosed);
}

INSTANTIATE_TEST_SUITE_P(Endings, StackResetTest,
                         ::testing::Values(StackReset{"Abort", [](TCPConn& c) { c.Abort(); }},
                                           StackReset{"CloseWithUnreadData",
                                                      [](TCPConn& c) { c.Close(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NamespaceTest, ManyParallelConnections) {
  constexpr int kConnections = 128;
  constexpr std::uint64_t kSize = 256 << 10;
  Harness h(*ns_);
  asio::co_spawn(h.Io(), AcceptHttp(h.StackServer()), asio::detached);
  // Sized up front, so each thread writes only its own element: no lock is needed and no
  // reallocation can move the strings.
  std::vector<std::string> results(kConnections);
  h.Run([&] {
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.emplace_back([&, i] {
        // The low two bits of i pick the case: 0 downloads from kPublicPeer, 1 downloads from
        // kVirtualPeer, 2 uploads to kPublicPeer and 3 uploads to kVirtualPeer, so 128 connections
        // make 32 of each.
        IPv4 peer = i % 2 ? kVirtualPeer : kPublicPeer;
        results[i] = i % 4 < 2 ? HttpDownload(*ns_, peer, kSize) : HttpUpload(*ns_, peer, kSize);
      });
    }
    // Joined inside the lambda, because the clients need the harness running and destroying a
    // joinable std::thread would end the program.
    for (auto& client : clients) client.join();
  });
  std::string want = PatternHash(kSize);
  for (int i = 0; i < kConnections; ++i) EXPECT_EQ(results[i], want) << "connection " << i;
}

// Datagrams larger than the MTU arrive in fragments that the stack reassembles, and go back in
// fragments that the kernel reassembles.
class UDPFragmentTest : public NamespaceTestWithParam<std::size_t> {};

TEST_P(UDPFragmentTest, DatagramComesBackWhole) {
  const std::size_t size = GetParam();
  Harness h(*ns_);
  asio::co_spawn(h.Io(), EchoUdp(h.StackServer()), asio::detached);
  // One byte more than the largest payload, so an echo that came back too long would show in
  // received instead of being cut to fit.
  std::vector<std::uint8_t> sent(size), echoed(kMaxUDPPayload + 1);
  netns::FillPattern(kPatternSeed, 0, sent);
  ssize_t received = -1;
  h.Run([&] {
    auto fd = ns_->Socket(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(fd);
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    // Without a limit a lost echo would block recv for good; after 10 seconds it returns -1 and
    // the size check fails.
    setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kUDPPort);
    std::memcpy(&to.sin_addr, kVirtualPeer.data(), 4);
    ASSERT_EQ(sendto(*fd, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(size));
    received = recv(*fd, echoed.data(), echoed.size(), 0);
    close(*fd);
  });
  // Divides UDP header plus payload by the 1480 bytes that one fragment carries, rounding up: for
  // 8000 that is (8008 + 1479) / 1480 = 6.
  std::size_t fragments = (size + 8 + 1479) / 1480;
  EXPECT_GE(h.Pump().PacketsIn(), fragments);  // the kernel may send a stray packet of its own
  EXPECT_EQ(h.Pump().PacketsOut(), fragments);
  ASSERT_EQ(received, static_cast<ssize_t>(size));
  echoed.resize(size);
  EXPECT_EQ(echoed, sent);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UDPFragmentTest, ::testing::Values(8000, kMaxUDPPayload));

// Downloads and uploads over an impaired link, every hash still right.
struct LinkCase {
  const char* name;
  netns::Impairment inbound, outbound;
  std::vector<std::pair<std::string, std::string>> sysctls;
};

class LinkTest : public NamespaceTestWithParam<LinkCase> {};

TEST_P(LinkTest, TransfersStayWhole) {
  const LinkCase& link = GetParam();
  // TCP options are settled in the SYN exchange, so the settings must be in place before the first
  // connection.
  for (const auto& [key, value] : link.sysctls) {
    ASSERT_TRUE(ns_->Sysctl(key, value)) << key;
  }
  Harness h(*ns_, link.inbound, link.outbound);
  ExpectHttpRoundTrip(h, *ns_, 4 << 20);
  // The counters are compared with the configured rates as yes or no: a rate above 0 must have hit
  // at least one packet, a rate of 0 none. Otherwise a link that impaired nothing would pass as
  // well.
  const netns::Impairer& in = h.Pump().Inbound();
  const netns::Impairer& out = h.Pump().Outbound();
  // The impairments did happen, in both directions.
  EXPECT_EQ(in.dropped > 0, link.inbound.drop > 0);
  EXPECT_EQ(out.dropped > 0, link.outbound.drop > 0);
  EXPECT_EQ(in.reordered > 0, link.inbound.reorder > 0);
  EXPECT_EQ(out.reordered > 0, link.outbound.reorder > 0);
  EXPECT_EQ(in.duplicated > 0, link.inbound.duplicate > 0);
  EXPECT_EQ(out.duplicated > 0, link.outbound.duplicate > 0);
}

// Rates are fractions, so 0.02 is the 2 percent of the case names. Each direction has a seed of
// its own.
const netns::Impairment kDrop{.drop = 0.02, .seed = 11};
const netns::Impairment kDropBack{.drop = 0.02, .seed = 12};
const netns::Impairment kReorder{.reorder = 0.02, .seed = 13};
const netns::Impairment kReorderBack{.reorder = 0.02, .seed = 14};
const netns::Impairment kMixed{.drop = 0.01, .reorder = 0.01, .duplicate = 0.01, .seed = 15};
const netns::Impairment kMixedBack{.drop = 0.01, .reorder = 0.01, .duplicate = 0.01, .seed = 16};

// These switch an option off on the kernel's side. Without SACK it can acknowledge only up to the
// first gap; without window scaling it can advertise no more than 65,535 bytes.
const std::pair<std::string, std::string> kNoSack{"net.ipv4.tcp_sack", "0"};
const std::pair<std::string, std::string> kNoTimestamps{"net.ipv4.tcp_timestamps", "0"};
const std::pair<std::string, std::string> kNoWindowScaling{"net.ipv4.tcp_window_scaling", "0"};

INSTANTIATE_TEST_SUITE_P(
    Links, LinkTest,
    ::testing::Values(
        LinkCase{"Drop2PercentEachWay", kDrop, kDropBack, {}},
        LinkCase{"Reorder2PercentEachWay", kReorder, kReorderBack, {}},
        LinkCase{"DropReorderDuplicate", kMixed, kMixedBack, {}},
        LinkCase{"PeerWithoutSack", {}, {}, {kNoSack}},
        LinkCase{"PeerWithoutSackDropping", kDrop, kDropBack, {kNoSack}},
        LinkCase{"PeerWithoutTimestamps", kDrop, kDropBack, {kNoTimestamps}},
        LinkCase{"PeerWithoutWindowScaling", {}, {}, {kNoWindowScaling}},
        LinkCase{"PeerWithoutWindowScalingDropping", kDrop, kDropBack, {kNoWindowScaling}},
        LinkCase{
            "PeerWithNoneOfThem", kMixed, kMixedBack, {kNoSack, kNoTimestamps, kNoWindowScaling}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the kernel agreed on with the stack follows its sysctls.
struct OptionCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> sysctls;
  bool sack, window_scaling;
};

class NegotiationTest : public NamespaceTestWithParam<OptionCase> {};

TEST_P(NegotiationTest, FollowsPeerSettings) {
  const OptionCase& option = GetParam();
  for (const auto& [key, value] : option.sysctls) {
    ASSERT_TRUE(ns_->Sysctl(key, value)) << key;
  }
  Harness h(*ns_);
  asio::co_spawn(h.Io(), AcceptHttp(h.StackServer()), asio::detached);
  tcp_info info{};
  bool got = false;
  h.Run([&] {
    // No request is sent: the options are fixed once the handshake is done, so a bare connection
    // is enough.
    int fd = ConnectTcp(*ns_, kVirtualPeer, kHTTPPort);
    ASSERT_GE(fd, 0);
    socklen_t length = sizeof info;
    got = getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0;
    close(fd);
  });
  ASSERT_TRUE(got);
  EXPECT_EQ((info.tcpi_options & TCPI_OPT_SACK) != 0, option.sack);
  EXPECT_EQ((info.tcpi_options & TCPI_OPT_WSCALE) != 0, option.window_scaling);
  if (option.window_scaling) {
    // This is the shift the stack announced for its own window, as the kernel took it from the
    // SYN-ACK. Without scaling there is none to compare.
    EXPECT_EQ(info.tcpi_snd_wscale, kWindowShift);
  }
  // 40 is 20 bytes of IPv4 header and 20 of TCP header. Agreed timestamps would take 12 more from
  // each segment, so this also expects that none were agreed.
  EXPECT_EQ(info.tcpi_snd_mss, kMTU - 40);
}

INSTANTIATE_TEST_SUITE_P(Options, NegotiationTest,
                         ::testing::Values(OptionCase{"Defaults", {}, true, true},
                                           OptionCase{"NoSack", {kNoSack}, false, true},
                                           OptionCase{
                                               "NoWindowScaling", {kNoWindowScaling}, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovik::clientstack
