// The relay link: one authenticated QUIC connection to the relay, its control stream, the TCP and
// UDP flows opened on it and its heartbeat.
//
// Use from coroutines on the io_context that runs the link (one event-loop thread):
//
//   auto link = co_await agent::Connect(ctx, config);          // Result<std::shared_ptr<Link>>
//   auto stream = co_await (*link)->OpenTCP(ctx, flow_id, {"example.com", 443},
//   std::chrono::seconds(5)); co_await stream->write(bytes); co_await stream->read_some(buf);
//   stream->close_write(); auto flow = co_await (*link)->OpenUDP(ctx, flow_id, {"1.1.1.1", 53});
//   co_await (*flow)->Send(datagram); co_await (*flow)->Receive(); co_await (*flow)->Close();
//   co_await (*link)->RunHeartbeat(ctx, std::chrono::seconds(5));  // returns when the link ends
//
// `Link::Close` and `Link::ended` may be called from any thread; everything else runs on the loop.
// The context given to `Connect` bounds only the dial and the opening of the control stream; the
// link outlives it.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/agent/tls.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/message.h"
#include "internal/quic/quic.h"

namespace tovik::agent {

inline constexpr std::string_view kALPN = "veldra/1";
inline constexpr std::uint32_t kCapabilities = 7;

// A refusal by the relay; the error's text is "relay: " and the code. Find it in a chain of wrapped
// errors with `error.as<RemoteError>()`.
struct RemoteError {
  std::string code;
};
base::Error MakeRemoteError(std::string_view code);

// What a connection needs.
struct Config {
  std::string relay_addr;   // host:port of the relay's UDP endpoint
  std::string server_name;  // the name the certificate must carry; empty: the host of relay_addr
  std::shared_ptr<const TLSConfig> tls_config;
  std::string role{protocol::kRoleClient};
  std::string device_id;
  std::string node_id;   // the Exit node (relay fixed by flags)
  std::string route_id;  // the route (route mode), hex-128
  std::string token;     // a secret: never logged
};

class UDPFlow;

class Link {
 public:
  Link(std::shared_ptr<quic::Connection> conn, quic::Stream control, const Config& config,
       std::string session_id);
  // Closes the connection as `Close` does.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::string& Role() const { return role_; }
  const std::string& DeviceId() const { return device_id_; }
  const std::string& NodeId() const { return node_id_; }
  const std::string& RouteId() const { return route_id_; }
  const std::string& SessionId() const { return session_id_; }
  quic::Connection& Conn() const { return *conn_; }

  // Closes the connection with application error code 0 and reason "agent closed". Any thread, any
  // number of times; only the first call has an effect.
  base::Status Close();
  // True once the connection has ended or a close was asked for. Any thread.
  bool Ended() const { return conn_->Ended(); }

  // A TCP flow: the stream after the relay's OpenResult, carrying the connection's bytes unframed.
  // `timeout` (1 ms to 30 s) is the relay's connect time-out; the open itself may take it plus 5 s.
  // Ending `ctx` while the open waits cancels the stream.
  asio::awaitable<base::Result<quic::Stream>> OpenTCP(const base::Context& ctx,
                                                      std::uint64_t flow_id,
                                                      protocol::Target target,
                                                      std::chrono::nanoseconds timeout);
  asio::awaitable<base::Result<std::shared_ptr<UDPFlow>>> OpenUDP(const base::Context& ctx,
                                                                  std::uint64_t flow_id,
                                                                  protocol::Target target);

  // Pings the relay every `interval` and expects the matching Pong within twice the interval.
  // Returns success when `ctx` ends, the error otherwise; the link is closed when it returns,
  // whatever the reason. The only user of the control stream after `Connect`.
  asio::awaitable<base::Status> RunHeartbeat(const base::Context& ctx,
                                             std::chrono::nanoseconds interval);

 private:
  asio::awaitable<base::Result<quic::Stream>> OpenFlow(const base::Context& ctx,
                                                       protocol::Message message,
                                                       std::uint64_t flow_id,
                                                       std::chrono::nanoseconds deadline,
                                                       std::string_view invalid);
  asio::awaitable<base::Status> ExchangePing(std::chrono::nanoseconds interval);

  std::shared_ptr<quic::Connection> conn_;
  quic::Stream control_;
  std::string role_, device_id_, node_id_, route_id_, session_id_;
};

// Dials the relay and runs the Hello, Auth and Bind exchange. Every failure after the dial closes
// the new connection with code 0 and reason "connect failed".
asio::awaitable<base::Result<std::shared_ptr<Link>>> Connect(const base::Context& ctx,
                                                             Config config);

// Frames and messages on a stream (shared with the test relay).
asio::awaitable<base::Result<protocol::Frame>> ReadFrame(quic::Stream& stream);
asio::awaitable<base::Status> WriteFrame(quic::Stream& stream, const protocol::Frame& frame);
asio::awaitable<base::Result<protocol::Message>> ReadMessage(quic::Stream& stream);
asio::awaitable<base::Status> WriteMessage(quic::Stream& stream, const protocol::Message& message);

}  // namespace tovik::agent
