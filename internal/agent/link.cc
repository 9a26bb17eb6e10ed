#include "internal/agent/link.h"

#include <fmt/format.h>

#include "internal/agent/udp.h"
#include "internal/base/ip.h"
#include "internal/loop/wait.h"

namespace tovik::agent {
namespace {

using quic::Clock;
using std::chrono::seconds;

constexpr auto kControlDeadline = seconds(5);
constexpr auto kRouteBindDeadline = seconds(12);
constexpr auto kOpenExtra = seconds(5);

base::Error AgentError(std::string_view text) { return base::Error(std::string(text)); }

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace

base::Error MakeRemoteError(std::string_view code) {
  return base::Error::WithValue(fmt::format("relay: {}", code), RemoteError{std::string(code)});
}

// ---------------------------------------------------------------------------------------------------
// Frames on a stream

asio::awaitable<base::Result<protocol::Frame>> ReadFrame(quic::Stream& stream) {
  protocol::FrameDecoder decoder;
  auto feed = [&decoder](std::span<const std::uint8_t> bytes) { return decoder.Feed(bytes); };
  for (;;) {
    if (auto frame = decoder.Take()) co_return std::move(*frame);
    if (auto st = co_await stream.ReadWith(feed); !st) {
      co_return std::unexpected(st.error() == protocol::kErrEndOfStream ? decoder.End()
                                                                        : st.error());
    }
  }
}

asio::awaitable<base::Status> WriteFrame(quic::Stream& stream, const protocol::Frame& frame) {
  auto bytes = protocol::MarshalFrame(frame);
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return co_await stream.Write(*bytes);
}

asio::awaitable<base::Result<protocol::Message>> ReadMessage(quic::Stream& stream) {
  auto frame = co_await ReadFrame(stream);
  if (!frame) co_return std::unexpected(frame.error());
  co_return protocol::UnmarshalMessage(*frame);
}

asio::awaitable<base::Status> WriteMessage(quic::Stream& stream, const protocol::Message& message) {
  auto frame = protocol::MarshalMessage(message);
  if (!frame) co_return std::unexpected(frame.error());
  co_return co_await WriteFrame(stream, *frame);
}

// ---------------------------------------------------------------------------------------------------
// Connect

namespace {

base::Status CheckConfig(const Config& c) {
  if (!c.tls_config || c.relay_addr.empty() || c.token.empty()) {
    return std::unexpected(AgentError("agent: Relay address, TLS config and token are required"));
  }
  if (c.tls_config->insecure_skip_verify) {
    return std::unexpected(AgentError("agent: TLS certificate verification cannot be disabled"));
  }
  if (c.role != protocol::kRoleClient && c.role != protocol::kRoleExit) {
    return std::unexpected(AgentError("agent: invalid role"));
  }
  if (c.node_id.empty() == c.route_id.empty() ||
      (c.role == protocol::kRoleExit && !c.route_id.empty())) {
    return std::unexpected(AgentError("agent: exactly one node or Client route ID is required"));
  }
  return {};
}

asio::awaitable<base::Result<asio::ip::udp::endpoint>> ResolveIpv4(const std::string& host,
                                                                   const std::string& port) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(executor);
  asio::error_code ec;
  auto results = co_await resolver.async_resolve(asio::ip::udp::v4(), host, port,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return std::unexpected(base::Error(fmt::format("lookup {}: {}", host, ec.message())));
  }
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) co_return entry.endpoint();
  }
  co_return std::unexpected(base::Error(fmt::format("lookup {}: no suitable address found", host)));
}

