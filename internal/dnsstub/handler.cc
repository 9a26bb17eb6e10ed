/*
 * Answers DNS queries in coroutines: Handle parses a query, Decide picks the action for its name,
 * and the reply comes either from AnswerLocally or from the upstream through `exchange`. Blocked
 * and proxied names are answered locally, the latter with an address from the virtual IP map. The
 * active rule set can change while a coroutine waits, so a direct query is decided again once the
 * upstream is done, and the set behind a decision travels with it to be compared with the map's.
 * Forward performs the upstream exchange, and Deadline limits its waits.
 */
#include "internal/dnsstub/handler.h"

#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <optional>

#include "internal/base/ip.h"
#include "internal/dnsstub/message.h"
#include "internal/loop/off_loop.h"

namespace tovik::dnsstub {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

constexpr auto kExchangeTimeout = 3s;
// Makes an awaited operation return its error code in a tuple instead of throwing.
constexpr auto kNoError = asio::experimental::as_tuple(asio::use_awaitable);

const base::Error kErrRequired{
    "dnsstub: rules, upstream and a map for the active ruleset are required"};
const base::Error kErrUnexpectedEnd{"unexpected EOF"};
const base::Error kErrTimeout{"i/o timeout"};

// Keeps a decision together with the rule set that made it, so AnswerLocally can tell whether the
// map works on the same set.
struct Decided {
  rules::Decision decision;
  rules::SetPtr set;
};

base::Error NetError(std::string_view op, const std::error_code& ec) {
  // A Deadline ends an operation by cancelling it, which arrives here as operation_aborted, so
  // that code is reported as a timeout.
  if (ec == asio::error::operation_aborted) return kErrTimeout.Wrap(op);
  return base::Error::FromCode(ec, op);
}

// Cancels one I/O object when the time is up, unless the deadline is gone by then: a timer that
// has already fired may still have its handler queued when its owner ends. Declared after the
// object it cancels, so that it goes first; both live on one event-loop thread.
// A resolver's cancel cannot fail; a socket's takes an error code, which a deadline has no use for.
inline void CancelNow(udp::resolver& resolver) { resolver.cancel(); }
inline void CancelNow(udp::socket& socket) {
  std::error_code ignored;
  socket.cancel(ignored);
}

class Deadline {
 public:
  template <class Cancelable>
  Deadline(const asio::any_io_executor& executor, Cancelable& io)
      : timer_(executor, kExchangeTimeout) {
    // The handler holds its own reference to the flag, so it can read it after the Deadline is
    // gone. `io` is only a reference and may be touched only while the flag is true.
    timer_.async_wait([&io, armed = armed_](std::error_code ec) {
      if (!ec && *armed) CancelNow(io);
    });
  }
  // Destroying the timer cancels a wait still pending, but a handler already queued with success
  // would run all the same; the flag stops that one.
  ~Deadline() { *armed_ = false; }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::shared_ptr<bool> armed_ = std::make_shared<bool>(true);
  asio::steady_timer timer_;
};

// `upstream` is only a view, so the text must outlive the lookup; Forward keeps the string in its
// own coroutine frame.
asio::awaitable<base::Result<udp::endpoint>> Resolve(std::string_view upstream) {
  // An address literal needs no resolver and no timer.
  if (auto literal = base::IPPort::parse(upstream)) {
    std::error_code ec;
    const auto address = asio::ip::make_address(literal->addr.Text(), ec);
    if (ec) co_return std::unexpected(NetError("resolve", ec));
    co_return udp::endpoint(address, literal->port);
  }
  // The last colon splits host from port: "dns.example:53" gives "dns.example" and "53".
  const auto colon = upstream.rfind(':');
  if (colon == std::string_view::npos) co_return std::unexpected(base::Error("missing port"));
  auto executor = co_await asio::this_coro::executor;
  udp::resolver resolver(executor);
  const Deadline setup(executor, resolver);
  auto [ec, found] = co_await resolver.async_resolve(
      std::string(upstream.substr(0, colon)), std::string(upstream.substr(colon + 1)), kNoError);
  if (ec) co_return std::unexpected(NetError("lookup", ec));
  if (found.empty()) co_return std::unexpected(base::Error("lookup: no address"));
  co_return found.begin()->endpoint();
}

std::optional<Decided> Decide(const Handler& h, const std::string& name) {
  // The set is fetched once and kept, so decision and set belong together even if the manager
  // switches right after.
  Decided d{.set = h.rules->Current()};
  auto decision = d.set->Decide(name);
  if (!decision) return std::nullopt;
  d.decision = std::move(*decision);
  // A refused proxy rule becomes direct, but the decision keeps its rule ID.
  if (d.decision.action == rules::kActionProxy && h.allow_proxy &&
      !h.allow_proxy(d.decision.rule_id)) {
    d.decision.action = rules::kActionDirect;
  }
  return d;
}

// ID, opcode and the recursion-desired bit are copied from the query so that the client can match
// the reply. A packing failure comes back as an error, and then no response exists to send.
base::Result<Response> Respond(const Message& query, std::uint8_t rcode, rules::Decision decision,
                               const std::vector<Record>& answers = {}) {
  const Header header{
      .id = query.header.id,
      .response = true,
      .opcode = query.header.opcode,
      .authoritative = true,
      .recursion_desired = query.header.recursion_desired,
      .recursion_available = true,
      .rcode = rcode,
  };
  auto packed = Pack(header, query.questions, answers);
  if (!packed) return std::unexpected(packed.error().Wrap("dnsstub: pack"));
  return Response{std::move(*packed), std::move(decision)};
}

// Tries the existing lease first, which stays on this executor; only a name without one goes on to
// Assign, which may be slow.
asio::awaitable<base::Result<virtualip::IPv4>> Lease(const Handler& h, const std::string& name) {
  auto held = h.mappings->AssignLeased(name);
  if (!held) co_return std::unexpected(held.error());
  if (*held) co_return **held;
  if (!h.lease_executor) co_return h.mappings->Assign(name);
  // Copies the map pointer and the name, because the function runs on another executor and should
  // not depend on references from here.
  auto assign = [map = h.mappings, name] { return map->Assign(name); };
  co_return co_await loop::OffLoop(h.lease_executor, std::move(assign));
}

// Takes every action other than direct. Blocking comes first since it needs no map; what remains
// is handled as proxied.
asio::awaitable<base::Result<Response>> AnswerLocally(const Handler& h, const Message& query,
                                                      const std::string& name, Decided d) {
  if (d.decision.action == rules::kActionBlock) {
    co_return Respond(query, kRcodeNXDomain, std::move(d.decision));
  }
  // The map must have adopted the very set that made this decision; during a switch the two can
  // differ, and the query then fails instead of getting an address under other rules.
  if (h.mappings->Rules() != d.set) co_return Respond(query, kRcodeServFail, std::move(d.decision));
  const Question& q = query.questions.front();
  // An empty success says that the name exists without such a record, as for AAAA. NXDOMAIN would
  // deny the name altogether, its A record included.
  if (q.type != kTypeA) co_return Respond(query, kRcodeNoError, std::move(d.decision));
  auto addr = co_await Lease(h, name);
  if (!addr) co_return Respond(query, kRcodeServFail, std::move(d.decision));
  const Record answer{.name = q.name,
                      .type = kTypeA,
                      .rclass = kClassIN,
                      .ttl = kProxyAnswerTTL,
                      .data = Bytes(addr->begin(), addr->end())};
  co_return Respond(query, kRcodeNoError, std::move(d.decision), {answer});
}

}  // namespace

