/*
 * Exercises the stub's query handler and its UDP forwarder. In the handler tests, Query builds
 * request bytes, Handle runs the handler's coroutine on the fixture's io_context until it
 * finishes, and ReadReply turns the response back into fields to compare. The upstream is replaced
 * there by FakeExchange, which records what would have been sent, so the tests can tell a local
 * answer from a forwarded one. The forwarding tests use loopback sockets, with a small server
 * coroutine and Forward sharing one io_context.
 */
#include "internal/dnsstub/handler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "internal/dnsstub/message.h"
#include "test/loopback/sockets.h"

namespace tovik::dnsstub {
namespace {

using namespace std::chrono_literals;

// Builds one rule as a JSON object; the doubled braces come out as single ones. The arguments are
// inserted without escaping, so they must not contain quotes or backslashes.
std::string Rule(std::string_view id, std::string_view type, std::string_view value,
                 std::string_view action) {
  return fmt::format(R"({{"id":"{}","type":"{}","value":"{}","action":"{}"}})", id, type, value,
                     action);
}

// `extra` lands directly in front of the fixed rules with no separator of its own, so a non-empty
// value has to end with a comma.
std::string RulesFile(std::uint64_t version, const std::string& extra = "") {
  return fmt::format(R"({{"schema_version":1,"version":{},"rules":[{}{},{},{}],"final":"DIRECT"}})",
                     version, extra, Rule("p", "DOMAIN-SUFFIX", "proxied.test", "PROXY"),
                     Rule("b", "DOMAIN-SUFFIX", "blocked.test", "BLOCK"),
                     Rule("off", "DOMAIN-SUFFIX", "off.test", "PROXY"));
}

// The defaults describe a valid recursive A query for a proxied name, so a test names only the
// fields it wants to differ.
struct Query {
  std::uint16_t id = 0xABCD;
  std::uint16_t flags = 0x0100;  // RD
  std::vector<std::string> names = {"www.proxied.test"};
  std::uint16_t type = kTypeA;
  std::uint16_t qclass = kClassIN;
  bool edns = false;

  // Each name becomes a question of its own with the same type and class. The default query takes
  // 34 bytes: 12 of header, 18 of name (4 + 8 + 5 + 1) and 4 of type and class.
  Bytes Wire() const {
    Bytes out = {static_cast<std::uint8_t>(id >> 8),
                 static_cast<std::uint8_t>(id),
                 static_cast<std::uint8_t>(flags >> 8),
                 static_cast<std::uint8_t>(flags),
                 0,
                 static_cast<std::uint8_t>(names.size()),
                 0,
                 0,
                 0,
                 0,
                 0,
                 static_cast<std::uint8_t>(edns ? 1 : 0)};
    for (const std::string& name : names) {
      std::size_t start = 0;
      while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        // The last label has no dot after it, so the end of the string stands in for one.
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
      }
      out.insert(out.end(),
                 {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                  static_cast<std::uint8_t>(qclass >> 8), static_cast<std::uint8_t>(qclass)});
    }
    // An OPT record without options: root name, type 41, a payload size of 0x1000 (4096) in the
    // class field, then zero TTL and zero data length. The header counted it as one additional
    // record.
    if (edns) out.insert(out.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
    return out;
  }
};

// What the tests read back from a response.
struct Reply {
  Header header;
  std::size_t questions = 0, answers = 0, authority = 0, additional = 0;
  std::optional<std::string> address;  // of the one A answer
  std::uint32_t ttl = 0;
};

// The section counts come straight from the header bytes, since a parsed Message keeps no counts
// for the authority and additional sections. Address and TTL are filled only when there is exactly
// one answer.
Reply ReadReply(const Bytes& bytes) {
  auto message = Parse(bytes);
  EXPECT_TRUE(message);
  Reply r{.header = message->header,
          .questions = std::size_t{bytes[4]} << 8 | bytes[5],
          .answers = std::size_t{bytes[6]} << 8 | bytes[7],
          .authority = std::size_t{bytes[8]} << 8 | bytes[9],
          .additional = std::size_t{bytes[10]} << 8 | bytes[11]};
  if (r.answers == 1) {
    // The answer points back to the question and closes the message: name, type, class, TTL,
    // length and four bytes of address.
    const std::size_t at = bytes.size() - 16;
    // 0xC0 and 12 form a compression pointer to offset 12, the first byte after the header, where
    // the first question's name starts. From `at`, the type is at 2, the class at 4, the TTL at 6,
    // the length at 10 and the address at 12.
    EXPECT_EQ(bytes[at], 0xC0);
    EXPECT_EQ(bytes[at + 1], 12);
    r.ttl = std::uint32_t{bytes[at + 6]} << 24 | bytes[at + 7] << 16 | bytes[at + 8] << 8 |
            bytes[at + 9];
    r.address =
        fmt::format("{}.{}.{}.{}", bytes[at + 12], bytes[at + 13], bytes[at + 14], bytes[at + 15]);
  }
  return r;
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ =
        std::shared_ptr<rules::Manager>(std::move(*rules::Manager::NewManager(RulesFile(1))));
    // The map is built from the very set the manager holds, because NewHandlerWithMap refuses a
    // map made for another one.
    map_ = *virtualip::New(manager_->Current());
    // The upstream address has to be non-empty to be accepted, but queries go to the fake exchange
    // set below.
    handler_ = *NewHandlerWithMap(manager_, "127.0.0.1:9", map_);
    // The rule "off" says PROXY but is not allowed to proxy, which gives the tests a matched rule
    // whose name is still resolved directly.
    handler_->allow_proxy = [](std::string_view id) { return id != "off"; };
    // The span is copied into a vector that the coroutine takes by value, so the bytes live in its
    // frame however long it is suspended.
    handler_->exchange = [this](std::span<const std::uint8_t> query) {
      return FakeExchange(Bytes(query.begin(), query.end()));
    };
  }