// The exchange on the control stream after the dial; the stream deadlines bound it.
asio::awaitable<base::Result<std::string>> Handshake(quic::Stream& control, const Config& config) {
  control.SetDeadline(Clock::now() + kControlDeadline);
  std::uint8_t nonce[16];
  if (auto st = quic::RandomBytes(nonce); !st) co_return std::unexpected(st.error());
  // Messages are named before they are awaited on: g++ 12 destroys a temporary made inside a
  // co_await expression twice.
  protocol::Message hello =
      protocol::Hello{config.role, config.device_id, Hex(nonce), kCapabilities};
  protocol::Message auth_message = protocol::Auth{config.token};
  if (auto st = co_await WriteMessage(control, hello); !st) co_return std::unexpected(st.error());
  if (auto st = co_await WriteMessage(control, auth_message); !st) {
    co_return std::unexpected(st.error());
  }

  auto answer = co_await ReadMessage(control);
  if (!answer) co_return std::unexpected(answer.error());
  const auto* auth = std::get_if<protocol::AuthResult>(&*answer);
  if (!auth) co_return std::unexpected(AgentError("agent: AUTH_RESULT required"));
  if (!auth->ok) co_return std::unexpected(MakeRemoteError(auth->code));

  if (!config.route_id.empty()) control.SetDeadline(Clock::now() + kRouteBindDeadline);
  protocol::Message bind_message = protocol::Bind{config.node_id, config.route_id, ""};
  if (auto st = co_await WriteMessage(control, bind_message); !st) {
    co_return std::unexpected(st.error());
  }
  auto bind_answer = co_await ReadMessage(control);
  if (!bind_answer) co_return std::unexpected(bind_answer.error());
  const auto* bind = std::get_if<protocol::BindResult>(&*bind_answer);
  if (!bind) co_return std::unexpected(AgentError("agent: BIND_RESULT required"));
  if (!bind->ok) co_return std::unexpected(MakeRemoteError(bind->code));
  bool session_ok =
      config.role == protocol::kRoleClient ? !bind->session_id.empty() : bind->session_id.empty();
  if (bind->node_id != config.node_id || bind->route_id != config.route_id || !session_ok) {
    co_return std::unexpected(AgentError("agent: invalid BIND_RESULT"));
  }
  control.SetDeadline(std::nullopt);
  co_return bind->session_id;
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Link>>> Connect(const base::Context& ctx,
                                                             Config config) {
  if (auto st = CheckConfig(config); !st) co_return std::unexpected(st.error());
  auto split = base::SplitHostPort(config.relay_addr);
  if (!split) co_return std::unexpected(split.error());
  const auto& [host, port] = *split;
  quic::ClientOptions options;
  options.server_name = config.server_name.empty() ? host : config.server_name;
  options.roots = config.tls_config->roots;
  options.alpn = std::string(kALPN);

  auto remote = co_await ResolveIpv4(host, port);
  if (!remote) co_return std::unexpected(remote.error().Wrap("agent: Relay has no IPv4 address"));

  auto conn = co_await quic::Connection::Dial(ctx, *remote, options);
  if (!conn) co_return std::unexpected(conn.error());
  auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<Link>> {
    (*conn)->Close(0, "connect failed");
    return std::unexpected(std::move(e));
  };

  auto control = co_await (*conn)->OpenStream(ctx);
  if (!control) co_return fail(control.error());
  auto session = co_await Handshake(*control, config);
  if (!session) co_return fail(session.error());
  co_return std::make_shared<Link>(*conn, std::move(*control), config, std::move(*session));
}

// ---------------------------------------------------------------------------------------------------
// Link

Link::Link(std::shared_ptr<quic::Connection> conn, quic::Stream control, const Config& config,
           std::string session_id)
    : conn_(std::move(conn)),
      control_(std::move(control)),
      role_(config.role),
      device_id_(config.device_id),
      node_id_(config.node_id),
      route_id_(config.route_id),
      session_id_(std::move(session_id)) {}

Link::~Link() { (void)Close(); }

base::Status Link::Close() {
  if (!conn_->Ended()) conn_->CloseFromAnyThread(0, "agent closed");
  return {};
}

asio::awaitable<base::Result<quic::Stream>> Link::OpenFlow(const base::Context& ctx,
                                                           protocol::Message message,
                                                           std::uint64_t flow_id,
                                                           std::chrono::nanoseconds deadline,
                                                           std::string_view invalid) {
  auto stream = co_await conn_->OpenStream(ctx);
  if (!stream) co_return std::unexpected(stream.error());
  quic::Stream s = std::move(*stream);
  auto fail = [&](base::Error e) -> base::Result<quic::Stream> {
    s.Cancel(0);
    return std::unexpected(std::move(e));
  };
  loop::CancelWatch watch(ctx, conn_->Executor(), [&s] { s.Cancel(0); });
  if (ctx.Done()) co_return fail(*ctx.Err());
  s.SetDeadline(Clock::now() + deadline);
  if (auto st = co_await WriteMessage(s, message); !st) co_return fail(st.error());
  auto answer = co_await ReadMessage(s);
  if (!answer) co_return fail(answer.error());
  const auto* result = std::get_if<protocol::OpenResult>(&*answer);
  if (!result || result->session_id != session_id_ || result->flow_id != flow_id) {
    co_return fail(AgentError(invalid));
  }
  if (!result->ok) co_return fail(MakeRemoteError(result->code));
  s.SetDeadline(std::nullopt);
  co_return std::move(s);
}

asio::awaitable<base::Result<quic::Stream>> Link::OpenTCP(const base::Context& ctx,
                                                          std::uint64_t flow_id,
                                                          protocol::Target target,
                                                          std::chrono::nanoseconds timeout) {
  if (role_ != protocol::kRoleClient)
    co_return std::unexpected(AgentError("agent: only Client can open TCP flows"));
  if (timeout < std::chrono::milliseconds(1) || timeout > seconds(30)) {
    co_return std::unexpected(AgentError("agent: TCP timeout must be within 1ms..30s"));
  }
  protocol::OpenTCP open{
      session_id_, flow_id, std::move(target), "",
      static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())};
  if (auto st = open.Validate(); !st) co_return std::unexpected(st.error());
  co_return co_await OpenFlow(ctx, open, flow_id, timeout + kOpenExtra,
                              "agent: invalid OPEN_RESULT");
}