base::Result<std::shared_ptr<Handler>> NewHandlerWithMap(std::shared_ptr<rules::Manager> rules,
                                                         std::string upstream,
                                                         std::shared_ptr<virtualip::Map> mappings) {
  if (!rules || upstream.empty() || !mappings || mappings->Rules() != rules->Current()) {
    return std::unexpected(kErrRequired);
  }
  auto h = std::make_shared<Handler>();
  h->rules = std::move(rules);
  h->upstream = std::move(upstream);
  h->mappings = std::move(mappings);
  // Captures its own copy of the address rather than the handler, which would make the handler own
  // itself through `exchange`. Changing `upstream` later therefore does not redirect queries.
  h->exchange = [upstream = h->upstream](std::span<const std::uint8_t> query) {
    return Forward(upstream, query);
  };
  return h;
}

// The handler and the bytes behind `query` must live until the coroutine ends, since the query is
// read again after suspensions.
asio::awaitable<base::Result<Response>> Handler::Handle(std::span<const std::uint8_t> query) {
  if (query.size() < kHeaderSize || query.size() > kMaxMessageSize) {
    co_return std::unexpected(kErrInvalidQueryLength);
  }
  auto message = Parse(query);
  if (!message) co_return std::unexpected(message.error().Wrap("dnsstub: decode"));
  // Exactly one question is required here, which is what makes the calls to front() below valid.
  if (message->header.response || message->header.opcode != 0 || message->questions.size() != 1) {
    co_return Respond(*message, kRcodeFormErr, {});
  }
  const Question& question = message->questions.front();
  const std::string name = question.name.Text();
  auto decided = Decide(*this, name);
  if (!decided) co_return Respond(*message, kRcodeFormErr, {});
  if (question.qclass != kClassIN) co_return Respond(*message, kRcodeNotImp, decided->decision);
  if (decided->decision.action != rules::kActionDirect) {
    auto local = co_await AnswerLocally(*this, *message, name, std::move(*decided));
    co_return local;
  }

  auto reply = co_await exchange(query);
  // The rules may have changed during the wait, so the name is decided again. If the new set
  // cannot decide it, the earlier decision stands; it is still intact because it was moved from
  // only on the path that returned.
  auto now = Decide(*this, name).value_or(*decided);
  // A name that became blocked or proxied meanwhile gets its local answer and the upstream's reply
  // is dropped, so its real address does not reach the client.
  if (now.decision.action != rules::kActionDirect) {
    auto local = co_await AnswerLocally(*this, *message, name, std::move(now));
    co_return local;
  }
  // Tested only after the second decision, so an upstream failure matters only to a name that is
  // still direct.
  if (!reply) co_return Respond(*message, kRcodeServFail, std::move(now.decision));
  co_return Response{std::move(*reply), std::move(now.decision)};
}