  // Records the query first, then runs the hook, then fails or replies. The hook therefore acts
  // after the handler chose to forward and before it sees the reply, which is where a rule change
  // can overtake a query.
  asio::awaitable<base::Result<Bytes>> FakeExchange(Bytes query) {
    forwarded_.push_back(query);
    if (during_exchange_) during_exchange_();
    if (!upstream_works_) co_return std::unexpected(base::Error("i/o timeout"));
    Bytes reply = query;
    // Sets the QR bit, the top bit of the flags, which turns the echoed query into a response.
    reply[2] |= 0x80;
    reply.push_back(0x42);  // marks the upstream's reply
    co_return reply;
  }

  // Returns the handler's result, error included. The query is passed on from the caller, who
  // keeps it alive until the coroutine is done.
  base::Result<Response> Handle(const Bytes& query) {
    auto done = asio::co_spawn(io_, handler_->Handle(query), asio::use_future);
    io_.run();
    // Once run() has used up its work the context counts as stopped, and a later run() would
    // return at once, leaving the next query's future without a value.
    io_.restart();
    return done.get();
  }
  // For queries that must get a response. The decision is kept in last_decision_, and is reset to
  // the default on an error so that no earlier query's decision shows through.
  Reply Answer(const Query& q) {
    auto response = Handle(q.Wire());
    EXPECT_TRUE(response) << response.error().Text();
    last_decision_ = response ? response->decision : rules::Decision{};
    return response ? ReadReply(response->bytes) : Reply{};
  }
  // Gives the same parsed set to the map and, if asked, to the manager. Sharing the one object
  // matters, since a second parse of equal text does not count as the same ruleset. With
  // `to_manager` false, the map stays one step ahead of the manager.
  void Publish(const std::string& text, bool to_manager) {
    auto set = *rules::Parse(text);
    ASSERT_TRUE(map_->UpdateRules(set));
    if (to_manager) {
      ASSERT_TRUE(manager_->UpdateSet(set));
    }
  }

