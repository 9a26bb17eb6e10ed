#include "test/relay/relay.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/agent/link.h"
#include "internal/agent/wait.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/protocol/message.h"
#include "internal/protocol/udp.h"

namespace tovik::testrelay {
namespace {

using agent::quic::awaitable;
using agent::quic::Stream;
using protocol::Type;

std::string payload_text(const protocol::Frame& f) {
  return std::string(f.payload.begin(), f.payload.end());
}

std::string random_hex128() {
  std::uint8_t raw[16];
  (void)agent::quic::random_bytes(raw);
  std::string out;
  for (std::uint8_t b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// A TCP splice's buffer for one direction, not zero-filled, so that a new flow's first bytes do
// not wait for it to be cleared.
constexpr std::size_t kSpliceBuffer = 256 << 10;
std::unique_ptr<std::uint8_t[]> splice_buffer() {
  return std::make_unique_for_overwrite<std::uint8_t[]>(kSpliceBuffer);
}

std::string type_name(Type t) {
  static const char* names[] = {"?",       "Hello",   "Auth",       "AuthResult", "Bind",
                                "OpenTCP", "OpenUDP", "OpenResult", "UDP_DATA",   "Close",
                                "Ping",    "Pong",    "Stats",      "BindResult"};
  auto i = static_cast<std::size_t>(t);
  return i < std::size(names) ? names[i] : fmt::format("type{}", i);
}

}  // namespace

struct Relay::Impl {
  Options options;
  asio::io_context io;
  std::thread thread;
  std::shared_ptr<agent::quic::Listener> listener;
  std::pair<base::Context, base::CancelFn> stop = base::with_cancel(base::Context::background());

  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<Event> events;
  Behaviour behaviour;
  int connections = 0;

  Behaviour current() {
    std::lock_guard lock(mu);
    return behaviour;
  }

  void record(Event e) {
    if (options.log) {
      std::string payload = e.type == Type::Auth
                                ? fmt::format("<token redacted, {} bytes>", e.payload.size())
                                : base::escape_controls(e.payload);
      if (e.type == Type::UDPData) payload = fmt::format("<{} bytes>", e.payload.size());
      if (e.kind == "recv" || e.kind == "send") {
        base::logf("relay conn={} stream={} {} {} {}", e.conn, e.stream, e.kind, type_name(e.type),
                   payload);
      } else {
        base::logf("relay conn={} {} {}", e.conn, e.kind, e.text);
      }
    }
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    changed.notify_all();
  }

  awaitable<base::Result<protocol::Frame>> read(Stream& s, int conn) {
    auto frame = co_await agent::ReadFrame(s);
    if (frame) record({conn, s.id(), "recv", frame->type, payload_text(*frame), ""});
    co_return frame;
  }

  awaitable<base::Result<protocol::Message>> read_message(Stream& s, int conn) {
    auto frame = co_await read(s, conn);
    if (!frame) co_return std::unexpected(frame.error());
    co_return protocol::UnmarshalMessage(*frame);
  }

  awaitable<base::Status> send(Stream& s, int conn, const protocol::Message& m) {
    auto frame = protocol::MarshalMessage(m);
    if (!frame) co_return std::unexpected(frame.error());
    record({conn, s.id(), "send", frame->type, payload_text(*frame), ""});
    co_return co_await agent::WriteFrame(s, *frame);
  }

  // Reads and records until the stream or connection ends.
  awaitable<void> drain(Stream& s, int conn) {
    for (;;) {
      auto frame = co_await read(s, conn);
      if (!frame) co_return;
    }
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto conn = co_await listener->accept(stop.first);
      if (!conn) co_return;
      int n = 0;
      {
        std::lock_guard lock(mu);
        n = ++connections;
      }
      record({n,
              -1,
              "accept",
              {},
              "",
              fmt::format("alpn={} tls={}", (*conn)->alpn(), (*conn)->tls_version())});
      asio::co_spawn(io, watch_end(*conn, n), asio::detached);
      asio::co_spawn(io, serve(*conn, n), asio::detached);
    }
  }

  awaitable<void> watch_end(std::shared_ptr<agent::quic::Connection> conn, int n) {
    while (!conn->ended()) co_await agent::quic::wait(conn->lifetime());
    record({n, -1, "end", {}, "", conn->error() ? conn->error()->text() : ""});
  }

  awaitable<void> serve(std::shared_ptr<agent::quic::Connection> conn, int n) {
    auto control = co_await conn->accept_stream(stop.first);
    if (!control) co_return;
    Behaviour b = current();
    if (b.silent) {
      while (!conn->ended()) co_await agent::quic::wait(conn->lifetime());
      co_return;
    }
    auto hello = co_await read_message(*control, n);
    if (!hello || !std::get_if<protocol::Hello>(&*hello))
      co_return conn->close(1, "hello required");
    auto auth_msg = co_await read_message(*control, n);
    const auto* auth = auth_msg ? std::get_if<protocol::Auth>(&*auth_msg) : nullptr;
    if (!auth) co_return conn->close(1, "auth required");
    if (b.auth_delay.count() > 0) co_await agent::sleep_for(stop.first, b.auth_delay);
    if (b.wrong_first_message) {
      {
        protocol::Message reply = protocol::BindResult{true, "node", "", random_hex128(), ""};
        co_await send(*control, n, reply);
      }
      co_return co_await drain(*control, n);
    }
    std::string refusal = b.auth_refusal;
    if (refusal.empty() && auth->token != options.token)
      refusal = std::string(protocol::CodeAuthInvalid);
    if (!refusal.empty()) {
      {
        protocol::Message reply = protocol::AuthResult{false, refusal};
        co_await send(*control, n, reply);
      }
      co_return co_await drain(*control, n);
    }
    {
      protocol::Message reply = protocol::AuthResult{true, ""};
      co_await send(*control, n, reply);
    }
    if (b.silent_bind) co_return co_await drain(*control, n);

    auto bind_msg = co_await read_message(*control, n);
    const auto* bind = bind_msg ? std::get_if<protocol::Bind>(&*bind_msg) : nullptr;
    if (!bind) co_return conn->close(1, "bind required");
    if (b.wrong_second_message) {
      {
        protocol::Message reply = protocol::AuthResult{true, ""};
        co_await send(*control, n, reply);
      }
      co_return co_await drain(*control, n);
    }
    if (!b.bind_refusal.empty()) {
      {
        protocol::Message reply = protocol::BindResult{false, "", "", "", b.bind_refusal};
        co_await send(*control, n, reply);
      }
      co_return co_await drain(*control, n);
    }
    protocol::BindResult result{true, bind->node_id, bind->route_id, random_hex128(), ""};
    switch (b.bind_fault) {
      case BindFault::wrong_node:
        result.node_id = bind->node_id.empty() ? "" : bind->node_id + "x";
        if (result.node_id.empty()) result.route_id = random_hex128();
        break;
      case BindFault::wrong_route:
        result.route_id = bind->route_id.empty() ? "" : random_hex128();
        if (result.route_id.empty()) result.node_id = "other-node";
        break;
      case BindFault::no_session:
        result.session_id.clear();
        break;
      case BindFault::none:
        break;
    }
    co_await send(*control, n, result);
    asio::co_spawn(io, flows(conn, n, result.session_id), asio::detached);
    co_await heartbeat(conn, *control, n);
  }

  awaitable<void> heartbeat(std::shared_ptr<agent::quic::Connection> conn, Stream& control, int n) {
    int pongs = 0;
    for (;;) {
      Behaviour b = current();
      if (b.drop_after_pongs >= 0 && pongs >= b.drop_after_pongs) {
        while (control.unacked() > 0 && !conn->ended())
          co_await agent::sleep_for(stop.first, std::chrono::milliseconds(1));
        co_return conn->close(0, "relay dropped the link");
      }
      auto msg = co_await read_message(control, n);
      if (!msg) co_return;
      const auto* ping = std::get_if<protocol::Ping>(&*msg);
      if (!ping) co_return conn->close(1, "ping required");
      b = current();
      if (b.pong_delay.count() > 0) co_await agent::sleep_for(stop.first, b.pong_delay);
      switch (b.pong_fault) {
        case PongFault::missing:
          continue;
        case PongFault::wrong_nonce: {
          protocol::Message reply = protocol::Pong{ping->nonce + 1 == 0 ? 1 : ping->nonce + 1};
          co_await send(control, n, reply);
        } break;
        case PongFault::other_message: {
          protocol::Message reply = protocol::AuthResult{true, ""};
          co_await send(control, n, reply);
        } break;
        case PongFault::none: {
          protocol::Message reply = protocol::Pong{ping->nonce};
          co_await send(control, n, reply);
        } break;
      }
      ++pongs;
    }
  }

  awaitable<void> flows(std::shared_ptr<agent::quic::Connection> conn, int n, std::string session) {
    for (;;) {
      auto stream = co_await conn->accept_stream(stop.first);
      if (!stream) co_return;
      auto owned = std::make_shared<Stream>(std::move(*stream));
      asio::co_spawn(io, flow(owned, n, session), asio::detached);
    }
  }

  // The loopback address a target maps to, if any.
  std::optional<asio::ip::address_v4> resolve(const protocol::Target& t, std::uint16_t& port) {
    port = t.port;
    std::string mapped;
    if (auto it = options.hosts.find(fmt::format("{}:{}", t.host, t.port));
        it != options.hosts.end()) {
      mapped = it->second;
    } else if (auto it2 = options.hosts.find(t.host); it2 != options.hosts.end()) {
      mapped = it2->second;
    } else {
      mapped = t.host;
    }
    if (auto split = agent::SplitHostPort(mapped)) {
      const std::string& digits = split->second;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (ec != std::errc() || end != digits.data() + digits.size() || port == 0)
        return std::nullopt;
      mapped = split->first;
    }
    asio::error_code ec;
    auto addr = asio::ip::make_address_v4(mapped, ec);
    if (ec || !addr.is_loopback()) return std::nullopt;
    return addr;
  }

  awaitable<void> flow(std::shared_ptr<Stream> s, int n, std::string session) {
    auto msg = co_await read_message(*s, n);
    if (!msg) co_return;
    std::uint64_t flow_id = 0;
    protocol::Target target;
    bool tcp = false;
    std::uint32_t timeout_ms = 5000;
    if (const auto* open = std::get_if<protocol::OpenTCP>(&*msg)) {
      flow_id = open->flow_id;
      target = open->target;
      tcp = true;
      timeout_ms = open->connect_timeout_ms;
    } else if (const auto* open_udp = std::get_if<protocol::OpenUDP>(&*msg)) {
      flow_id = open_udp->flow_id;
      target = open_udp->target;
    } else {
      s->cancel(1);
      co_return;
    }
    Behaviour b = current();
    if (b.open_delay.count() > 0) co_await agent::sleep_for(stop.first, b.open_delay);
    if (b.open_silent) co_return co_await drain(*s, n);
    protocol::OpenResult result{session, b.open_wrong_flow ? flow_id + 1 : flow_id, true, ""};
    if (!b.open_refusal.empty()) {
      result.ok = false;
      result.code = b.open_refusal;
      co_await send(*s, n, result);
      (void)s->close_write();
      co_return co_await drain(*s, n);
    }
    std::uint16_t port = 0;
    auto addr = resolve(target, port);
    if (!addr) {
      result.ok = false;
      result.code = std::string(protocol::CodeExitDialFailed);
      co_await send(*s, n, result);
      (void)s->close_write();
      co_return;
    }
    asio::ip::address ip(*addr);
    record({n, s->id(), "dial", {}, "", fmt::format("{}:{}", ip.to_string(), port)});
    if (tcp) co_return co_await splice_tcp(s, n, result, {ip, port}, timeout_ms);
    co_await serve_udp(s, n, result, {ip, port});
  }

  awaitable<void> splice_tcp(std::shared_ptr<Stream> s, int n, protocol::OpenResult result,
                             asio::ip::tcp::endpoint to, std::uint32_t timeout_ms) {
    auto socket = std::make_shared<asio::ip::tcp::socket>(io);
    asio::steady_timer timer(io, std::chrono::milliseconds(timeout_ms));
    timer.async_wait([socket](const asio::error_code& ec) {
      if (!ec) socket->close();
    });
    asio::error_code ec;
    co_await socket->async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    if (ec) {
      result.ok = false;
      result.code = std::string(protocol::CodeExitDialFailed);
      co_await send(*s, n, result);
      (void)s->close_write();
      co_return;
    }
    socket->set_option(asio::ip::tcp::no_delay(true));
    co_await send(*s, n, result);
    asio::co_spawn(io, tcp_to_stream(s, socket), asio::detached);
    const auto buf = splice_buffer();
    for (;;) {
      auto got = co_await s->read_some({buf.get(), kSpliceBuffer});
      if (!got) {
        socket->shutdown(asio::socket_base::shutdown_send, ec);
        co_return;
      }
      co_await asio::async_write(*socket, asio::buffer(buf.get(), *got),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        s->cancel_read(0);
        co_return;
      }
    }
  }

  awaitable<void> tcp_to_stream(std::shared_ptr<Stream> s,
                                std::shared_ptr<asio::ip::tcp::socket> socket) {
    const auto buf = splice_buffer();
    for (;;) {
      asio::error_code ec;
      std::size_t got = co_await socket->async_read_some(
          asio::buffer(buf.get(), kSpliceBuffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::eof) {
          (void)s->close_write();
        } else {
          s->cancel_write(0);
        }
        co_return;
      }
      auto written = co_await s->write(std::span(buf.get(), got));
      if (!written) co_return;
    }
  }

  awaitable<void> serve_udp(std::shared_ptr<Stream> s, int n, protocol::OpenResult result,
                            asio::ip::udp::endpoint to) {
    auto socket = std::make_shared<asio::ip::udp::socket>(io);
    asio::error_code ec;
    socket->open(asio::ip::udp::v4(), ec);
    if (!ec) socket->connect(to, ec);
    if (ec) {
      result.ok = false;
      result.code = std::string(protocol::CodeExitDialFailed);
      co_await send(*s, n, result);
      co_return;
    }
    co_await send(*s, n, result);
    asio::co_spawn(io, udp_to_stream(s, socket, result.session_id, result.flow_id), asio::detached);
    for (;;) {
      auto frame = co_await read(*s, n);
      if (!frame || frame->type != Type::UDPData) break;
      auto data = protocol::UnmarshalUDPData(*frame);
      if (!data) break;
      co_await socket->async_send(asio::buffer(data->payload),
                                  asio::redirect_error(asio::use_awaitable, ec));
    }
    socket->close(ec);
  }

  awaitable<void> udp_to_stream(std::shared_ptr<Stream> s,
                                std::shared_ptr<asio::ip::udp::socket> socket, std::string session,
                                std::uint64_t flow_id) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::error_code ec;
      std::size_t got = co_await socket->async_receive(
          asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto frame = protocol::MarshalUDPData(
          {session, flow_id, protocol::Bytes(buf.begin(), buf.begin() + got)});
      if (!frame) co_return;
      auto written = co_await agent::WriteFrame(*s, *frame);
      if (!written) co_return;
    }
  }
};

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Relay>> Relay::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->behaviour = impl->options.behaviour;
  auto creds = agent::ServerCredentials::from_pem(impl->options.cert_pem, impl->options.key_pem);
  if (!creds) return std::unexpected(creds.error());
  agent::quic::ServerOptions server;
  server.credentials = *creds;
  server.alpn = impl->options.behaviour.no_alpn ? "" : std::string(agent::kALPN);
  auto listener =
      agent::quic::Listener::listen(impl->io.get_executor(), impl->options.listen, server);
  if (!listener) return std::unexpected(listener.error());
  impl->listener = *listener;
  std::unique_ptr<Relay> relay(new Relay(std::move(impl)));
  relay->port_ = relay->impl_->listener->local_endpoint().port();
  Impl* p = relay->impl_.get();
  asio::co_spawn(p->io, p->accept_loop(), asio::detached);
  p->thread = std::thread([p] {
    auto guard = asio::make_work_guard(p->io);
    p->io.run();
  });
  return relay;
}

Relay::~Relay() { Stop(); }

void Relay::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->stop.second();
  asio::post(impl_->io, [p = impl_.get()] {
    p->listener->close();
    p->io.stop();
  });
  impl_->thread.join();
}

std::string Relay::addr() const { return fmt::format("127.0.0.1:{}", port_); }

void Relay::set_behaviour(Behaviour behaviour) {
  std::lock_guard lock(impl_->mu);
  impl_->behaviour = std::move(behaviour);
}

std::vector<Event> Relay::events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->events;
}

std::vector<Event> Relay::frames(std::string_view kind, protocol::Type type) const {
  std::vector<Event> out;
  for (const Event& e : events()) {
    if (e.kind == kind && e.type == type) out.push_back(e);
  }
  return out;
}

void Relay::clear_events() {
  std::lock_guard lock(impl_->mu);
  impl_->events.clear();
}

std::optional<Event> Relay::wait_for(const std::function<bool(const Event&)>& match,
                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  std::optional<Event> found;
  impl_->changed.wait_for(lock, timeout, [&] {
    for (const Event& e : impl_->events) {
      if (match(e)) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace tovik::testrelay
