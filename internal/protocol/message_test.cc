/*
 * Pins the wire form of the relay messages and the reasons for which they are refused. Most tests
 * walk a table: the golden rows run through the encoder and then the decoder, the breach rows
 * through the rule check and the encoder, the bad bodies through the decoder alone. Refusals are
 * largely compared by their exact error text, so rewording an error or swapping two checks shows
 * up here as a failure. The tables are namespace-scope constants that the tests only read, so the
 * tests do not depend on the order in which they run.
 */
#include "internal/protocol/message.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "internal/base/format.h"
#include "internal/protocol/test_util.h"

namespace tovik::protocol {
namespace {

using testing::FromHex;
using testing::ToHex;

// 18446744073709551615. A double cannot hold it exactly, so a codec that passed numbers through
// floating point would change the digits and fail the golden rows that use it.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Serves as a valid session ID and, since both follow the hex-128 rule, as the hello nonce. It has
// to stay above the tables: namespace-scope objects in one source file are initialized from top to
// bottom, and the tables copy this string while they are being built.
const std::string kSession = "0123456789abcdef0123456789abcdef";
// Has the digits of the session ID in reverse, so a codec that mixed up route_id and session_id in
// a row carrying both would not go unnoticed.
const std::string kRoute = "fedcba9876543210fedcba9876543210";

// Builds a frame straight from raw text, without the encoder and its checks. That is what lets the
// tests hand the decoder bodies the encoder would refuse to produce, such as broken UTF-8 or a
// type number outside the protocol.
Frame FrameOf(Type type, std::string_view body) { return {type, Bytes(body.begin(), body.end())}; }

// Every message type with its exact frame: header, then the body in the key order of its record.
struct Golden {
  // Printed when a check fails, since the row is otherwise not identified in a loop.
  const char* name;
  Message message;
  // The whole frame in hex, with blanks between the header groups for reading. The seventh byte is
  // the frame type and the last four header bytes are the body length, high byte first.
  std::string hex;
};

const Golden kGolden[] = {
    // {"role":"client","device_id":"mac-01.A_b","nonce":"0123456789abcdef0123456789abcdef","capabilities":7}
    {"hello", Hello{"client", "mac-01.A_b", kSession, 7},
     "56445031 0001 01 00 00000066"
     "7b22726f6c65223a22636c69656e74222c226465766963655f6964223a226d61632d30312e415f62"
     "222c226e6f6e6365223a223031323334353637383961626364656630313233343536373839616263"
     "646566222c226361706162696c6974696573223a377d"},
    // {"token":"t\u003c\u003e\u0026\"\\\n\u0001é"}
    {"auth", Auth{"t<>&\"\\\n\x01\u00e9"},
     "56445031 0001 02 00 0000002d"
     "7b22746f6b656e223a22745c75303033635c75303033655c75303032365c225c5c5c6e5c75303030"
     "31c3a9227d"},
    // {"ok":true}
    {"auth result ok", AuthResult{true, ""},
     "56445031 0001 03 00 0000000b"
     "7b226f6b223a747275657d"},
    // {"ok":false,"code":"QUOTA_EXHAUSTED"}
    {"auth result refused", AuthResult{false, "QUOTA_EXHAUSTED"},
     "56445031 0001 03 00 00000025"
     "7b226f6b223a66616c73652c22636f6465223a2251554f54415f455848415553544544227d"},
    // {"route_id":"fedcba9876543210fedcba9876543210"}
    {"bind route", Bind{"", kRoute, ""},
     "56445031 0001 04 00 0000002f"
     "7b22726f7574655f6964223a22666564636261393837363534333231306665646362613938373635"
     "3433323130227d"},
    // {"node_id":"node-7","session_id":"0123456789abcdef0123456789abcdef"}
    {"bind node with session", Bind{"node-7", "", kSession},
     "56445031 0001 04 00 00000044"
     "7b226e6f64655f6964223a226e6f64652d37222c2273657373696f6e5f6964223a22303132333435"
     "3637383961626364656630313233343536373839616263646566227d"},
    // {"ok":true,"route_id":"fedcba9876543210fedcba9876543210","session_id":"0123456789abcdef0123456789abcdef"}
    {"bind result ok", BindResult{true, "", kRoute, kSession, ""},
     "56445031 0001 0d 00 00000069"
     "7b226f6b223a747275652c22726f7574655f6964223a226665646362613938373635343332313066"
     "656463626139383736353433323130222c2273657373696f6e5f6964223a22303132333435363738"
     "3961626364656630313233343536373839616263646566227d"},
    // {"ok":false,"code":"EXIT_OFFLINE"}
    {"bind result refused", BindResult{false, "", "", "", "EXIT_OFFLINE"},
     "56445031 0001 0d 00 00000022"
     "7b226f6b223a66616c73652c22636f6465223a22455849545f4f46464c494e45227d"},
    // {"session_id":"0123456789abcdef0123456789abcdef","flow_id":18446744073709551615,"target":{"host":"example.com","port":443},"connect_timeout_ms":30000}
    {"open tcp", OpenTCP{kSession, kMaxU64, Target{"example.com", 443}, "", 30000},
     "56445031 0001 05 00 00000096"
     "7b2273657373696f6e5f6964223a2230313233343536373839616263646566303132333435363738"
     "39616263646566222c22666c6f775f6964223a31383434363734343037333730393535313631352c"
     "22746172676574223a7b22686f7374223a226578616d706c652e636f6d222c22706f7274223a3434"
     "337d2c22636f6e6e6563745f74696d656f75745f6d73223a33303030307d"},
    // {"session_id":"0123456789abcdef0123456789abcdef","flow_id":1,"target":{"host":"10.0.0.1","port":65535},"rule_id":"r-1","connect_timeout_ms":1}
    {"open tcp with rule", OpenTCP{kSession, 1, Target{"10.0.0.1", 65535}, "r-1", 1},
     "56445031 0001 05 00 0000008e"
     "7b2273657373696f6e5f6964223a2230313233343536373839616263646566303132333435363738"
     "39616263646566222c22666c6f775f6964223a312c22746172676574223a7b22686f7374223a2231"
     "302e302e302e31222c22706f7274223a36353533357d2c2272756c655f6964223a22722d31222c22"
     "636f6e6e6563745f74696d656f75745f6d73223a317d"},
    // {"session_id":"0123456789abcdef0123456789abcdef","flow_id":42,"target":{"host":"2001:db8::1","port":53}}
    {"open udp", OpenUDP{kSession, 42, Target{"2001:db8::1", 53}, ""},
     "56445031 0001 06 00 00000068"
     "7b2273657373696f6e5f6964223a2230313233343536373839616263646566303132333435363738"
     "39616263646566222c22666c6f775f6964223a34322c22746172676574223a7b22686f7374223a22"
     "323030313a6462383a3a31222c22706f7274223a35337d7d"},
    // {"session_id":"0123456789abcdef0123456789abcdef","flow_id":42,"target":{"host":"::ffff:1.2.3.4","port":443},"rule_id":"udp_rule"}
    {"open udp with rule", OpenUDP{kSession, 42, Target{"::ffff:1.2.3.4", 443}, "udp_rule"},
     "56445031 0001 06 00 00000081"
     "7b2273657373696f6e5f6964223a2230313233343536373839616263646566303132333435363738"
     "39616263646566222c22666c6f775f6964223a34322c22746172676574223a7b22686f7374223a22"
     "3a3a666666663a312e322e332e34222c22706f7274223a3434337d2c2272756c655f6964223a2275"
     "64705f72756c65227d"},
    // {"session_id":"0123456789abcdef0123456789abcdef","flow_id":9,"ok":true}
    {"open result ok", OpenResult{kSession, 9, true, ""},
     "56445031 0001 07 00 00000047"
     "7b2273657373696f6e5f6964223a2230313233343536373839616263646566303132333435363738"
     "39616263646566222c22666c6f775f6964223a392c226f6b223a747275657d"},
    // {"session_id":"0123456789abcdef0123456789abcdef","flow_id":9,"ok":false,"code":"PRIVATE_TARGET_BLOCKED"}
    {"open result refused", OpenResult{kSession, 9, false, "PRIVATE_TARGET_BLOCKED"},
     "56445031 0001 07 00 00000068"
     "7b2273657373696f6e5f6964223a2230313233343536373839616263646566303132333435363738"
     "39616263646566222c22666c6f775f6964223a392c226f6b223a66616c73652c22636f6465223a22"
     "505249564154455f5441524745545f424c4f434b4544227d"},
    // {"session_id":"0123456789abcdef0123456789abcdef","flow_id":3}
    {"close", Close{kSession, 3, ""},
     "56445031 0001 09 00 0000003d"
     "7b2273657373696f6e5f6964223a2230313233343536373839616263646566303132333435363738"
     "39616263646566222c22666c6f775f6964223a337d"},
    // {"session_id":"0123456789abcdef0123456789abcdef","flow_id":3,"code":"INTERNAL"}
    {"close with code", Close{kSession, 3, "INTERNAL"},
     "56445031 0001 09 00 0000004f"
     "7b2273657373696f6e5f6964223a2230313233343536373839616263646566303132333435363738"
     "39616263646566222c22666c6f775f6964223a332c22636f6465223a22494e5445524e414c227d"},
    // {"nonce":18446744073709551615}
    {"ping max", Ping{kMaxU64},
     "56445031 0001 0a 00 0000001e"
     "7b226e6f6e6365223a31383434363734343037333730393535313631357d"},
    // {"nonce":1}
    {"pong", Pong{1},
     "56445031 0001 0b 00 0000000b"
     "7b226e6f6e6365223a317d"},
    // {"session_id":"0123456789abcdef0123456789abcdef","bytes_up":18446744073709551615,"bytes_down":0,"tcp_flows":4294967295,"udp_flows":0}
    {"stats", Stats{kSession, kMaxU64, 0, 4294967295u, 0},
     "56445031 0001 0c 00 00000085"
     "7b2273657373696f6e5f6964223a2230313233343536373839616263646566303132333435363738"
     "39616263646566222c2262797465735f7570223a3138343436373434303733373039353531363135"
     "2c2262797465735f646f776e223a302c227463705f666c6f7773223a343239343936373239352c22"
     "7564705f666c6f7773223a307d"},
};

// Compares bytes and not parsed JSON, so key order, missing white space and the choice of escapes
// are part of what is tested. A peer's parser would accept other spellings, but this test does
// not.
TEST(Message, EncodesGoldenFrames) {
  for (const Golden& g : kGolden) {
    auto frame = MarshalMessage(g.message);
    // Has to be an ASSERT: it leaves the test before the lines below dereference a result that
    // holds no frame. The error text is evaluated only when the check fails, so error() is not
    // called on a success.
    ASSERT_TRUE(frame) << g.name << ": " << frame.error().Text();
    // Compared on its own as well, so that a wrong type is reported by itself and not only as one
    // differing byte in the long hex text.
    EXPECT_EQ(frame->type, FrameType(g.message)) << g.name;
    // Passing the expected text through FromHex and ToHex drops its blanks and brings both sides
    // to the same spelling.
    EXPECT_EQ(ToHex(*MarshalFrame(*frame)), ToHex(FromHex(g.hex))) << g.name;
  }
}

// The reverse direction, read from the same bytes, so encoder and decoder cannot drift apart
// together and still pass.
TEST(Message, DecodesGoldenFrames) {
  for (const Golden& g : kGolden) {
    const Bytes wire = FromHex(g.hex);
    BytesReader in(wire);
    auto message = ReadMessage(in);
    ASSERT_TRUE(message) << g.name << ": " << message.error().Text();
    // Variant equality compares the alternative first and then the fields. This matters for ping
    // and pong: their bodies look the same, and only the frame type tells which record was meant.
    EXPECT_EQ(*message, g.message) << g.name;
    // The reader must take exactly the header and the announced body. A byte left over here would
    // be read as the start of the next frame on a real stream.
    EXPECT_EQ(in.Remaining(), 0u) << g.name;
  }
}

// A partly written frame would leave the peer waiting for the rest or misreading what follows, so
// a refusal has to come before the first byte goes out.
TEST(Message, WritesOneFrameAndNothingWhenRefused) {
  BytesWriter out;
  ASSERT_TRUE(WriteMessage(out, Pong{7}));
  // The header is spelled without blanks: type 0b is pong, and the length 0000000b is the 11 bytes
  // of {"nonce":7}.
  EXPECT_EQ(ToHex(out.Written()),
            "5644503100010b000000000b" + ToHex(FromHex("7b226e6f6e6365223a377d")));

  // A fresh writer, because the first one already holds a frame and could not show that nothing
  // was written.
  BytesWriter refused;
  auto written = WriteMessage(refused, Pong{0});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "protocol: invalid message: pong nonce");
  EXPECT_TRUE(refused.Written().empty());
}

// A valid OpenTCP with one change made by `change`.
template <class Change>
OpenTCP OpenTCPWith(Change change) {
  // The base values satisfy every part of the open rule, so a refusal can only come from the
  // change. rule_id is not named and therefore stays empty, which counts as no rule. Designated
  // initializers must follow the order of the fields in the struct, so reordering OpenTCP means
  // reordering these too.
  OpenTCP m{.session_id = kSession,
            .flow_id = 1,
            .target = Target{"example.com", 443},
            .connect_timeout_ms = 5000};
  // The callable gets the record by reference and edits it in place; a lambda taking it by value
  // would leave the record valid.
  change(m);
  return m;
}

// Records that break their rule, with the part the error names; each is refused when encoding and
// when decoding.
struct Breach {
  // Shown on failure; several rows share the same part, so the error text alone would not tell
  // them apart.
  const char* name;
  Message message;
  // Only the end of the error text; the test puts the common prefix "protocol: invalid message: "
  // in front.
  const char* part;
};

// Many rows sit one step outside a limit: a device ID of 129 characters, a token of 4097,
// capabilities of 16, a timeout of 30001. Others break a relation between fields: a bind needs
// exactly one of node and route, a success carries no code, and a refusal needs a known one.
// "hello role checked first" breaks all four fields and still expects "hello role", which fixes
// the order of the checks.
const Breach kBreaches[] = {
    {"hello role", Hello{"relay", "dev", kSession, 7}, "hello role"},
    {"hello empty role", Hello{"", "dev", kSession, 7}, "hello role"},
    {"hello role checked first", Hello{"Client", "", "", 0}, "hello role"},
    {"hello empty device", Hello{"client", "", kSession, 7}, "hello identity or nonce"},
    {"hello device of 129", Hello{"client", std::string(129, 'a'), kSession, 7},
     "hello identity or nonce"},
    {"hello device with blank", Hello{"client", "my mac", kSession, 7}, "hello identity or nonce"},
    {"hello upper-case nonce", Hello{"exit", "dev", "0123456789ABCDEF0123456789ABCDEF", 7},
     "hello identity or nonce"},
    {"hello capabilities 0", Hello{"client", "dev", kSession, 0}, "hello capabilities"},
    {"hello capabilities 16", Hello{"client", "dev", kSession, 16}, "hello capabilities"},
    {"empty token", Auth{""}, "auth token length"},
    {"token of 4097", Auth{std::string(4097, 'x')}, "auth token length"},
    {"auth refused without code", AuthResult{false, ""}, "auth result"},
    {"auth refused with unknown code", AuthResult{false, "NOPE"}, "auth result"},
    {"auth refused with lower-case code", AuthResult{false, "internal"}, "auth result"},
    {"auth ok with code", AuthResult{true, "INTERNAL"}, "auth result"},
    {"bind neither", Bind{}, "bind node or session"},
    {"bind both", Bind{"node", kRoute, ""}, "bind node or session"},
    {"bind bad node", Bind{"no/de", "", ""}, "bind node or session"},
    {"bind upper-case route", Bind{"", "FEDCBA9876543210FEDCBA9876543210", ""},
     "bind node or session"},
    {"bind session of 31", Bind{"node", "", kSession.substr(1)}, "bind node or session"},
    {"bind session of 33", Bind{"node", "", kSession + "0"}, "bind node or session"},
    {"bind result ok neither", BindResult{true, "", "", kSession, ""}, "bind result"},
    {"bind result ok both", BindResult{true, "node", kRoute, kSession, ""}, "bind result"},
    {"bind result ok with code", BindResult{true, "node", "", kSession, "INTERNAL"}, "bind result"},
    {"bind result ok bad session", BindResult{true, "node", "", "abc", ""}, "bind result"},
    {"bind result refused with session", BindResult{false, "", "", kSession, "INTERNAL"},
     "bind result"},
    {"bind result refused with route", BindResult{false, "", kRoute, "", "INTERNAL"},
     "bind result"},
    {"bind result refused without code", BindResult{false, "", "", "", ""}, "bind result"},
    {"open tcp bad session", OpenTCPWith([](OpenTCP& m) { m.session_id = "x"; }), "flow identity"},
    {"open tcp flow 0", OpenTCPWith([](OpenTCP& m) { m.flow_id = 0; }), "flow identity"},
    {"open tcp bad rule", OpenTCPWith([](OpenTCP& m) { m.rule_id = "a rule"; }), "flow identity"},
    {"open tcp port 0", OpenTCPWith([](OpenTCP& m) { m.target.port = 0; }), "target host or port"},
    {"open tcp empty host", OpenTCPWith([](OpenTCP& m) { m.target.host = ""; }),
     "target host or port"},
    {"open tcp timeout 0", OpenTCPWith([](OpenTCP& m) { m.connect_timeout_ms = 0; }),
     "tcp connect timeout"},
    {"open tcp timeout 30001", OpenTCPWith([](OpenTCP& m) { m.connect_timeout_ms = 30001; }),
     "tcp connect timeout"},
    {"open tcp target before timeout", OpenTCPWith([](OpenTCP& m) {
       // Both the port and the timeout are broken here. The expected error names the target, so
       // the shared flow rule has to run before the timeout is looked at.
       m.target.port = 0;
       m.connect_timeout_ms = 0;
     }),
     "target host or port"},
    {"open udp flow 0", OpenUDP{kSession, 0, Target{"example.com", 53}, ""}, "flow identity"},
    {"open udp bad host", OpenUDP{kSession, 1, Target{"Example.com", 53}, ""},
     "target host or port"},
    {"open result bad session", OpenResult{"", 1, true, ""}, "open result"},
    {"open result flow 0", OpenResult{kSession, 0, true, ""}, "open result"},
    {"open result ok with code", OpenResult{kSession, 1, true, "INTERNAL"}, "open result"},
    {"open result refused without code", OpenResult{kSession, 1, false, ""}, "open result"},
    {"close bad session", Close{kSession.substr(0, 31) + "g", 1, ""}, "close"},
    {"close flow 0", Close{kSession, 0, ""}, "close"},
    {"close unknown code", Close{kSession, 1, "BYE"}, "close"},
    {"ping 0", Ping{0}, "ping nonce"},
    {"pong 0", Pong{0}, "pong nonce"},
    {"stats without session", Stats{}, "stats session"},
};

// Asks the rule check directly and then the encoder, and expects the same text from both. The
// encoder must pass the rule's error on unchanged and not add wording of its own.
TEST(Message, RefusesRuleBreachesBeforeEncoding) {
  for (const Breach& b : kBreaches) {
    const std::string want = std::string("protocol: invalid message: ") + b.part;
    auto valid = Validate(b.message);
    ASSERT_FALSE(valid) << b.name;
    EXPECT_EQ(valid.error().Text(), want) << b.name;
    auto frame = MarshalMessage(b.message);
    ASSERT_FALSE(frame) << b.name;
    // Is looks through the wrapping for the base error, which callers can test for without
    // depending on the part named in the text.
    EXPECT_TRUE(frame.error().Is(kErrInvalidMessage)) << b.name;
    EXPECT_EQ(frame.error().Text(), want) << b.name;
  }
}

// The counterpart of the breach table: values on the limits themselves must pass, so a rule made
// too strict by one is caught here and one made too loose by one is caught there.
TEST(Message, AcceptsRecordsAtTheBoundaries) {
  // Capabilities run from 1 to 15, a token from 1 to 4096 bytes, a TCP timeout from 1 to 30000 ms,
  // and IDs reach 128 characters. The bind result without a session shows that a success may leave
  // it out, and the stats row that zero counters are valid as long as the session ID is.
  const Message accepted[] = {
      Hello{"client", std::string(128, 'Z'), kSession, 1},
      Hello{"exit", "a", kSession, 15},
      Auth{"x"},
      Auth{std::string(4096, 'x')},
      Bind{"", kRoute, kSession},
      BindResult{true, "n", "", "", ""},
      OpenTCPWith([](OpenTCP& m) { m.connect_timeout_ms = 30000; }),
      OpenTCPWith([](OpenTCP& m) { m.connect_timeout_ms = 1; }),
      OpenUDP{kSession, kMaxU64, Target{"a", 1}, std::string(128, '_')},
      Close{kSession, 1, "SESSION_NOT_FOUND"},
      Stats{kSession, 0, 0, 0, 0},
  };
  for (const Message& m : accepted) {
    auto frame = MarshalMessage(m);
    ASSERT_TRUE(frame) << frame.error().Text();
    // Decoding applies the rule again, so a record the encoder lets through but the decoder
    // refuses would fail here.
    auto back = UnmarshalMessage(*frame);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, m);
  }
}

