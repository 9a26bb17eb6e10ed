#include <gtest/gtest.h>

#include "internal/agent/link.h"
#include "internal/agent/udp.h"
#include "internal/agent/wait.h"
#include "internal/protocol/udp.h"
#include "test/relay/harness.h"

namespace tovik::agent {
namespace {

using namespace std::chrono_literals;
using testrelay::Behaviour;
using testrelay::Relay;
using testrelay::run;

protocol::Bytes bytes(std::string_view text) { return protocol::Bytes(text.begin(), text.end()); }

// TCP and UDP echo servers on loopback, served on the test's loop.
class Echo {
 public:
  explicit Echo(asio::io_context& io)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), udp_(io) {
    udp_.open(asio::ip::udp::v4());
    udp_.bind({asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(io, accept(), asio::detached);
    asio::co_spawn(io, echo_udp(), asio::detached);
  }
  std::uint16_t tcp_port() const { return acceptor_.local_endpoint().port(); }
  std::uint16_t udp_port() const { return udp_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      asio::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), echo_tcp(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> echo_tcp(asio::ip::tcp::socket s) {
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
  asio::awaitable<void> echo_udp() {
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
    auto options = testrelay::relay_options();
    options.hosts["echo.test:7"] = fmt::format("127.0.0.1:{}", echo_.tcp_port());
    options.hosts["echo.test:53"] = fmt::format("127.0.0.1:{}", echo_.udp_port());
    auto relay = Relay::Start(options);
    ASSERT_TRUE(relay) << relay.error().text();
    relay_ = std::move(*relay);
    auto link = run(io_, Connect(base::Context::background(), testrelay::client_config(*relay_)));
    ASSERT_TRUE(link) << link.error().text();
    link_ = *link;
  }

  base::Result<quic::Stream> open_tcp(std::uint64_t flow, std::chrono::nanoseconds timeout,
                                      const base::Context& ctx = base::Context::background()) {
    return run(io_, link_->OpenTCP(ctx, flow, {"echo.test", 7}, timeout));
  }

  asio::io_context io_;
  Echo echo_{io_};
  std::unique_ptr<Relay> relay_;
  std::shared_ptr<Link> link_;
};

TEST_F(FlowTest, TCPFlowCarriesBytesBothWaysWithHalfClose) {
  auto stream = open_tcp(1, 5s);
  ASSERT_TRUE(stream) << stream.error().text();
  auto opens = relay_->frames("recv", protocol::Type::OpenTCP);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(
      opens[0].payload,
      fmt::format(R"({{"session_id":"{}","flow_id":1,"target":{{"host":"echo.test","port":7}},)"
                  R"("connect_timeout_ms":5000}})",
                  link_->session_id()));
  auto hello = bytes("hello through the relay");
  ASSERT_TRUE(run(io_, stream->write(hello)));
  ASSERT_TRUE(stream->close_write());
  protocol::Bytes got(hello.size());
  ASSERT_TRUE(run(io_, stream->read_full(got)));
  EXPECT_EQ(got, hello);
  std::uint8_t more[1];
  auto end = run(io_, stream->read_some(more));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(protocol::ErrEndOfStream))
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
    relay_->clear_events();
    auto stream = open_tcp(++flow, c.timeout);
    auto opens = relay_->frames("recv", protocol::Type::OpenTCP);
    if (!c.sent_ms) {
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().text(), "agent: TCP timeout must be within 1ms..30s");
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
  auto zero = open_tcp(0, 5s);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().is(protocol::ErrInvalidMessage)) << zero.error().text();
  auto bad_host = run(io_, link_->OpenUDP(base::Context::background(), 3, {"Echo.test", 53}));
  ASSERT_FALSE(bad_host);
  EXPECT_TRUE(bad_host.error().is(protocol::ErrInvalidMessage));
  EXPECT_TRUE(relay_->frames("recv", protocol::Type::OpenTCP).empty());
  EXPECT_TRUE(relay_->frames("recv", protocol::Type::OpenUDP).empty());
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
    relay_->set_behaviour(c.behaviour);
    auto tcp = open_tcp(++flow, 5s);
    ASSERT_FALSE(tcp) << c.name;
    EXPECT_EQ(tcp.error().text(), c.tcp_error);
    auto udp = run(io_, link_->OpenUDP(base::Context::background(), ++flow, {"echo.test", 53}));
    ASSERT_FALSE(udp) << c.name;
    EXPECT_EQ(udp.error().text(), c.udp_error);
  }
  relay_->set_behaviour({});
  auto unknown =
      run(io_, link_->OpenTCP(base::Context::background(), 200, {"unknown.test", 80}, 5s));
  ASSERT_FALSE(unknown);
  ASSERT_NE(unknown.error().as<RemoteError>(), nullptr);
  EXPECT_EQ(unknown.error().as<RemoteError>()->code, "EXIT_DIAL_FAILED");
}

TEST_F(FlowTest, CancelWhileWaitingForTheOpenResultCancelsTheStream) {
  Behaviour silent;
  silent.open_silent = true;
  relay_->set_behaviour(silent);
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  asio::steady_timer timer(io_, 100ms);
  timer.async_wait([cancel = cancel](const asio::error_code&) { cancel(); });
  auto started = std::chrono::steady_clock::now();
  auto stream = open_tcp(7, 5s, ctx);
  ASSERT_FALSE(stream);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(stream.error().text(), "stream 4 canceled by local with error code 0");
  EXPECT_FALSE(link_->ended()) << "only the stream ends";
}

TEST_F(FlowTest, LateOpenResultEndsTheOpenAtItsDeadline) {
  Behaviour late;
  late.open_delay = 300ms;
  relay_->set_behaviour(late);
  auto patient = open_tcp(20, 1ms);
  EXPECT_TRUE(patient) << "the time-out is the relay's, the open has 5 s more: "
                       << patient.error().text();

  late.open_delay = 8s;
  relay_->set_behaviour(late);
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
  const base::Context ctx = base::Context::background();  // outlives both opens
  asio::co_spawn(io_, link_->OpenTCP(ctx, 21, {"echo.test", 7}, 1s), finish(tcp));
  asio::co_spawn(io_, link_->OpenUDP(ctx, 22, {"echo.test", 53}), finish(udp));
  run(io_, [&]() -> asio::awaitable<int> {
    while (!tcp.error || !udp.error) co_await sleep_for(base::Context::background(), 10ms);
    co_return 0;
  }());
  for (auto [name, o, want] : {std::tuple{"udp", &udp, 5s}, std::tuple{"tcp", &tcp, 6s}}) {
    EXPECT_TRUE(o->error->is(quic::ErrDeadline)) << name << ": " << o->error->text();
    EXPECT_GE(o->took, want - 100ms) << name;
    EXPECT_LT(o->took, want + 1500ms) << name;  // the relay would answer at 8 s
  }
  EXPECT_FALSE(link_->ended()) << "only the streams end";
}

TEST_F(FlowTest, UDPFlowSendsReceivesAndClosesOnce) {
  auto flow = run(io_, link_->OpenUDP(base::Context::background(), 5, {"echo.test", 53}));
  ASSERT_TRUE(flow) << flow.error().text();
  auto opens = relay_->frames("recv", protocol::Type::OpenUDP);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(
      opens[0].payload,
      fmt::format(R"({{"session_id":"{}","flow_id":5,"target":{{"host":"echo.test","port":53}}}})",
                  link_->session_id()));
  auto query = bytes("a datagram");
  ASSERT_TRUE(run(io_, (*flow)->Send(query)));
  auto answer = run(io_, (*flow)->Receive());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, query);

