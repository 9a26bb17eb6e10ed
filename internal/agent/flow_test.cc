#include <gtest/gtest.h>

#include "internal/agent/link.h"
#include "internal/agent/udp.h"
#include "internal/loop/wait.h"
#include "internal/protocol/udp.h"
#include "test/loopback/sockets.h"
#include "test/relay/harness.h"

namespace tovik::agent {
namespace {

using namespace std::chrono_literals;
using testrelay::Behaviour;
using testrelay::Relay;
using testrelay::RunTask;

protocol::Bytes Bytes(std::string_view text) { return protocol::Bytes(text.begin(), text.end()); }

// TCP and UDP echo servers on loopback, served on the test's loop.
class Echo {
 public:
  static base::Result<std::unique_ptr<Echo>> Start(asio::io_context& io) {
    auto acceptor = testloopback::ListeningTcp(io);
    if (!acceptor) return std::unexpected(acceptor.error());
    auto udp = testloopback::BoundUdp(io);
    if (!udp) return std::unexpected(udp.error());
    std::unique_ptr<Echo> echo(new Echo(std::move(*acceptor), std::move(*udp)));
    asio::co_spawn(io, echo->Accept(), asio::detached);
    asio::co_spawn(io, echo->EchoUdp(), asio::detached);
    return echo;
  }
  std::uint16_t TcpPort() const { return testloopback::PortOf(acceptor_); }
  std::uint16_t UdpPort() const { return testloopback::PortOf(udp_); }