asio::awaitable<base::Result<std::shared_ptr<UDPFlow>>> Link::OpenUDP(const base::Context& ctx,
                                                                      std::uint64_t flow_id,
                                                                      protocol::Target target) {
  if (role_ != protocol::kRoleClient)
    co_return std::unexpected(AgentError("agent: only Client can open UDP flows"));
  if (auto st = protocol::ValidateFlow(session_id_, flow_id, "", target); !st)
    co_return std::unexpected(st.error());
  protocol::OpenUDP open{session_id_, flow_id, std::move(target), ""};
  auto stream = co_await OpenFlow(ctx, open, flow_id, kOpenExtra, "agent: invalid UDP OPEN_RESULT");
  if (!stream) co_return std::unexpected(stream.error());
  co_return std::make_shared<UDPFlow>(std::move(*stream), session_id_, flow_id);
}

asio::awaitable<base::Status> Link::ExchangePing(std::chrono::nanoseconds interval) {
  std::uint8_t bytes[8];
  if (auto st = quic::RandomBytes(bytes); !st) co_return st;
  std::uint64_t nonce = 0;
  for (std::uint8_t b : bytes) nonce = (nonce << 8) | b;
  if (nonce == 0) nonce = 1;
  control_.SetDeadline(Clock::now() + 2 * interval);
  protocol::Message ping = protocol::Ping{nonce};
  if (auto st = co_await WriteMessage(control_, ping); !st) co_return st;
  auto answer = co_await ReadMessage(control_);
  if (!answer) co_return std::unexpected(answer.error());
  const auto* pong = std::get_if<protocol::Pong>(&*answer);
  if (!pong || pong->nonce != nonce) co_return std::unexpected(AgentError("agent: invalid PONG"));
  co_return base::Status{};
}

asio::awaitable<base::Status> Link::RunHeartbeat(const base::Context& ctx,
                                                 std::chrono::nanoseconds interval) {
  if (interval.count() <= 0)
    co_return std::unexpected(AgentError("agent: heartbeat interval must be positive"));
  struct CloseOnReturn {
    Link* link;
    ~CloseOnReturn() { (void)link->Close(); }
  } close_on_return{this};
  auto conn = conn_;
  loop::CancelWatch watch(ctx, conn->Executor(), [conn] { conn->Close(0, "agent closed"); });
  auto next = Clock::now() + interval;
  for (;;) {
    if (ctx.Done()) co_return base::Status{};
    // A close asked for on this side has no error yet: the loop has not run it.
    if (conn->Ended()) co_return std::unexpected(conn->Error().value_or(base::kErrCanceled));
    if (Clock::now() < next) {
      co_await loop::Wait(conn->Lifetime(), next, watch);
      continue;
    }
    auto st = co_await ExchangePing(interval);
    if (!st) {
      if (ctx.Done()) co_return base::Status{};
      co_return st;
    }
    next += std::chrono::duration_cast<Clock::duration>(interval);
    next = std::max(next, Clock::now());  // a tick missed during the exchange fires once, at once
  }
}

}  // namespace tovik::agent