  auto empty = run(io_, (*flow)->Send({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "protocol: invalid message: udp payload length");

  EXPECT_TRUE(run(io_, (*flow)->Close()));
  EXPECT_TRUE(run(io_, (*flow)->Close()));
  auto after = run(io_, (*flow)->Send(query));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrClosedPipe));
  auto closed = relay_->wait_for(
      [](auto& e) { return e.kind == "recv" && e.type == protocol::Type::Close; }, 2s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->payload,
            fmt::format(R"({{"session_id":"{}","flow_id":5}})", link_->session_id()));
  run(io_, sleep_for(base::Context::background(), 50ms));
  EXPECT_EQ(relay_->frames("recv", protocol::Type::Close).size(), 1u);
}

// What a UDP flow makes of each frame its stream may carry, on a bare connection.
TEST(UDPFlowReceive, FramesOfTheFlowAndOthers) {
  asio::io_context io;
  auto pair = testrelay::connect_pair(io);
  const std::string session = "00112233445566778899aabbccddeeff";
  auto data = [&](std::string sid, std::uint64_t flow) {
    return *protocol::MarshalUDPData({sid, flow, bytes("x")});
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
      {"datagram of another flow", data(session, 8), protocol::ErrInvalidMessage},
      {"datagram of another session", data(other, 9), protocol::ErrInvalidMessage},
      {"close of the flow", close(session, 9), protocol::ErrEndOfStream},
      {"close of another flow", close(session, 8), protocol::ErrInvalidMessage},
      {"another type", *protocol::MarshalMessage(protocol::Ping{1}), protocol::ErrInvalidMessage},
  };
  for (const Case& c : cases) {
    auto streams = testrelay::stream_pair(io, pair);
    UDPFlow flow(std::move(streams.client), session, 9);
    ASSERT_TRUE(run(io, WriteFrame(streams.server, c.frame)));
    auto got = run(io, flow.Receive());
    if (!c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, bytes("x"));
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error() == *c.want) << c.name << ": " << got.error().text();
  }