 private:
  Echo(asio::ip::tcp::acceptor acceptor, asio::ip::udp::socket udp)
      : acceptor_(std::move(acceptor)), udp_(std::move(udp)) {}
  asio::awaitable<void> Accept() {
    for (;;) {
      asio::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), EchoTcp(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> EchoTcp(asio::ip::tcp::socket s) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::error_code ec;
      std::size_t n = co_await s.async_read_some(asio::buffer(buf),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        s.shutdown(asio::socket_base::shutdown_send, ec);
        co_return;
      }
      co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  asio::awaitable<void> EchoUdp() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      std::size_t n = co_await udp_.async_receive_from(
          asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await udp_.async_send_to(asio::buffer(buf.data(), n), from,
                                  asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::udp::socket udp_;
};

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = Echo::Start(io_);
    ASSERT_TRUE(echo) << echo.error().Text();
    echo_ = std::move(*echo);
    auto options = testrelay::RelayOptions();
    options.hosts["echo.test:7"] = fmt::format("127.0.0.1:{}", echo_->TcpPort());
    options.hosts["echo.test:53"] = fmt::format("127.0.0.1:{}", echo_->UdpPort());
    auto relay = Relay::Start(options);
    ASSERT_TRUE(relay) << relay.error().Text();
    relay_ = std::move(*relay);
    auto link =
        RunTask(io_, Connect(base::Context::Background(), testrelay::ClientConfig(*relay_)));
    ASSERT_TRUE(link) << link.error().Text();
    link_ = *link;
  }

  base::Result<quic::Stream> OpenTcp(std::uint64_t flow, std::chrono::nanoseconds timeout,
                                     const base::Context& ctx = base::Context::Background()) {
    return RunTask(io_, link_->OpenTCP(ctx, flow, {"echo.test", 7}, timeout));
  }

  asio::io_context io_;
  std::unique_ptr<Echo> echo_;
  std::unique_ptr<Relay> relay_;
  std::shared_ptr<Link> link_;
};

TEST_F(FlowTest, TCPFlowCarriesBytesBothWaysWithHalfClose) {
  auto stream = OpenTcp(1, 5s);
  ASSERT_TRUE(stream) << stream.error().Text();
  auto opens = relay_->Frames("recv", protocol::Type::kOpenTCP);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(
      opens[0].payload,
      fmt::format(R"({{"session_id":"{}","flow_id":1,"target":{{"host":"echo.test","port":7}},)"
                  R"("connect_timeout_ms":5000}})",
                  link_->SessionId()));
  auto hello = Bytes("hello through the relay");
  ASSERT_TRUE(RunTask(io_, stream->Write(hello)));
  ASSERT_TRUE(stream->CloseWrite());
  protocol::Bytes got(hello.size());
  ASSERT_TRUE(RunTask(io_, stream->ReadFull(got)));
  EXPECT_EQ(got, hello);
  std::uint8_t more[1];
  auto end = RunTask(io_, stream->ReadSome(more));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(protocol::kErrEndOfStream))
      << "the echo's half-close comes back as the end";
}

TEST_F(FlowTest, TCPTimeoutMustLieWithinOneMillisecondAndThirtySeconds) {
  struct Case {
    std::chrono::nanoseconds timeout;
    std::optional<std::uint32_t> sent_ms;  // nullopt: refused
  };
  std::vector<Case> cases = {{0ns, {}}, {-1ms, {}},   {500us, {}}, {30s + 1ns, {}},
                             {1ms, 1},  {30s, 30000}, {1900us, 1}};
  std::uint64_t flow = 10;
  for (const Case& c : cases) {
    relay_->ClearEvents();
    auto stream = OpenTcp(++flow, c.timeout);
    auto opens = relay_->Frames("recv", protocol::Type::kOpenTCP);
    if (!c.sent_ms) {
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().Text(), "agent: TCP timeout must be within 1ms..30s");
      EXPECT_TRUE(opens.empty());
      continue;
    }
    ASSERT_EQ(opens.size(), 1u) << c.timeout.count();
    EXPECT_NE(opens[0].payload.find(fmt::format(R"("connect_timeout_ms":{}}})", *c.sent_ms)),
              std::string::npos)
        << opens[0].payload;
  }
}

TEST_F(FlowTest, OpenRefusedBeforeAnyStreamForAnInvalidMessage) {
  auto zero = OpenTcp(0, 5s);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Is(protocol::kErrInvalidMessage)) << zero.error().Text();
  auto bad_host = RunTask(io_, link_->OpenUDP(base::Context::Background(), 3, {"Echo.test", 53}));
  ASSERT_FALSE(bad_host);
  EXPECT_TRUE(bad_host.error().Is(protocol::kErrInvalidMessage));
  EXPECT_TRUE(relay_->Frames("recv", protocol::Type::kOpenTCP).empty());
  EXPECT_TRUE(relay_->Frames("recv", protocol::Type::kOpenUDP).empty());
}

TEST_F(FlowTest, RelayAnswersThatEndTheOpen) {
  struct Case {
    std::string name;
    Behaviour behaviour;
    std::string tcp_error, udp_error;
  };
  Behaviour refuse;
  refuse.open_refusal = "EXIT_DIAL_FAILED";
  Behaviour wrong;
  wrong.open_wrong_flow = true;
  std::vector<Case> cases = {
      {"refusal", refuse, "relay: EXIT_DIAL_FAILED", "relay: EXIT_DIAL_FAILED"},
      {"other flow", wrong, "agent: invalid OPEN_RESULT", "agent: invalid UDP OPEN_RESULT"},
  };
  std::uint64_t flow = 100;
  for (const Case& c : cases) {
    relay_->SetBehaviour(c.behaviour);
    auto tcp = OpenTcp(++flow, 5s);
    ASSERT_FALSE(tcp) << c.name;
    EXPECT_EQ(tcp.error().Text(), c.tcp_error);
    auto udp = RunTask(io_, link_->OpenUDP(base::Context::Background(), ++flow, {"echo.test", 53}));
    ASSERT_FALSE(udp) << c.name;
    EXPECT_EQ(udp.error().Text(), c.udp_error);
  }
  relay_->SetBehaviour({});
  auto unknown =
      RunTask(io_, link_->OpenTCP(base::Context::Background(), 200, {"unknown.test", 80}, 5s));
  ASSERT_FALSE(unknown);
  ASSERT_NE(unknown.error().As<RemoteError>(), nullptr);
  EXPECT_EQ(unknown.error().As<RemoteError>()->code, "EXIT_DIAL_FAILED");
}

TEST_F(FlowTest, CancelWhileWaitingForTheOpenResultCancelsTheStream) {
  Behaviour silent;
  silent.open_silent = true;
  relay_->SetBehaviour(silent);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  asio::steady_timer timer(io_, 100ms);
  timer.async_wait([cancel = cancel](const asio::error_code&) { cancel(); });
  auto started = std::chrono::steady_clock::now();
  auto stream = OpenTcp(7, 5s, ctx);
  ASSERT_FALSE(stream);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(stream.error().Text(), "stream 4 canceled by local with error code 0");
  EXPECT_FALSE(link_->Ended()) << "only the stream ends";
}

TEST_F(FlowTest, LateOpenResultEndsTheOpenAtItsDeadline) {
  Behaviour late;
  late.open_delay = 300ms;
  relay_->SetBehaviour(late);
  auto patient = OpenTcp(20, 1ms);
  EXPECT_TRUE(patient) << "the time-out is the relay's, the open has 5 s more: "
                       << patient.error().Text();

  late.open_delay = 8s;
  relay_->SetBehaviour(late);
  struct Outcome {
    std::optional<base::Error> error;
    std::chrono::steady_clock::duration took{};
  };
  Outcome tcp, udp;
  auto started = std::chrono::steady_clock::now();
  auto finish = [started](Outcome& o) {
    return [&o, started](std::exception_ptr, auto opened) {
      o.error = opened ? base::Error("opened") : opened.error();
      o.took = std::chrono::steady_clock::now() - started;
    };
  };
  const base::Context ctx = base::Context::Background();  // outlives both opens
  asio::co_spawn(io_, link_->OpenTCP(ctx, 21, {"echo.test", 7}, 1s), finish(tcp));
  asio::co_spawn(io_, link_->OpenUDP(ctx, 22, {"echo.test", 53}), finish(udp));
  RunTask(io_, [&]() -> asio::awaitable<int> {
    while (!tcp.error || !udp.error) co_await loop::SleepFor(base::Context::Background(), 10ms);
    co_return 0;
  }());
  for (auto [name, o, want] : {std::tuple{"udp", &udp, 5s}, std::tuple{"tcp", &tcp, 6s}}) {
    EXPECT_TRUE(o->error->Is(quic::kErrDeadline)) << name << ": " << o->error->Text();
    EXPECT_GE(o->took, want - 100ms) << name;
    EXPECT_LT(o->took, want + 1500ms) << name;  // the relay would answer at 8 s
  }
  EXPECT_FALSE(link_->Ended()) << "only the streams end";
}

TEST_F(FlowTest, UDPFlowSendsReceivesAndClosesOnce) {
  auto flow = RunTask(io_, link_->OpenUDP(base::Context::Background(), 5, {"echo.test", 53}));
  ASSERT_TRUE(flow) << flow.error().Text();
  auto opens = relay_->Frames("recv", protocol::Type::kOpenUDP);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(
      opens[0].payload,
      fmt::format(R"({{"session_id":"{}","flow_id":5,"target":{{"host":"echo.test","port":53}}}})",
                  link_->SessionId()));
  auto query = Bytes("a datagram");
  ASSERT_TRUE(RunTask(io_, (*flow)->Send(query)));
  auto answer = RunTask(io_, (*flow)->Receive());
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, query);