  asio::io_context io_;
  std::shared_ptr<rules::Manager> manager_;
  virtualip::MapPtr map_;
  std::shared_ptr<Handler> handler_;
  std::vector<Bytes> forwarded_;
  bool upstream_works_ = true;
  std::function<void()> during_exchange_;
  rules::Decision last_decision_;
};

TEST_F(HandlerTest, UnanswerableQueriesAreErrors) {
  // 11 bytes is one short of a DNS header, so there is no complete header to answer.
  EXPECT_EQ(Handle(Bytes(11, 0)).error().Text(), "dnsstub: invalid query length");
  EXPECT_EQ(Handle(Bytes(4097, 0)).error().Text(), "dnsstub: invalid query length");
  Bytes cut = Query{}.Wire();
  // Dropping two bytes removes the class of the question. The header is still whole, yet a query
  // that fails to parse yields an error and not a FORMERR response.
  cut.resize(cut.size() - 2);
  auto decoded = Handle(cut);
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().Text().starts_with("dnsstub: decode: ")) << decoded.error().Text();
}

// These queries parse but are not ones the handler accepts. The response still repeats the ID and
// the questions, while the decision stays at its default and nothing is forwarded.
TEST_F(HandlerTest, MalformedQueriesGetFormErr) {
  const struct {
    const char* what;
    Query query;
    std::size_t questions;
  } cases[] = {
      {"two questions", {.names = {"a.proxied.test", "b.proxied.test"}}, 2},
      {"no question", {.names = {}}, 0},
      {"a response", {.flags = 0x8100}, 1},
      {"opcode 2", {.flags = 0x1100}, 1},
      {"underscore label", {.names = {"_sip._udp.proxied.test"}}, 1},
      {"root", {.names = {""}}, 1},
  };
  // 0x8100 in the table is QR with RD. 0x1100 is RD with opcode 2, as 0x1100 shifted right by 11
  // gives 2.
  for (const auto& c : cases) {
    Reply r = Answer(c.query);
    EXPECT_EQ(r.header.rcode, kRcodeFormErr) << c.what;
    EXPECT_EQ(r.questions, c.questions) << c.what;
    EXPECT_EQ(r.header.id, 0xABCD) << c.what;
    EXPECT_EQ(last_decision_, rules::Decision{}) << c.what;
  }
  EXPECT_TRUE(forwarded_.empty());
}

TEST_F(HandlerTest, ProxiedNamesGetTheirVirtualAddress) {
  Reply first = Answer({.names = {"WWW.Proxied.Test"}, .edns = true});
  EXPECT_EQ(first.header.rcode, kRcodeNoError);
  EXPECT_TRUE(first.header.response && first.header.authoritative);
  EXPECT_TRUE(first.header.recursion_desired && first.header.recursion_available);
  EXPECT_FALSE(first.header.truncated);
  EXPECT_EQ(first.answers, 1u);
  // The query carried an OPT record, but the local answer has none.
  EXPECT_EQ(first.additional, 0u);
  EXPECT_EQ(first.address, "10.254.79.2");
  EXPECT_EQ(first.ttl, 30u);
  EXPECT_EQ(last_decision_, (rules::Decision{"PROXY", "p"}));

  EXPECT_EQ(Answer({.names = {"other.proxied.test"}}).address, "10.254.79.5");
  // Letter case and a final dot make no difference to the lease: this is the name of the first
  // query, so it gets the same address again.
  EXPECT_EQ(Answer({.names = {"www.proxied.test."}}).address, "10.254.79.2");
  // An AAAA query for a proxied name gets an empty success and not NXDOMAIN, which would tell the
  // client that the name has no A record either.
  Reply aaaa = Answer({.type = kTypeAAAA});
  EXPECT_EQ(aaaa.header.rcode, kRcodeNoError);
  EXPECT_EQ(aaaa.answers, 0u);
  // Five spellings and types so far, but only two distinct names.
  EXPECT_EQ(map_->LeaseNames().size(), 2u);
  EXPECT_TRUE(forwarded_.empty());

  // The owner name of the answer is the question's, as the client wrote it.
  auto response = Handle(Query{.names = {"WWW.Proxied.Test"}}.Wire());
  const Bytes query = Query{.names = {"WWW.Proxied.Test"}}.Wire();
  // Without EDNS the query ends with its question, so comparing from offset 12 covers name, type
  // and class. The answer's name is a pointer into those bytes and so keeps the same letter case.
  EXPECT_TRUE(std::equal(query.begin() + 12, query.end(), response->bytes.begin() + 12));
}

