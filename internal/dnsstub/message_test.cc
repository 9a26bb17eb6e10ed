/*
 * Checks the codec against messages written out byte by byte, in both directions. Small helpers
 * build headers, names and joined byte strings, so each input shows its wire layout and offsets
 * can be counted by hand. Packed output is compared with the exact bytes expected and then parsed
 * again, which ties the two directions together.
 */
#include "internal/dnsstub/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovik::dnsstub {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Labels are passed one by one, not as dotted text, so that a label can itself contain a dot.
// Lengths are not checked, which leaves the tests free to build bad names.
Bytes WireName(const std::vector<std::string>& labels) {
  Bytes out;
  for (const std::string& label : labels) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

// The ID is fixed at 0x1234. Only the low byte of each count is written, so counts go up to 255.
Bytes HeaderBytes(std::uint16_t flags, std::uint16_t qd, std::uint16_t an = 0, std::uint16_t ns = 0,
                  std::uint16_t ar = 0) {
  return {0x12,
          0x34,
          static_cast<std::uint8_t>(flags >> 8),
          static_cast<std::uint8_t>(flags),
          0,
          static_cast<std::uint8_t>(qd),
          0,
          static_cast<std::uint8_t>(an),
          0,
          static_cast<std::uint8_t>(ns),
          0,
          static_cast<std::uint8_t>(ar)};
}

// The left side is a copy that is extended and returned, so chained sums leave the constants
// unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Type A and class IN, the four bytes that follow a question's name.
const Bytes kTypeAIn = {0, 1, 0, 1};
// An EDNS OPT record as dig sends it, with a cookie option.
const Bytes kOpt = {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 12, 0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};

TEST(MessageTest, ParsesQueryWithEdns) {
  // 0x0120 is recursion desired (0x0100) with authentic data (0x0020). The OPT record is the one
  // additional record, which the parser has to step over.
  auto msg = Parse(HeaderBytes(0x0120, 1, 0, 0, 1) + WireName({"Www", "Example", "com"}) +
                   kTypeAIn + kOpt);
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ(msg->header.id, 0x1234);
  EXPECT_FALSE(msg->header.response);
  EXPECT_EQ(msg->header.opcode, 0);
  EXPECT_TRUE(msg->header.recursion_desired);
  EXPECT_TRUE(msg->header.authentic_data);
  ASSERT_EQ(msg->questions.size(), 1u);
  EXPECT_EQ(msg->questions[0].name.Text(), "Www.Example.com.");
  EXPECT_EQ(msg->questions[0].type, kTypeA);
  EXPECT_EQ(msg->questions[0].qclass, kClassIN);
}

TEST(MessageTest, FollowsBackwardPointers) {
  // Second question: "a" then a pointer to "example.com" of the first.
  Bytes second = {1, 'a', 0xC0, 12 + 4};
  auto msg =
      Parse(HeaderBytes(0, 2) + WireName({"www", "example", "com"}) + kTypeAIn + second + kTypeAIn);
  ASSERT_TRUE(msg) << msg.error().Text();
  ASSERT_EQ(msg->questions.size(), 2u);
  EXPECT_EQ(msg->questions[1].name.Text(), "a.example.com.");
  EXPECT_EQ(msg->questions[1].name.wire, WireName({"a", "example", "com"}));
  // The type is right only if reading went on after the pointer and not after the name it leads
  // to.
  EXPECT_EQ(msg->questions[1].type, kTypeA);
}

TEST(MessageTest, NameTextEscapesDotsAndKeepsRoot) {
  // The escaped dot keeps this name of two labels apart from the three labels of "a.b.com.".
  EXPECT_EQ(Name{WireName({"a.b", "com"})}.Text(), "a\\.b.com.");
  EXPECT_EQ(Name{WireName({"a\\b"})}.Text(), "a\\\\b.");
  EXPECT_EQ(Name{WireName({})}.Text(), ".");
}

TEST(MessageTest, RefusesMalformedMessages) {
  Bytes too_long;
  // Bytes{63} is one length byte, Bytes(63, 'a') is 63 letters. Three such labels take 192 bytes,
  // and the fourth would make 256, one over the limit.
  for (int i = 0; i < 5; ++i) too_long = too_long + Bytes{63} + Bytes(63, 'a');
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Each entry breaks one rule. The forward pointer leads to offset 14, where a valid root name
  // stands, so only its direction is wrong. In the last entry the data length says 4 but 2 bytes
  // follow.
  const Case cases[] = {
      {"short header", Bytes(11, 0)},
      {"missing question", HeaderBytes(0, 1)},
      {"pointer to itself", HeaderBytes(0, 1) + Bytes{0xC0, 12} + kTypeAIn},
      {"pointer forward", HeaderBytes(0, 1) + Bytes{0xC0, 14, 0} + kTypeAIn},
      {"pointer loop through labels", HeaderBytes(0, 1) + Bytes{1, 'a', 0xC0, 12} + kTypeAIn},
      {"label type 0x40", HeaderBytes(0, 1) + Bytes{0x40, 0} + kTypeAIn},
      {"label past the end", HeaderBytes(0, 1) + Bytes{5, 'a', 'b'}},
      {"name over 255 bytes", HeaderBytes(0, 1) + too_long + Bytes{0} + kTypeAIn},
      {"question cut", HeaderBytes(0, 1) + WireName({"a"}) + Bytes{0, 1}},
      {"record cut", HeaderBytes(0, 1, 0, 0, 1) + WireName({"a"}) + kTypeAIn + Bytes{0, 0, 41, 0}},
      {"record data past the end",
       HeaderBytes(0, 0, 1) + WireName({"a"}) + Bytes{0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 1, 2}},
  };
  for (const Case& c : cases) EXPECT_FALSE(Parse(c.bytes)) << c.what;
}

TEST(MessageTest, PacksResponseWithPointerToQuestion) {
  Header h{.id = 0xBEEF,
           .response = true,
           .authoritative = true,
           .recursion_desired = true,
           .recursion_available = true,
           .rcode = kRcodeNoError};
  Question q{.name = {WireName({"Example", "com"})}, .type = kTypeA, .qclass = kClassIN};
  Record a{.name = q.name, .type = kTypeA, .rclass = kClassIN, .ttl = 30, .data = {10, 254, 79, 2}};
  auto packed = Pack(h, {q}, {a});
  ASSERT_TRUE(packed) << packed.error().Text();
  // 0x85 0x80 holds the four flags set above, and 0xC0 12 points the answer's name at the
  // question, which starts right after the header.
  const Bytes expected = Bytes{0xBE, 0xEF, 0x85, 0x80, 0, 1, 0, 1, 0, 0, 0, 0} + q.name.wire +
                         kTypeAIn + Bytes{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 10, 254, 79, 2};
  EXPECT_EQ(*packed, expected);

  auto parsed = Parse(*packed);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->header.response);
  EXPECT_TRUE(parsed->header.authoritative);
  EXPECT_EQ(parsed->questions[0].name, q.name);
}