  auto empty = RunTask(io_, (*flow)->Send({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "protocol: invalid message: udp payload length");

  EXPECT_TRUE(RunTask(io_, (*flow)->Close()));
  EXPECT_TRUE(RunTask(io_, (*flow)->Close()));
  auto after = RunTask(io_, (*flow)->Send(query));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kErrClosedPipe));
  auto closed = relay_->WaitFor(
      [](auto& e) { return e.kind == "recv" && e.type == protocol::Type::kClose; }, 2s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->payload,
            fmt::format(R"({{"session_id":"{}","flow_id":5}})", link_->SessionId()));
  RunTask(io_, loop::SleepFor(base::Context::Background(), 50ms));
  EXPECT_EQ(relay_->Frames("recv", protocol::Type::kClose).size(), 1u);
}

// What a UDP flow makes of each frame its stream may carry, on a bare connection.
TEST(UDPFlowReceive, FramesOfTheFlowAndOthers) {
  asio::io_context io;
  auto pair = testrelay::ConnectPair(io);
  const std::string session = "00112233445566778899aabbccddeeff";
  auto data = [&](std::string sid, std::uint64_t flow) {
    return *protocol::MarshalUDPData({sid, flow, Bytes("x")});
  };
  auto close = [&](std::string sid, std::uint64_t flow) {
    return *protocol::MarshalMessage(protocol::Close{sid, flow, "INTERNAL"});
  };
  struct Case {
    std::string name;
    protocol::Frame frame;
    std::optional<base::Error> want;  // nullopt: the datagram "x"
  };
  const std::string other = "ffeeddccbbaa99887766554433221100";
  std::vector<Case> cases = {
      {"datagram", data(session, 9), std::nullopt},
      {"datagram of another flow", data(session, 8), protocol::kErrInvalidMessage},
      {"datagram of another session", data(other, 9), protocol::kErrInvalidMessage},
      {"close of the flow", close(session, 9), protocol::kErrEndOfStream},
      {"close of another flow", close(session, 8), protocol::kErrInvalidMessage},
      {"another type", *protocol::MarshalMessage(protocol::Ping{1}), protocol::kErrInvalidMessage},
  };
  for (const Case& c : cases) {
    auto streams = testrelay::OpenStreamPair(io, pair);
    UDPFlow flow(std::move(streams.client), session, 9);
    ASSERT_TRUE(RunTask(io, WriteFrame(streams.server, c.frame)));
    auto got = RunTask(io, flow.Receive());
    if (!c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, Bytes("x"));
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error() == *c.want) << c.name << ": " << got.error().Text();
  }

  auto streams = testrelay::OpenStreamPair(io, pair);
  UDPFlow flow(std::move(streams.client), session, 9);
  (void)flow.SetReadDeadline(quic::Clock::now() + 50ms);
  auto late = RunTask(io, flow.Receive());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(quic::kErrDeadline));
}