  auto streams = testrelay::stream_pair(io, pair);
  UDPFlow flow(std::move(streams.client), session, 9);
  (void)flow.SetReadDeadline(quic::Clock::now() + 50ms);
  auto late = run(io, flow.Receive());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(quic::ErrDeadline));
}

class HeartbeatTest : public FlowTest {
 protected:
  base::Status beat(std::chrono::nanoseconds interval,
                    const base::Context& ctx = base::Context::background()) {
    return run(io_, link_->RunHeartbeat(ctx, interval));
  }
};

TEST_F(HeartbeatTest, ZeroIntervalLeavesTheLinkOpen) {
  auto st = beat(0ns);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "agent: heartbeat interval must be positive");
  EXPECT_FALSE(link_->ended());
}

TEST_F(HeartbeatTest, PingsUntilTheContextEndsThenClosesTheLink) {
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), 350ms);
  auto st = beat(100ms, ctx);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_TRUE(link_->ended());
  auto pings = relay_->frames("recv", protocol::Type::Ping);
  EXPECT_GE(pings.size(), 2u);
  EXPECT_LE(pings.size(), 3u);
  auto pongs = relay_->frames("send", protocol::Type::Pong);
  ASSERT_EQ(pongs.size(), pings.size());
  for (std::size_t i = 0; i < pings.size(); ++i) EXPECT_EQ(pongs[i].payload, pings[i].payload);
  EXPECT_EQ(pings[0].stream, 0);
  auto end = relay_->wait_for([](auto& e) { return e.kind == "end"; }, 2s);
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
  wrong.pong_fault = testrelay::PongFault::wrong_nonce;
  other.pong_fault = testrelay::PongFault::other_message;
  missing.pong_fault = testrelay::PongFault::missing;
  late.pong_delay = 300ms;
  std::vector<Case> cases = {{"wrong nonce", wrong, "agent: invalid PONG"},
                             {"other message", other, "agent: invalid PONG"},
                             {"missing", missing, quic::ErrDeadline.text()},
                             {"late", late, quic::ErrDeadline.text()}};
  for (const Case& c : cases) {
    relay_->set_behaviour(c.behaviour);
    auto link = run(io_, Connect(base::Context::background(), testrelay::client_config(*relay_)));
    ASSERT_TRUE(link);
    auto started = std::chrono::steady_clock::now();
    auto st = run(io_, (*link)->RunHeartbeat(base::Context::background(), 100ms));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
    EXPECT_TRUE((*link)->ended()) << c.name;
    if (c.want == quic::ErrDeadline.text()) {
      EXPECT_GE(took, 290ms) << c.name << ": one interval, then twice the interval for the Pong";
    }
    run(io_, sleep_for(base::Context::background(), 50ms));  // the loop sends the close
    int conn = 2 + static_cast<int>(&c - cases.data());      // the fixture's link is the first
    auto end = relay_->wait_for(
        [conn](const testrelay::Event& e) { return e.kind == "end" && e.conn == conn; }, 2s);
    ASSERT_TRUE(end) << c.name;
    EXPECT_EQ(end->text, "Application error 0x0 (remote): agent closed") << c.name;
  }
}

TEST_F(HeartbeatTest, LinkClosedByTheRelayEndsWithTheLifetimeError) {
  Behaviour drop;
  drop.drop_after_pongs = 1;
  relay_->set_behaviour(drop);
  auto link = run(io_, Connect(base::Context::background(), testrelay::client_config(*relay_)));
  ASSERT_TRUE(link);
  auto st = run(io_, (*link)->RunHeartbeat(base::Context::background(), 50ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == base::ErrCanceled) << st.error().text();
}

}  // namespace
}  // namespace tovik::agent
