#include "test/relay/relay.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/agent/link.h"
#include "internal/base/format.h"
#include "internal/base/ip.h"
#include "internal/base/log.h"
#include "internal/loop/wait.h"
#include "internal/protocol/message.h"
#include "internal/protocol/udp.h"

namespace tovik::testrelay {
namespace {

using protocol::Type;
using quic::Awaitable;
using quic::Stream;

std::string PayloadText(const protocol::Frame& f) {
  return std::string(f.payload.begin(), f.payload.end());
}

std::string RandomHex128() {
  std::uint8_t raw[16];
  (void)quic::RandomBytes(raw);
  std::string out;
  for (std::uint8_t b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// A TCP splice's buffer for one direction, not zero-filled, so that a new flow's first bytes do
// not wait for it to be cleared.
constexpr std::size_t kSpliceBuffer = 256 << 10;
std::unique_ptr<std::uint8_t[]> SpliceBuffer() {
  return std::make_unique_for_overwrite<std::uint8_t[]>(kSpliceBuffer);
}

std::string TypeName(Type t) {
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
  std::shared_ptr<quic::Listener> listener;
  std::pair<base::Context, base::CancelFn> stop = base::WithCancel(base::Context::Background());

  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<Event> events;
  Behaviour behaviour;
  int connections = 0;

  Behaviour Current() {
    std::lock_guard lock(mu);
    return behaviour;
  }

  void Record(Event e) {
    if (options.log) {
      std::string payload = e.type == Type::kAuth
                                ? fmt::format("<token redacted, {} bytes>", e.payload.size())
                                : base::EscapeControls(e.payload);
      if (e.type == Type::kUDPData) payload = fmt::format("<{} bytes>", e.payload.size());
      if (e.kind == "recv" || e.kind == "send") {
        base::Logf("relay conn={} stream={} {} {} {}", e.conn, e.stream, e.kind, TypeName(e.type),
                   payload);
      } else {
        base::Logf("relay conn={} {} {}", e.conn, e.kind, e.text);
      }
    }
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    changed.notify_all();
  }

  Awaitable<base::Result<protocol::Frame>> Read(Stream& s, int conn) {
    auto frame = co_await agent::ReadFrame(s);
    if (frame) Record({conn, s.Id(), "recv", frame->type, PayloadText(*frame), ""});
    co_return frame;
  }

  Awaitable<base::Result<protocol::Message>> ReadMessage(Stream& s, int conn) {
    auto frame = co_await Read(s, conn);
    if (!frame) co_return std::unexpected(frame.error());
    co_return protocol::UnmarshalMessage(*frame);
  }

  Awaitable<base::Status> Send(Stream& s, int conn, const protocol::Message& m) {
    auto frame = protocol::MarshalMessage(m);
    if (!frame) co_return std::unexpected(frame.error());
    Record({conn, s.Id(), "send", frame->type, PayloadText(*frame), ""});
    co_return co_await agent::WriteFrame(s, *frame);
  }

  // Reads and records until the stream or connection ends.
  Awaitable<void> Drain(Stream& s, int conn) {
    for (;;) {
      auto frame = co_await Read(s, conn);
      if (!frame) co_return;
    }
  }

  Awaitable<void> AcceptLoop() {
    for (;;) {
      auto conn = co_await listener->Accept(stop.first);
      if (!conn) co_return;
      int n = 0;
      {
        std::lock_guard lock(mu);
        n = ++connections;
      }
      Record({n,
              -1,
              "accept",
              {},
              "",
              fmt::format("alpn={} tls={}", (*conn)->Alpn(), (*conn)->TlsVersion())});
      asio::co_spawn(io, WatchEnd(*conn, n), asio::detached);
      asio::co_spawn(io, Serve(*conn, n), asio::detached);
    }
  }

  Awaitable<void> WatchEnd(std::shared_ptr<quic::Connection> conn, int n) {
    while (!conn->Ended()) co_await loop::Wait(conn->Lifetime());
    Record({n, -1, "end", {}, "", conn->Error() ? conn->Error()->Text() : ""});
  }

  Awaitable<void> Serve(std::shared_ptr<quic::Connection> conn, int n) {
    auto control = co_await conn->AcceptStream(stop.first);
    if (!control) co_return;
    Behaviour b = Current();
    if (b.silent) {
      while (!conn->Ended()) co_await loop::Wait(conn->Lifetime());
      co_return;
    }
    auto hello = co_await ReadMessage(*control, n);
    if (!hello || !std::get_if<protocol::Hello>(&*hello))
      co_return conn->Close(1, "hello required");
    auto auth_msg = co_await ReadMessage(*control, n);
    const auto* auth = auth_msg ? std::get_if<protocol::Auth>(&*auth_msg) : nullptr;
    if (!auth) co_return conn->Close(1, "auth required");
    if (b.auth_delay.count() > 0) co_await loop::SleepFor(stop.first, b.auth_delay);
    if (b.wrong_first_message) {
      {
        protocol::Message reply = protocol::BindResult{true, "node", "", RandomHex128(), ""};
        co_await Send(*control, n, reply);
      }
      co_return co_await Drain(*control, n);
    }
    std::string refusal = b.auth_refusal;
    if (refusal.empty() && auth->token != options.token)
      refusal = std::string(protocol::kCodeAuthInvalid);
    if (!refusal.empty()) {
      {
        protocol::Message reply = protocol::AuthResult{false, refusal};
        co_await Send(*control, n, reply);
      }
      co_return co_await Drain(*control, n);
    }
    {
      protocol::Message reply = protocol::AuthResult{true, ""};
      co_await Send(*control, n, reply);
    }
    if (b.silent_bind) co_return co_await Drain(*control, n);

    auto bind_msg = co_await ReadMessage(*control, n);
    const auto* bind = bind_msg ? std::get_if<protocol::Bind>(&*bind_msg) : nullptr;
    if (!bind) co_return conn->Close(1, "bind required");
    if (b.wrong_second_message) {
      {
        protocol::Message reply = protocol::AuthResult{true, ""};
        co_await Send(*control, n, reply);
      }
      co_return co_await Drain(*control, n);
    }
    if (!b.bind_refusal.empty()) {
      {
        protocol::Message reply = protocol::BindResult{false, "", "", "", b.bind_refusal};
        co_await Send(*control, n, reply);
      }
      co_return co_await Drain(*control, n);
    }
    protocol::BindResult result{true, bind->node_id, bind->route_id, RandomHex128(), ""};
    switch (b.bind_fault) {
      case BindFault::kWrongNode:
        result.node_id = bind->node_id.empty() ? "" : bind->node_id + "x";
        if (result.node_id.empty()) result.route_id = RandomHex128();
        break;
      case BindFault::kWrongRoute:
        result.route_id = bind->route_id.empty() ? "" : RandomHex128();
        if (result.route_id.empty()) result.node_id = "other-node";
        break;
      case BindFault::kNoSession:
        result.session_id.clear();
        break;
      case BindFault::kNone:
        break;
    }
    co_await Send(*control, n, result);
    asio::co_spawn(io, Flows(conn, n, result.session_id), asio::detached);
    co_await Heartbeat(conn, *control, n);
  }

  Awaitable<void> Heartbeat(std::shared_ptr<quic::Connection> conn, Stream& control, int n) {
    int pongs = 0;
    for (;;) {
      Behaviour b = Current();
      if (b.drop_after_pongs >= 0 && pongs >= b.drop_after_pongs) {
        while (control.Unacked() > 0 && !conn->Ended())
          co_await loop::SleepFor(stop.first, std::chrono::milliseconds(1));
        co_return conn->Close(0, "relay dropped the link");
      }
      auto msg = co_await ReadMessage(control, n);
      if (!msg) co_return;
      const auto* ping = std::get_if<protocol::Ping>(&*msg);
      if (!ping) co_return conn->Close(1, "ping required");
      b = Current();
      if (b.pong_delay.count() > 0) co_await loop::SleepFor(stop.first, b.pong_delay);
      switch (b.pong_fault) {
        case PongFault::kMissing:
          continue;
        case PongFault::kWrongNonce: {
          protocol::Message reply = protocol::Pong{ping->nonce + 1 == 0 ? 1 : ping->nonce + 1};
          co_await Send(control, n, reply);
        } break;
        case PongFault::kOtherMessage: {
          protocol::Message reply = protocol::AuthResult{true, ""};
          co_await Send(control, n, reply);
        } break;
        case PongFault::kNone: {
          protocol::Message reply = protocol::Pong{ping->nonce};
          co_await Send(control, n, reply);
        } break;
      }
      ++pongs;
    }
  }

  Awaitable<void> Flows(std::shared_ptr<quic::Connection> conn, int n, std::string session) {
    for (;;) {
      auto stream = co_await conn->AcceptStream(stop.first);
      if (!stream) co_return;
      auto owned = std::make_shared<Stream>(std::move(*stream));
      asio::co_spawn(io, Flow(owned, n, session), asio::detached);
    }
  }

  // The loopback address a target maps to, if any.
  std::optional<asio::ip::address_v4> Resolve(const protocol::Target& t, std::uint16_t& port) {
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
    if (auto split = base::SplitHostPort(mapped)) {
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

  Awaitable<void> Flow(std::shared_ptr<Stream> s, int n, std::string session) {
    auto msg = co_await ReadMessage(*s, n);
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
      s->Cancel(1);
      co_return;
    }
    Behaviour b = Current();
    if (b.open_delay.count() > 0) co_await loop::SleepFor(stop.first, b.open_delay);
    if (b.open_silent) co_return co_await Drain(*s, n);
    protocol::OpenResult result{session, b.open_wrong_flow ? flow_id + 1 : flow_id, true, ""};
    if (!b.open_refusal.empty()) {
      result.ok = false;
      result.code = b.open_refusal;
      co_await Send(*s, n, result);
      (void)s->CloseWrite();
      co_return co_await Drain(*s, n);
    }
    std::uint16_t port = 0;
    auto addr = Resolve(target, port);
    if (!addr) {
      result.ok = false;
      result.code = std::string(protocol::kCodeExitDialFailed);
      co_await Send(*s, n, result);
      (void)s->CloseWrite();
      co_return;
    }
    asio::ip::address ip(*addr);
    Record({n, s->Id(), "dial", {}, "", fmt::format("{}:{}", ip.to_string(), port)});
    if (tcp) co_return co_await SpliceTcp(s, n, result, {ip, port}, timeout_ms);
    co_await ServeUdp(s, n, result, {ip, port});
  }

  Awaitable<void> SpliceTcp(std::shared_ptr<Stream> s, int n, protocol::OpenResult result,
                            asio::ip::tcp::endpoint to, std::uint32_t timeout_ms) {
    auto socket = std::make_shared<asio::ip::tcp::socket>(io);
    asio::steady_timer timer(io, std::chrono::milliseconds(timeout_ms));
    timer.async_wait([socket](asio::error_code ec) {
      if (!ec) socket->close(ec);
    });
    asio::error_code ec;
    co_await socket->async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    if (ec) {
      result.ok = false;
      result.code = std::string(protocol::kCodeExitDialFailed);
      co_await Send(*s, n, result);
      (void)s->CloseWrite();
      co_return;
    }
    socket->set_option(asio::ip::tcp::no_delay(true), ec);
    co_await Send(*s, n, result);
    asio::co_spawn(io, TcpToStream(s, socket), asio::detached);
    const auto buf = SpliceBuffer();
    for (;;) {
      auto got = co_await s->ReadSome({buf.get(), kSpliceBuffer});
      if (!got) {
        socket->shutdown(asio::socket_base::shutdown_send, ec);
        co_return;
      }
      co_await asio::async_write(*socket, asio::buffer(buf.get(), *got),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        s->CancelRead(0);
        co_return;
      }
    }
  }

  Awaitable<void> TcpToStream(std::shared_ptr<Stream> s,
                              std::shared_ptr<asio::ip::tcp::socket> socket) {
    const auto buf = SpliceBuffer();
    for (;;) {
      asio::error_code ec;
      std::size_t got = co_await socket->async_read_some(
          asio::buffer(buf.get(), kSpliceBuffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::eof) {
          (void)s->CloseWrite();
        } else {
          s->CancelWrite(0);
        }
        co_return;
      }
      auto written = co_await s->Write(std::span(buf.get(), got));
      if (!written) co_return;
    }
  }

  Awaitable<void> ServeUdp(std::shared_ptr<Stream> s, int n, protocol::OpenResult result,
                           asio::ip::udp::endpoint to) {
    auto socket = std::make_shared<asio::ip::udp::socket>(io);
    asio::error_code ec;
    socket->open(asio::ip::udp::v4(), ec);
    if (!ec) socket->connect(to, ec);
    if (ec) {
      result.ok = false;
      result.code = std::string(protocol::kCodeExitDialFailed);
      co_await Send(*s, n, result);
      co_return;
    }
    co_await Send(*s, n, result);
    asio::co_spawn(io, UdpToStream(s, socket, result.session_id, result.flow_id), asio::detached);
    for (;;) {
      auto frame = co_await Read(*s, n);
      if (!frame || frame->type != Type::kUDPData) break;
      auto data = protocol::UnmarshalUDPData(*frame);
      if (!data) break;
      co_await socket->async_send(asio::buffer(data->payload),
                                  asio::redirect_error(asio::use_awaitable, ec));
    }
    socket->close(ec);
  }

  Awaitable<void> UdpToStream(std::shared_ptr<Stream> s,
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
  auto creds = quic::ServerCredentials::FromPem(impl->options.cert_pem, impl->options.key_pem);
  if (!creds) return std::unexpected(creds.error());
  quic::ServerOptions server;
  server.credentials = *creds;
  server.alpn = impl->options.behaviour.no_alpn ? "" : std::string(agent::kALPN);
  auto listener = quic::Listener::Listen(impl->io.get_executor(), impl->options.listen, server);
  if (!listener) return std::unexpected(listener.error());
  impl->listener = *listener;
  std::unique_ptr<Relay> relay(new Relay(std::move(impl)));
  relay->port_ = relay->impl_->listener->LocalEndpoint().port();
  Impl* p = relay->impl_.get();
  asio::co_spawn(p->io, p->AcceptLoop(), asio::detached);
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
    p->listener->Close();
    p->io.stop();
  });
  impl_->thread.join();
}

std::string Relay::Addr() const { return fmt::format("127.0.0.1:{}", port_); }

void Relay::SetBehaviour(Behaviour behaviour) {
  std::lock_guard lock(impl_->mu);
  impl_->behaviour = std::move(behaviour);
}

std::vector<Event> Relay::Events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->events;
}

std::vector<Event> Relay::Frames(std::string_view kind, protocol::Type type) const {
  std::vector<Event> out;
  for (const Event& e : Events()) {
    if (e.kind == kind && e.type == type) out.push_back(e);
  }
  return out;
}

void Relay::ClearEvents() {
  std::lock_guard lock(impl_->mu);
  impl_->events.clear();
}

std::optional<Event> Relay::WaitFor(const std::function<bool(const Event&)>& match,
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