// A frame takes only its own bytes from the stream, however they arrive: what follows it (a TCP
// flow's bytes after its open result) is read next.
TEST(ReadFrameTest, LeavesTheBytesAfterTheFrameOnTheStream) {
  asio::io_context io;
  auto pair = testrelay::ConnectPair(io);
  auto frame = *protocol::MarshalMessage(protocol::Ping{7});
  protocol::Bytes wire = *protocol::MarshalFrame(frame);
  const protocol::Bytes after = Bytes("raw flow bytes");
  wire.insert(wire.end(), after.begin(), after.end());
  for (std::size_t piece : {wire.size(), std::size_t{5}, std::size_t{1}}) {
    auto streams = testrelay::OpenStreamPair(io, pair);
    for (std::size_t off = 0; off < wire.size(); off += piece) {
      std::span<const std::uint8_t> part(wire.data() + off, std::min(piece, wire.size() - off));
      ASSERT_TRUE(RunTask(io, streams.server.Write(part)));
      RunTask(io, loop::SleepFor(base::Context::Background(), 1ms));  // one piece at a time
    }
    auto got = RunTask(io, ReadFrame(streams.client));
    ASSERT_TRUE(got) << piece << ": " << got.error().Text();
    EXPECT_EQ(*got, frame) << piece;
    protocol::Bytes rest(after.size());
    ASSERT_TRUE(RunTask(io, streams.client.ReadFull(rest))) << piece;
    EXPECT_EQ(rest, after) << piece;
  }
}

