// The test relay: the server side of the relay protocol on the same QUIC engine as the link, for
// tests and the end-to-end demo. It checks Hello and Auth against its token, answers AuthResult and
// BindResult, answers Ping, dials TCP targets through its host map and splices bytes with
// half-close, serves UDP flows, and misbehaves on request. Every frame it reads or writes and every
// connection end is kept as an Event (and printed when `log` is set, the Auth token redacted).
//
// It only ever dials loopback addresses: a target is looked up in the host map ("host:port" first,
// then "host"), or taken as it is when it is a 127.0.0.0/8 literal; anything else is refused with
// EXIT_DIAL_FAILED.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/frame.h"
#include "internal/quic/server.h"

namespace tovik::testrelay {

enum class BindFault { kNone, kWrongNode, kWrongRoute, kNoSession };
enum class PongFault { kNone, kWrongNonce, kOtherMessage, kMissing };

// Ways to misbehave; the defaults behave.
struct Behaviour {
  bool no_alpn = false;  // select no application protocol (takes effect on Start)
  bool silent = false;   // accept QUIC and the control stream, then never answer
  std::chrono::milliseconds auth_delay{0};  // wait this long before answering Auth
  bool wrong_first_message = false;         // answer Auth with a BindResult
  std::string auth_refusal;                 // refuse Auth with this code
  bool silent_bind = false;                 // answer Auth, never Bind
  bool wrong_second_message = false;        // answer Bind with an AuthResult
  std::string bind_refusal;                 // refuse Bind with this code
  BindFault bind_fault = BindFault::kNone;
  PongFault pong_fault = PongFault::kNone;
  std::chrono::milliseconds pong_delay{0};
  int drop_after_pongs = -1;  // close the connection after this many Pongs (0: right after Bind)
  std::string open_refusal;   // refuse every open with this code
  bool open_wrong_flow = false;
  bool open_silent = false;
  std::chrono::milliseconds open_delay{0};
};

struct Options {
  asio::ip::udp::endpoint listen{asio::ip::address_v4::loopback(), 0};
  std::string cert_pem, key_pem;
  std::string token;
  std::map<std::string, std::string> hosts;
  Behaviour behaviour;
  bool log = false;
};

struct Event {
  int conn = 0;  // connections are numbered from 1
  std::int64_t stream = -1;
  std::string kind;  // "accept", "recv", "send", "end", "dial"
  protocol::Type type{};
  std::string payload;  // a frame's payload as received or sent (JSON for messages)
  std::string text;     // accept: "alpn=... tls=..."; end: the connection's end; dial: the address
};

class Relay {
 public:
  static base::Result<std::unique_ptr<Relay>> Start(Options options);
  ~Relay();

  std::uint16_t Port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string Addr() const;
  void SetBehaviour(Behaviour behaviour);

  std::vector<Event> Events() const;
  // Waits up to `timeout` for an event that `match` accepts; the first such event.
  std::optional<Event> WaitFor(const std::function<bool(const Event&)>& match,
                               std::chrono::milliseconds timeout);
  // The messages of one kind ("recv" or "send") of type `type`, in order.
  std::vector<Event> Frames(std::string_view kind, protocol::Type type) const;
  void ClearEvents();

  void Stop();

 private:
  struct Impl;
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace tovik::testrelay
