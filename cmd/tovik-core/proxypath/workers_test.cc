#include "cmd/tovik-core/proxypath/workers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/clientstack/wire.h"
#include "internal/loop/wait.h"
#include "internal/rules/rules.h"

namespace tovik::core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using clientstack::kProtoUDP;

constexpr std::uint8_t kICMP = 1;

std::uint32_t Address(virtualip::IPv4 addr) {
  return (std::uint32_t{addr[0]} << 24) | (addr[1] << 16) | (addr[2] << 8) | addr[3];
}

// A utun frame (family word first) of one IPv4 packet from 10.254.79.1 with eight bytes of
// transport header, a UDP one with no checksum: source port 4000, destination `port`, "hi".
Bytes Frame(virtualip::IPv4 destination, std::uint8_t protocol, std::uint16_t port = 53) {
  Bytes f = {0, 0, 0, 2};
  Bytes packet(20 + 8 + 2);
  clientstack::WriteIpv4Header(packet.data(), packet.size(), 1, true, false, 0, protocol,
                               Address({10, 254, 79, 1}), Address(destination));
  clientstack::Store16(&packet[20], 4000);
  clientstack::Store16(&packet[22], port);
  clientstack::Store16(&packet[24], 8 + 2);
  packet[28] = 'h';
  packet[29] = 'i';
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

// The texts of every error in the queue, oldest first.
std::vector<std::string> Drain(asio::io_context& io, ErrorQueue& errors) {
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  std::vector<std::string> texts;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto error = co_await errors.Take(ended)) texts.push_back(error->Text());
      },
      [&](std::exception_ptr) { done = true; });
  io.restart();
  while (!done) io.run_one();
  return texts;
}

class TunnelInboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    kernel_.Reset(fds[1]);
    auto device =
        darwinutun::Device::FromDescriptor(io_.get_executor(), base::UniqueFd(fds[0]), "utun9");
    ASSERT_TRUE(device) << device.error().Text();
    device_ = std::move(*device);
    const std::vector<clientstack::IPv4> peers = {{10, 254, 79, 2}};
    const std::vector<std::uint16_t> tcp = {80}, udp = {53};
    auto server = clientstack::Server::NewPorts(io_.get_executor(), peers, tcp, udp);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    auto set = rules::Parse(
        R"({"schema_version":1,"version":1,"rules":[)"
        R"({"id":"range","type":"IP-CIDR","value":"203.0.113.0/24","action":"PROXY"},)"
        R"({"id":"plain","type":"IP-CIDR","value":"198.51.100.0/24","action":"DIRECT"}],)"
        R"("final":"DIRECT"})");
    ASSERT_TRUE(set) << set.error().Text();
    auto map = virtualip::New(*set);
    ASSERT_TRUE(map) << map.error().Text();
    mappings_ = *map;
    char path[] = "/tmp/tovik-workers-log-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    logPath_ = path;
    previousLog_ = base::SetLogFd(fd);
  }
  void TearDown() override {
    if (previousLog_ >= 0) ::close(base::SetLogFd(previousLog_));
    ::unlink(logPath_.c_str());
  }

  void Send(const Bytes& f) {
    ASSERT_EQ(::send(kernel_.Get(), f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  }

  std::string Log() const {
    std::ifstream in(logPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  asio::io_context io_;
  base::UniqueFd kernel_;
  std::unique_ptr<darwinutun::Device> device_;
  std::unique_ptr<clientstack::Server> server_;
  virtualip::MapPtr mappings_;
  std::string logPath_;
  int previousLog_ = -1;
};

TEST_F(TunnelInboundTest, GateAdmitsTheVirtualSubnetAndProxiedRangesAndLogsOnlyRejections) {
  Bytes too_short = {0, 0, 0, 2};
  too_short.resize(4 + 19, 0x45);
  Bytes ipv6 = Frame({10, 254, 79, 2}, kProtoUDP);
  ipv6[3] = 0x1e;
  for (const Bytes& f : {
           too_short,                                // dropped silently
           ipv6,                                     // dropped by the device
           Frame({198, 51, 100, 1}, kProtoUDP),      // DIRECT range: dropped silently
           Frame({192, 0, 2, 1}, kProtoUDP),         // no rule: dropped silently
           Frame({10, 254, 79, 5}, kICMP),           // admitted, then refused
           Frame({203, 0, 113, 7}, kProtoUDP, 0),    // admitted, refused by the stack
           Frame({10, 254, 79, 200}, kProtoUDP),     // any virtual address reaches the stack
           Frame({203, 0, 113, 7}, kProtoUDP, 443),  // a PROXY range by address
       }) {
    Send(f);
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ErrorQueue errors;
  bool ended = false;
  asio::co_spawn(io_, TunnelInbound(ctx, *device_, *server_, mappings_, {}, errors),
                 [&](std::exception_ptr) { ended = true; });
  std::vector<std::string> delivered;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        const loop::CancelWatch watch(ctx, co_await asio::this_coro::executor);
        for (int i = 0; i < 2; ++i) {
          auto datagram = co_await server_->ReadUDP(watch);
          if (!datagram) co_return;
          delivered.push_back(
              fmt::format("{} {}", virtualip::ToString(datagram->peer), datagram->port));
        }
      },
      asio::detached);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (delivered.size() < 2 && std::chrono::steady_clock::now() < until) {
    io_.run_for(10ms);
  }
  cancel();
  while (!ended) io_.run_one();

  EXPECT_EQ(delivered, (std::vector<std::string>{"10.254.79.200 53", "203.0.113.7 443"}));
  const std::string lines = Log();
  EXPECT_NE(lines.find("destination rejected 10.254.79.5: unsupported IP transport\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("destination rejected 203.0.113.7: clientstack: zero destination port\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(std::ranges::count(lines, '\n'), 2) << lines;
  EXPECT_EQ(Drain(io_, errors), std::vector<std::string>{})
      << "the read that the cancellation ended is not reported";
}

TEST(Report, QueuesTheFirstErrorsAndDropsThoseAfterTheEnd) {
  asio::io_context io;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ErrorQueue errors;
  int finished = 0;
  for (int i = 1; i <= 7; ++i) {
    asio::co_spawn(io, Report(ctx, errors, std::unexpected(base::Error(fmt::format("e{}", i)))),
                   [&](std::exception_ptr) { ++finished; });
  }
  asio::co_spawn(io, Report(ctx, errors, base::Status{}), [&](std::exception_ptr) { ++finished; });
  io.run_for(20ms);
  EXPECT_EQ(finished, 7) << "the seventh waits for room";

  std::vector<std::string> taken;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto first = co_await errors.Take(ctx);
        if (first) taken.push_back(first->Text());
      },
      asio::detached);
  io.run_for(20ms);
  EXPECT_EQ(taken, std::vector<std::string>{"e1"});
  EXPECT_EQ(finished, 8) << "room again: the seventh is queued";

  cancel();
  asio::co_spawn(io, Report(ctx, errors, std::unexpected(base::Error("late"))),
                 [&](std::exception_ptr) { ++finished; });
  io.restart();
  io.run_for(20ms);
  EXPECT_EQ(finished, 9);
  EXPECT_EQ(Drain(io, errors), (std::vector<std::string>{"e2", "e3", "e4", "e5", "e6", "e7"}));
}

}  // namespace
}  // namespace tovik::core