class HeartbeatTest : public FlowTest {
 protected:
  base::Status Beat(std::chrono::nanoseconds interval,
                    const base::Context& ctx = base::Context::Background()) {
    return RunTask(io_, link_->RunHeartbeat(ctx, interval));
  }
};

TEST_F(HeartbeatTest, ZeroIntervalLeavesTheLinkOpen) {
  auto st = Beat(0ns);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "agent: heartbeat interval must be positive");
  EXPECT_FALSE(link_->Ended());
}

TEST_F(HeartbeatTest, PingsUntilTheContextEndsThenClosesTheLink) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 350ms);
  auto st = Beat(100ms, ctx);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(link_->Ended());
  auto pings = relay_->Frames("recv", protocol::Type::kPing);
  EXPECT_GE(pings.size(), 2u);
  EXPECT_LE(pings.size(), 3u);
  auto pongs = relay_->Frames("send", protocol::Type::kPong);
  ASSERT_EQ(pongs.size(), pings.size());
  for (std::size_t i = 0; i < pings.size(); ++i) EXPECT_EQ(pongs[i].payload, pings[i].payload);
  EXPECT_EQ(pings[0].stream, 0);
  auto end = relay_->WaitFor([](auto& e) { return e.kind == "end"; }, 2s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, "Application error 0x0 (remote): agent closed");
}

TEST_F(HeartbeatTest, WrongLateOrMissingPongEndsTheLink) {
  struct Case {
    std::string name;
    Behaviour behaviour;
    std::string want;
  };
  Behaviour wrong, other, missing, late;
  wrong.pong_fault = testrelay::PongFault::kWrongNonce;
  other.pong_fault = testrelay::PongFault::kOtherMessage;
  missing.pong_fault = testrelay::PongFault::kMissing;
  late.pong_delay = 300ms;
  std::vector<Case> cases = {{"wrong nonce", wrong, "agent: invalid PONG"},
                             {"other message", other, "agent: invalid PONG"},
                             {"missing", missing, quic::kErrDeadline.Text()},
                             {"late", late, quic::kErrDeadline.Text()}};
  for (const Case& c : cases) {
    relay_->SetBehaviour(c.behaviour);
    auto link =
        RunTask(io_, Connect(base::Context::Background(), testrelay::ClientConfig(*relay_)));
    ASSERT_TRUE(link);
    auto started = std::chrono::steady_clock::now();
    auto st = RunTask(io_, (*link)->RunHeartbeat(base::Context::Background(), 100ms));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    EXPECT_TRUE((*link)->Ended()) << c.name;
    if (c.want == quic::kErrDeadline.Text()) {
      EXPECT_GE(took, 290ms) << c.name << ": one interval, then twice the interval for the Pong";
    }
    RunTask(io_, loop::SleepFor(base::Context::Background(), 50ms));  // the loop sends the close
    int conn = 2 + static_cast<int>(&c - cases.data());  // the fixture's link is the first
    auto end = relay_->WaitFor(
        [conn](const testrelay::Event& e) { return e.kind == "end" && e.conn == conn; }, 2s);
    ASSERT_TRUE(end) << c.name;
    EXPECT_EQ(end->text, "Application error 0x0 (remote): agent closed") << c.name;
  }
}

TEST_F(HeartbeatTest, LinkClosedByTheRelayEndsWithTheRelaysReason) {
  Behaviour drop;
  drop.drop_after_pongs = 1;
  relay_->SetBehaviour(drop);
  auto link = RunTask(io_, Connect(base::Context::Background(), testrelay::ClientConfig(*relay_)));
  ASSERT_TRUE(link);
  auto st = RunTask(io_, (*link)->RunHeartbeat(base::Context::Background(), 50ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Application error 0x0 (remote): relay dropped the link");
}

}  // namespace
}  // namespace tovik::agent