TEST(MessageTest, PackCompressesRepeatedNamesAndTails) {
  auto question = [](const std::vector<std::string>& labels) {
    return Question{.name = {WireName(labels)}, .type = kTypeA, .qclass = kClassIN};
  };
  // In turn: a new name, a name sharing only its tail, one that differs in letter case alone, and
  // an exact repeat. The last becomes a pointer to offset 12 with no label of its own.
  const std::vector<Question> questions = {
      question({"a", "example", "org"}), question({"b", "example", "org"}),
      question({"A", "example", "org"}), question({"a", "example", "org"})};
  const Record answer{.name = questions[0].name,
                      .type = kTypeA,
                      .rclass = kClassIN,
                      .ttl = 30,
                      .data = {10, 254, 79, 2}};
  auto packed = Pack(Header{.response = true}, questions, {answer});
  ASSERT_TRUE(packed) << packed.error().Text();
  // "example.org" first appears at offset 14; letter case is kept, so "A" is a label of its own.
  const Bytes expected = Bytes{0, 0, 0x80, 0, 0, 4, 0, 1, 0, 0, 0, 0} + questions[0].name.wire +
                         kTypeAIn + Bytes{1, 'b', 0xC0, 14} + kTypeAIn + Bytes{1, 'A', 0xC0, 14} +
                         kTypeAIn + Bytes{0xC0, 12} + kTypeAIn +
                         Bytes{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 10, 254, 79, 2};
  EXPECT_EQ(*packed, expected);

  auto parsed = Parse(*packed);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->questions.size(), questions.size());
  // Reading the pointers back has to restore each full name, letter case included.
  for (std::size_t i = 0; i < questions.size(); ++i) {
    EXPECT_EQ(parsed->questions[i].name, questions[i].name) << i;
  }
}

TEST(MessageTest, PackRefusesBadNames) {
  Header h;
  // The label claims three bytes and has one. The empty wire on the next line lacks even the
  // root's zero byte.
  EXPECT_FALSE(Pack(h, {Question{.name = {Bytes{3, 'a'}}}}, {}));
  EXPECT_FALSE(Pack(h, {}, {Record{.name = {Bytes{}}}}));
  // A message without questions or answers is allowed and consists of the header alone.
  EXPECT_TRUE(Pack(h, {}, {}));
}

}  // namespace
}  // namespace tovik::dnsstub