// `upstream` is taken by value to live in the coroutine frame; `query` is not copied and must hold
// at least the two ID bytes compared below, which Handle's length check ensures.
asio::awaitable<base::Result<Bytes>> Forward(std::string upstream,
                                             std::span<const std::uint8_t> query) {
  auto endpoint = co_await Resolve(upstream);
  if (!endpoint) co_return std::unexpected(endpoint.error());

  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  std::error_code ec;
  socket.open(endpoint->protocol(), ec);
  // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other addresses
  // are not delivered.
  if (!ec) socket.connect(*endpoint, ec);
  if (ec) co_return std::unexpected(NetError("dial", ec));
  // Started only now, so the time spent on the lookup does not count against the exchange.
  const Deadline exchange(executor, socket);

  auto [send_ec, sent] =
      co_await socket.async_send(asio::buffer(query.data(), query.size()), kNoError);
  if (send_ec) co_return std::unexpected(NetError("write", send_ec));
  Bytes reply(kMaxMessageSize);
  auto [recv_ec, n] = co_await socket.async_receive(asio::buffer(reply), kNoError);
  if (recv_ec) co_return std::unexpected(NetError("read", recv_ec));
  reply.resize(n);
  // The length comes first so that the indexed bytes exist. Bytes 0 and 1 are the query's ID, and
  // bit 0x80 of byte 2 marks a response. Only one datagram is read, so a mismatch ends the
  // exchange.
  if (n < kHeaderSize || reply[0] != query[0] || reply[1] != query[1] || (reply[2] & 0x80) == 0) {
    co_return std::unexpected(kErrUnexpectedEnd);
  }
  co_return reply;
}

}  // namespace tovik::dnsstub