// The rules are still consulted for a class other than IN, so the decision is reported, but no
// lease is spent on the name.
TEST_F(HandlerTest, OtherClassesGetNotImp) {
  Reply r = Answer({.qclass = 3});
  EXPECT_EQ(r.header.rcode, kRcodeNotImp);
  EXPECT_EQ(last_decision_, (rules::Decision{"PROXY", "p"}));
  EXPECT_TRUE(map_->LeaseNames().empty());
}

TEST_F(HandlerTest, BlockedNamesDoNotExist) {
  // One query without RD and one with it: the response copies the client's bit, while RA is set
  // either way.
  for (std::uint16_t flags : {0x0000, 0x0100}) {
    Reply r = Answer({.flags = flags, .names = {"ads.blocked.test"}});
    EXPECT_EQ(r.header.rcode, kRcodeNXDomain);
    EXPECT_TRUE(r.header.authoritative && r.header.recursion_available);
    EXPECT_EQ(r.header.recursion_desired, flags != 0);
    EXPECT_EQ(r.answers, 0u);
    EXPECT_EQ(last_decision_, (rules::Decision{"BLOCK", "b"}));
  }
}

// The first name matches no rule and falls to the file's final action. The second matches a PROXY
// rule that allow_proxy refuses, so it becomes DIRECT but keeps the rule's ID.
TEST_F(HandlerTest, DirectNamesAreForwardedUnchanged) {
  const struct {
    std::string name;
    rules::Decision decision;
  } cases[] = {
      {"example.org", {"DIRECT", "FINAL"}},
      {"www.off.test", {"DIRECT", "off"}},
  };
  for (const auto& c : cases) {
    forwarded_.clear();
    const Bytes query = Query{.names = {c.name}, .edns = true}.Wire();
    auto response = Handle(query);
    ASSERT_TRUE(response);
    ASSERT_EQ(forwarded_.size(), 1u);
    // The OPT record has to arrive too, so the whole message is compared. The extra last byte
    // shows that the reply is passed back as it came and not packed again.
    EXPECT_EQ(forwarded_[0], query);
    EXPECT_EQ(response->bytes.back(), 0x42) << c.name;
    EXPECT_EQ(response->bytes.size(), query.size() + 1);
    EXPECT_EQ(response->decision, c.decision);
  }
}

// A failed exchange becomes a response to the client, not an error of Handle, and the decision to
// go direct is still reported.
TEST_F(HandlerTest, SilentUpstreamGivesServFail) {
  upstream_works_ = false;
  Reply r = Answer({.names = {"example.org"}});
  EXPECT_EQ(r.header.rcode, kRcodeServFail);
  EXPECT_EQ(last_decision_, (rules::Decision{"DIRECT", "FINAL"}));
}

// The query leaves as DIRECT, and the rules change to PROXY before the reply returns. The
// upstream's answer must then be dropped, or the client would hold the real address of a name that
// is now proxied.
TEST_F(HandlerTest, NameProxiedDuringForwardingIsAnsweredLocally) {
  during_exchange_ = [this] {
    Publish(RulesFile(2, Rule("now", "DOMAIN", "example.org", "PROXY") + ","), true);
  };
  Reply r = Answer({.names = {"example.org"}});
  EXPECT_EQ(forwarded_.size(), 1u);
  EXPECT_EQ(r.header.rcode, kRcodeNoError);
  EXPECT_EQ(r.address, "10.254.79.2");
  EXPECT_EQ(last_decision_, (rules::Decision{"PROXY", "now"}));
}

// Here the map has the new ruleset while the manager has the old one. Proxied names get SERVFAIL
// until both agree, as a lease could belong to the wrong set; blocked and direct names need no
// lease and are answered as usual.
TEST_F(HandlerTest, RuleSwapInProgress) {
  Publish(RulesFile(2), false);
  EXPECT_EQ(Answer({}).header.rcode, kRcodeServFail);
  EXPECT_EQ(Answer({.type = kTypeAAAA}).header.rcode, kRcodeServFail);
  EXPECT_EQ(Answer({.names = {"ads.blocked.test"}}).header.rcode, kRcodeNXDomain);
  EXPECT_EQ(Answer({.names = {"example.org"}}).header.rcode, kRcodeNoError);
  EXPECT_EQ(forwarded_.size(), 1u);
  // Passes the map's own set object, so both sides hold the same one again. The failed queries
  // took no lease, and the name gets the first address.
  ASSERT_TRUE(manager_->UpdateSet(map_->Rules()));
  EXPECT_EQ(Answer({}).address, "10.254.79.2");
}