TEST(Message, KnowsExactlyTheElevenErrorCodes) {
  // Spelled out as literals and not through the kCode constants, so a changed constant makes the
  // test fail. These texts are what goes over the wire.
  for (std::string_view code :
       {"INTERNAL", "FLOW_LIMIT", "BAD_REQUEST", "AUTH_INVALID", "DEVICE_LIMIT", "EXIT_OFFLINE",
        "QUOTA_EXHAUSTED", "EXIT_DIAL_FAILED", "PROTOCOL_MISMATCH", "SESSION_NOT_FOUND",
        "PRIVATE_TARGET_BLOCKED"}) {
    EXPECT_TRUE(ValidErrorCode(code)) << code;
  }
  // Near misses: the match is on the exact bytes, without trimming or folding case. The empty text
  // is not a code, so a record with an optional code, such as close, must treat empty as absent
  // before it asks this function.
  for (std::string_view code : {"", "internal", "INTERNAL ", "OK", "AUTH_INVALID\n"}) {
    EXPECT_FALSE(ValidErrorCode(code)) << code;
  }
}

TEST(Message, ChecksHosts) {
  // A label may have 63 characters but not 64. The longest name is 63 + 1 + 63 + 1 + 63 + 1 + 61 =
  // 253 bytes; with 62 in the last label it is 254 and refused. "123", "1.2.3" and "1.2.3.4." are
  // no IP addresses, and without a letter they are no host names either, so a malformed address
  // cannot slip through as a name.
  const struct {
    std::string host;
    bool valid;
  } cases[] = {
      {"example.com", true},
      {"example.com.", true},
      {"example.com..", false},
      {".", false},
      {"Example.com", false},
      {"a", true},
      {"xn--fiqs8s.cn", true},
      {"1.2.3.4", true},
      {"255.255.255.255", true},
      {"1.2.3.04", false},
      {"1.2.3", false},
      {"123", false},
      {"1.2.3.4.", false},
      {"2001:db8::1", true},
      {"2001:DB8::1", false},
      {"2001:db8:0:0:0:0:0:1", false},
      {"2001:0db8::1", false},
      {"::", true},
      {"::1", true},
      {"fe80::1%en0", false},
      {"::ffff:1.2.3.4", true},
      {"::ffff:102:304", false},
      {"::1.2.3.4", false},
      {"1-2.example", true},
      {"-a.example", false},
      {"a-.example", false},
      {"a_b.example", false},
      {"a..b", false},
      {std::string(63, 'a') + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       false},
      {"", false},
      {"exa mple.com", false},
      {"ex\u00e4mple.com", false},
  };
  // EXPECT and not ASSERT: no later step depends on the answer, so one run lists each host that is
  // judged wrongly.
  for (const auto& c : cases) EXPECT_EQ(ValidHost(c.host), c.valid) << c.host;
}