TEST_F(HandlerTest, ExhaustedPoolStillAnswersHeldLeases) {
  // 127 leases use up the pool, so the next new name has no address to get, while n5 keeps the one
  // it was given.
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(map_->Assign(fmt::format("n{}.proxied.test", i)));
  EXPECT_EQ(Answer({.names = {"new.proxied.test"}}).header.rcode, kRcodeServFail);
  EXPECT_EQ(Answer({.names = {"n5.proxied.test"}}).address, "10.254.79.13");
}

TEST_F(HandlerTest, NewLeasesCanBeTakenOnAnotherExecutor) {
  asio::thread_pool pool(1);
  handler_->lease_executor = pool.get_executor();
  // The first query has to take a new lease through the pool's thread, the second finds it held;
  // both must give the same address.
  EXPECT_EQ(Answer({}).address, "10.254.79.2");
  EXPECT_EQ(Answer({}).address, "10.254.79.2");
  EXPECT_EQ(Answer({.names = {"b.proxied.test"}}).address, "10.254.79.5");
}

TEST(NewHandlerWithMap, RequiresMatchingParts) {
  std::shared_ptr<rules::Manager> manager = *rules::Manager::NewManager(RulesFile(1));
  auto map = *virtualip::New(manager->Current());
  // Parsed from identical text, but a separate object: equal content is not enough for a map to
  // match the manager.
  auto other = *virtualip::New(*rules::Parse(RulesFile(1)));
  const std::string want = "dnsstub: rules, upstream and a map for the active ruleset are required";
  EXPECT_EQ(NewHandlerWithMap(nullptr, "1.1.1.1:53", map).error().Text(), want);
  EXPECT_EQ(NewHandlerWithMap(manager, "", map).error().Text(), want);
  EXPECT_EQ(NewHandlerWithMap(manager, "1.1.1.1:53", nullptr).error().Text(), want);
  EXPECT_EQ(NewHandlerWithMap(manager, "1.1.1.1:53", other).error().Text(), want);
  EXPECT_TRUE(NewHandlerWithMap(manager, "1.1.1.1:53", map));
}

// Makes an awaited operation return its error code in a tuple, where plain use_awaitable would
// throw.
constexpr auto kNoError = asio::experimental::as_tuple(asio::use_awaitable);

// Fails the test, naming `what`, when `ec` holds an error.
bool Failed(std::string_view what, const asio::error_code& ec) {
  if (ec) ADD_FAILURE() << what << ": " << ec.message();
  return static_cast<bool>(ec);
}

// A loopback upstream that answers each query as `reply` says.
class ForwardTest : public ::testing::Test {
 protected:
  // Binding happens before a test sends anything, so the port is known and a query that arrives
  // early waits in the socket.
  void SetUp() override {
    auto upstream = testloopback::BoundUdp(io_);
    ASSERT_TRUE(upstream) << upstream.error().Text();
    upstream_ = std::move(*upstream);
  }
  std::uint16_t Port() const { return testloopback::PortOf(upstream_); }
  std::string Address() const { return fmt::format("127.0.0.1:{}", Port()); }