TEST(Message, ChecksIdentifiers) {
  EXPECT_TRUE(ValidHex128(kSession));
  // Half of the letters are valid, so a check that looked only at the end of the text would miss
  // the upper-case ones.
  EXPECT_FALSE(ValidHex128("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(ValidHex128(kSession.substr(1)));
  EXPECT_FALSE(ValidHex128(kSession + "0"));
  // Right length, with "g" as the last character: the scan has to reach the final position.
  EXPECT_FALSE(ValidHex128("0123456789abcdef0123456789abcdeg"));
  EXPECT_TRUE(ValidID("Az09._-"));
  // The rule looks at characters and length only. Dots alone are a valid ID, so code that gives
  // names like "." or ".." a special meaning cannot count on this check to keep them out.
  EXPECT_TRUE(ValidID(std::string(128, '.')));
  EXPECT_FALSE(ValidID(std::string(129, 'a')));
  EXPECT_FALSE(ValidID(""));
  EXPECT_FALSE(ValidID("a/b"));
  // The é is two bytes above 0x7f. The set is plain ASCII, whatever the locale calls a letter.
  EXPECT_FALSE(ValidID("caf\u00e9"));
}

// Bodies that must be refused when received, with the exact error.
struct BadBody {
  const char* name;
  // Also holds numbers that are no frame type, made with a cast, to reach the decoder's own type
  // check.
  Type type;
  std::string body;
  // The complete error text, unlike the part in the breach table, because some rows fail with an
  // error other than the invalid-message one.
  std::string text;
};

// Several rows fix which error wins when two apply. Bad UTF-8 is reported before an unsuitable
// type, an unknown key before trailing text, and trailing text before the record's rule. The
// oversized body is 10 + 8181 + 2 = 8193 bytes, one over the limit. A JSON null is no syntax
// error: it leaves the record or field at its default, and the refusal then comes from the rule,
// as with a ping whose nonce stays 0.
const BadBody kBadBodies[] = {
    {"type 0", static_cast<Type>(0), "{}", "protocol: unknown frame type"},
    {"type 14", static_cast<Type>(14), "{}", "protocol: unknown frame type"},
    {"UDP_DATA carries no message", Type::kUDPData, "{}", "protocol: unknown frame type"},
    {"body over 8192", Type::kAuth, "{\"token\":\"" + std::string(8181, 'x') + "\"}",
     "protocol: payload too large"},
    {"invalid UTF-8", Type::kPing, "{\"nonce\":1}\xff", "protocol: invalid message: invalid UTF-8"},
    {"invalid UTF-8 before type 8", Type::kUDPData, "\xc0\x80",
     "protocol: invalid message: invalid UTF-8"},
    {"empty body", Type::kPing, "",
     "protocol: invalid message: json: unexpected end of JSON input"},
    {"unknown key", Type::kPing, "{\"nonce\":1,\"extra\":1}",
     "protocol: invalid message: json: unknown field \"extra\""},
    {"key in another case", Type::kPing, "{\"Nonce\":1}",
     "protocol: invalid message: json: unknown field \"Nonce\""},
    {"unknown key in the target", Type::kOpenUDP,
     "{\"session_id\":\"" + kSession +
         "\",\"flow_id\":1,\"target\":{\"host\":\"a\",\"port\":1,\"zone\":\"x\"}}",
     "protocol: invalid message: json: unknown field \"zone\""},
    {"control character in an unknown key", Type::kPong, "{\"\\u0007\\n\":1}",
     "protocol: invalid message: json: unknown field \"\\a\\n\""},
    {"negative nonce", Type::kPing, "{\"nonce\":-1}",
     "protocol: invalid message: json: cannot unmarshal number -1 into field nonce of type uint64"},
    {"fractional nonce", Type::kPing, "{\"nonce\":1.5}",
     "protocol: invalid message: json: cannot unmarshal number 1.5 into field nonce of type "
     "uint64"},
    {"flow id as text", Type::kClose, "{\"session_id\":\"" + kSession + "\",\"flow_id\":\"1\"}",
     "protocol: invalid message: json: cannot unmarshal string into field flow_id of type uint64"},
    {"port above u16", Type::kOpenUDP,
     "{\"session_id\":\"" + kSession +
         "\",\"flow_id\":1,\"target\":{\"host\":\"a\",\"port\":65536}}",
     "protocol: invalid message: json: cannot unmarshal number 65536 into field target.port of "
     "type uint16"},
    {"array body", Type::kPing, "[1]",
     "protocol: invalid message: json: cannot unmarshal array into object"},
    {"second object", Type::kPing, "{\"nonce\":1}{\"nonce\":2}",
     "protocol: invalid message: trailing JSON"},
    {"stray character", Type::kPing, "{\"nonce\":1} x", "protocol: invalid message: trailing JSON"},
    {"unknown key before trailing", Type::kPing, "{\"x\":1} x",
     "protocol: invalid message: json: unknown field \"x\""},
    {"trailing before the rule", Type::kPing, "{\"nonce\":0} {}",
     "protocol: invalid message: trailing JSON"},
    {"null body fails the hello rule", Type::kHello, "null",
     "protocol: invalid message: hello role"},
    {"null body fails the ping rule", Type::kPing, " null ",
     "protocol: invalid message: ping nonce"},
    {"null field is empty", Type::kAuthResult, "{\"ok\":false,\"code\":null}",
     "protocol: invalid message: auth result"},
    {"null target", Type::kOpenUDP,
     "{\"session_id\":\"" + kSession + "\",\"flow_id\":1,\"target\":null}",
     "protocol: invalid message: target host or port"},
    {"empty code is no code", Type::kAuthResult, "{\"ok\":false,\"code\":\"\"}",
     "protocol: invalid message: auth result"},
    {"refusal keeping its session", Type::kBindResult,
     "{\"ok\":false,\"session_id\":\"" + kSession + "\",\"code\":\"INTERNAL\"}",
     "protocol: invalid message: bind result"},
    {"upper-case session", Type::kOpenResult,
     "{\"session_id\":\"0123456789ABCDEF0123456789ABCDEF\",\"flow_id\":1,\"ok\":true}",
     "protocol: invalid message: open result"},
    {"bind with both", Type::kBind, "{\"node_id\":\"n\",\"route_id\":\"" + kRoute + "\"}",
     "protocol: invalid message: bind node or session"},
};

TEST(Message, RefusesBadBodies) {
  for (const BadBody& b : kBadBodies) {
    // The frame skips the reader, so the type and length checks seen here are those of
    // UnmarshalMessage itself.
    auto message = UnmarshalMessage(FrameOf(b.type, b.body));
    ASSERT_FALSE(message) << b.name;
    EXPECT_EQ(message.error().Text(), b.text) << b.name;
  }
}

// Checks the error values and not their texts, because callers branch on the value.
TEST(Message, BodyErrorsMatchTheirValues) {
  // Well-formed JSON with a key missing: nonce keeps its default 0, and the ping rule refuses
  // that. The decoder needs no separate check for missing keys here.
  EXPECT_TRUE(UnmarshalMessage(FrameOf(Type::kPing, "{}")).error().Is(kErrInvalidMessage));
  EXPECT_TRUE(UnmarshalMessage(FrameOf(Type::kPing, "{")).error().Is(kErrInvalidMessage));
  EXPECT_TRUE(UnmarshalMessage(FrameOf(Type::kPing, "1 2")).error().Is(kErrInvalidMessage));
  // One more than the largest uint64. It must be refused, not wrapped to 0 or clamped to the
  // maximum.
  EXPECT_TRUE(UnmarshalMessage(FrameOf(Type::kPong, "{\"nonce\":18446744073709551616}"))
                  .error()
                  .Is(kErrInvalidMessage));
  // 1e3 equals 1000, but integers have to be written in plain digits, so the exponent form is
  // refused whatever its value.
  EXPECT_TRUE(
      UnmarshalMessage(FrameOf(Type::kPong, "{\"nonce\":1e3}")).error().Is(kErrInvalidMessage));
  // An empty body would also be a JSON error; the unsuitable type is reported instead, so the type
  // is settled before parsing starts.
  EXPECT_TRUE(UnmarshalMessage(FrameOf(Type::kUDPData, "")).error().Is(kErrUnknownType));
  // White space alone, one byte over 8192. The size check comes before the parser, which would
  // otherwise have reported an unexpected end of input.
  EXPECT_TRUE(UnmarshalMessage(FrameOf(Type::kPing, std::string(8193, ' ')))
                  .error()
                  .Is(kErrPayloadTooLarge));
}

// Decoder errors quote pieces of the received body, and these texts can end up in a log or
// terminal. Bytes chosen by the peer must not act as control sequences there.
TEST(Message, DecoderTextsCarryNoControlCharacters) {
  // In the first body the escape character is written as a JSON escape, so it appears only once
  // the key is decoded; in the next ones the control byte is raw. The "tru\x1b" literal is split
  // because a \x escape takes as many hex digits as follow, and the "e" would become part of it.
  const std::string bodies[] = {
      "{\"\\u001b[31m\":1}", "{\"nonce\":\x01}", "\x7f",
      "{\"nonce\":tru\x1b"
      "e}",
      // A right-to-left override, raw and as the decoder cuts it to its first byte.
      "{\"n\u202e\":x}", "\u202e"};
  for (const std::string& body : bodies) {
    auto message = UnmarshalMessage(FrameOf(Type::kPong, body));
    ASSERT_FALSE(message);
    const std::string& text = message.error().Text();
    // Quoting only the first byte of a longer character would leave a lone 0xe2 in the text, which
    // the control-character loop below would let pass.
    EXPECT_TRUE(base::ValidUtf8(text)) << text;
    // The override is made of bytes above 0x7f, so the byte test below cannot see it and it needs
    // its own search.
    EXPECT_EQ(text.find("\u202e"), std::string::npos) << text;
    // The loop variable is unsigned on purpose: where char is signed, a byte such as 0xe2 would be
    // negative and fail the comparison with 0x20.
    for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << text;
  }
}

// Blank, tab, carriage return and line feed are allowed before, inside and after the object. Only
// something else after it counts as trailing JSON.
TEST(Message, AcceptsWhiteSpaceAroundTheBody) {
  auto message = UnmarshalMessage(FrameOf(Type::kPing, " \t\r\n{ \"nonce\" : 5 }\n\t "));
  ASSERT_TRUE(message) << message.error().Text();
  // Wrapping the ping in a Message compares the alternative as well as the nonce.
  EXPECT_EQ(*message, Message(Ping{5}));
}

// The token passes the rule, which counts raw bytes, but its encoding takes 4096 * 6 + 12 = 24588
// bytes, far above 8192. The size can therefore be judged only after encoding.
TEST(Message, RefusesABodyTooLargeToSend) {
  // 4096 bytes of token within the rule, but each control character takes six bytes in JSON.
  auto frame = MarshalMessage(Auth{std::string(4096, '\x01')});
  ASSERT_FALSE(frame);
  // Plain equality: the error comes back as itself and not as an invalid message. The fuzz round
  // trip relies on this comparison to tell growth through escaping from a real encoding failure.
  EXPECT_EQ(frame.error(), kErrPayloadTooLarge);
}

}  // namespace
}  // namespace tovik::protocol