  // Runs one exchange: the server handles a single datagram, and Forward's result is returned. A
  // `reply` that gives nullopt keeps the upstream silent.
  base::Result<Bytes> ForwardTo(const std::string& upstream,
                                std::function<std::optional<Bytes>(Bytes)> reply) {
    asio::co_spawn(io_, Serve(std::move(reply)), asio::detached);
    auto done = asio::co_spawn(io_, Forward(upstream, query_), asio::use_future);
    // Needed from the second call in a test on, since the run before has left the context stopped.
    io_.restart();
    // Returns as soon as both coroutines finish. Five seconds leaves room for Forward's own
    // three-second limit to end the exchange first.
    io_.run_for(5s);
    return done.get();
  }
  asio::awaitable<void> Serve(std::function<std::optional<Bytes>(Bytes)> reply) {
    Bytes buffer(4096);
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await upstream_.async_receive_from(asio::buffer(buffer), from, kNoError);
    if (Failed("upstream receive", ec)) co_return;
    buffer.resize(n);
    if (auto out = reply(buffer)) {
      auto sent = co_await upstream_.async_send_to(asio::buffer(*out), from, kNoError);
      Failed("upstream send", std::get<0>(sent));
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket upstream_{io_};
  Bytes query_ = Query{.names = {"example.org"}}.Wire();
};

Bytes AsResponse(Bytes b) {
  b[2] |= 0x80;
  return b;
}

TEST_F(ForwardTest, ReturnsTheUpstreamsReply) {
  auto reply = ForwardTo(Address(), [](Bytes q) { return AsResponse(q); });
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(*reply, AsResponse(query_));
  auto by_name =
      ForwardTo(fmt::format("localhost:{}", Port()), [](Bytes q) { return AsResponse(q); });
  EXPECT_TRUE(by_name) << by_name.error().Text();
}

// In turn: a changed ID (0xAB becomes 0xAA in its first byte), a missing QR bit, and 11 bytes,
// less than a header. The error is not a timeout, so a bad datagram from the upstream itself ends
// the exchange at once.
TEST_F(ForwardTest, RefusesRepliesThatDoNotMatch) {
  const std::function<std::optional<Bytes>(Bytes)> replies[] = {
      [](Bytes q) {
        q[0] ^= 1;
        return AsResponse(q);
      },
      [](Bytes q) { return q; },
      [](Bytes q) {
        q.resize(11);
        return AsResponse(q);
      },
  };
  for (const auto& reply : replies) {
    auto got = ForwardTo(Address(), reply);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "unexpected EOF");
  }
}

TEST_F(ForwardTest, OnlyTheUpstreamCanAnswer) {
  // A forged reply from another port reaches the forwarding socket before the real one.
  auto forger = testloopback::BoundUdp(io_);
  ASSERT_TRUE(forger) << forger.error().Text();
  // The coroutine reaches its captures through this closure object, so the closure must be a named
  // variable that lives until the run is over.
  auto serve = [&]() -> asio::awaitable<void> {
    Bytes query(4096);
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await upstream_.async_receive_from(asio::buffer(query), from, kNoError);
    if (Failed("upstream receive", ec)) co_return;
    query.resize(n);
    Bytes forged = AsResponse(query);
    // Makes the forged reply differ from the real one in its last byte. ID and flags are right, so
    // only the sender's address gives it away.
    forged.push_back(0x66);
    std::tie(ec, n) = co_await forger->async_send_to(asio::buffer(forged), from, kNoError);
    if (Failed("forger send", ec)) co_return;
    // Gives the forged datagram time to be received first; sent together, the real reply might win
    // and the test would prove nothing.
    std::tie(ec) = co_await asio::steady_timer(io_, 50ms).async_wait(kNoError);
    if (Failed("wait", ec)) co_return;
    std::tie(ec, n) =
        co_await upstream_.async_send_to(asio::buffer(AsResponse(query)), from, kNoError);
    Failed("upstream send", ec);
  };
  asio::co_spawn(io_, serve(), asio::detached);
  auto done = asio::co_spawn(io_, Forward(Address(), query_), asio::use_future);
  io_.run_for(5s);
  auto reply = done.get();
  ASSERT_TRUE(reply) << reply.error().Text();
  // The forged reply has to be ignored, not treated as a failure, for the real one to be returned
  // here.
  EXPECT_EQ(*reply, AsResponse(query_));
}

TEST_F(ForwardTest, GivesUpAfterThreeSeconds) {
  // By name the setup has a deadline of its own, which ends while the exchange still waits.
  const std::string upstreams[] = {Address(), fmt::format("localhost:{}", Port())};
  for (const std::string& upstream : upstreams) {
    const auto start = std::chrono::steady_clock::now();
    auto got = ForwardTo(upstream, [](Bytes) { return std::nullopt; });
    ASSERT_FALSE(got) << upstream;
    EXPECT_EQ(got.error().Text(), "read: i/o timeout") << upstream;
    // The bound is a little under three seconds to leave slack for timer precision.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms) << upstream;
  }
}

}  // namespace
}  // namespace tovik::dnsstub
