/*
 * Checks the JSON reader, the record decoder, the string escaper and the writer against exact
 * results, down to the wording of error texts. Most tests walk a table of cases and print the
 * input or case name on failure, so a broken row can be found without a debugger. Reading tests
 * call ReadFirst or ReadOne directly when they look at errors or end offsets; the others go
 * through Parse, which expects valid text. Decoding tests turn a Status into a string with
 * ErrorText and compare that. Expected error texts are literal, so a change of wording in the
 * reader or decoder has to be made here too.
 */
#include "internal/base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace tovik::base::json {
namespace {

using ::testing::HasSubstr;

// For text that must be valid. A failure is reported but does not stop the test, which then goes
// on with a null Value. The operands streamed into EXPECT_TRUE are evaluated only when the check
// fails, so error() is not called on a result that holds a value.
Value Parse(std::string_view text) {
  auto v = ReadOne(text);
  EXPECT_TRUE(v) << text << ": " << v.error().Text();
  return v.value_or(Value());
}

// Success becomes "ok", so one string column in a table can hold both outcomes.
std::string ErrorText(const Status& s) { return s ? "ok" : s.error().Text(); }

TEST(JsonReadTest, FirstValueEndsWhereItsGrammarEnds) {
  struct Case {
    std::string_view text;
    std::size_t end;
    std::string_view value;
  };
  // In the second row the end counts the leading white space: 4 bytes of space plus 19 bytes of
  // object give 23. Its "}" inside a string must not close the object. The last row is a number
  // that runs up to the end of the text, which is complete there and not cut short.
  const Case cases[] = {
      {R"({"a":1})", 7, R"({"a":1})"},
      {" \t\r\n{\"a\":[1,{\"b\":\"}\"}]} {}", 23, R"({"a":[1,{"b":"}"}]})"},
      {R"("a\"b" x)", 6, R"("a\"b")"},
      {"12ab", 2, "12"},
      {"0123", 1, "0"},
      {"-1.5e+3,", 7, "-1500.0"},
      {"truex", 4, "true"},
      {"null null", 4, "null"},
      {"[]]", 2, "[]"},
      {"18446744073709551615", 20, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    auto first = ReadFirst(c.text);
    ASSERT_TRUE(first) << c.text << ": " << first.error().Text();
    EXPECT_EQ(first->end, c.end) << c.text;
    // Comparing the dump also shows the kind of number: -1.5e+3 is held as a double and prints as
    // -1500.0, while 18446744073709551615 keeps all its digits only as an integer.
    EXPECT_EQ(first->value.dump(), c.value) << c.text;
  }
}

TEST(JsonReadTest, TruncatedInputIsTheUnexpectedEnd) {
  // Each text could still become valid with more bytes. "-", "1.", "1e" and "1e+" belong here
  // because the grammar demands a digit next, unlike "12", which is already a whole number.
  for (std::string_view text : {"", "  \n", "{", R"({"a":)", R"({"a":1)", R"({"a)", "[1,",
                                R"("abc)", R"("ab\)", "tru", "f", "-", "1.", "1e", "1e+", "[tru"}) {
    auto first = ReadFirst(text);
    ASSERT_FALSE(first) << text;
    EXPECT_TRUE(first.error().Is(kErrUnexpectedEnd)) << text << ": " << first.error().Text();
  }
}

TEST(JsonReadTest, SyntaxErrors) {
  // Here a wrong byte comes before the end of the text, so more input could not help. "[1,," is
  // also unfinished, but its second comma is already a fault and must win over the unexpected end.
  // The last few rows cover a raw control character, a byte that is not UTF-8, a high surrogate
  // without its partner and a missing colon.
  for (std::string_view text : {"x", "[1,,2", "[1,,", "{a:1}", "-x", "1.x", "[}", "'a'", "+1",
                                "nul x", "\"\x01\"", "\"\xff\"", "\"\\ud800\"", "{\"a\" 1}"}) {
    auto first = ReadFirst(text);
    ASSERT_FALSE(first) << text;
    EXPECT_FALSE(first.error().Is(kErrUnexpectedEnd)) << text;
    EXPECT_TRUE(first.error().Text().starts_with("json: ")) << first.error().Text();
  }
  // Well formed by the grammar, but beyond the largest double (about 1.8e308). It must be refused
  // rather than read as infinity.
  auto overflow = ReadFirst("1e400");
  ASSERT_FALSE(overflow);
  EXPECT_THAT(overflow.error().Text(), HasSubstr("number overflow"));
}

TEST(JsonReadTest, NestingIsBounded) {
  // Both sides of the limit: exactly kMaxDepth nested arrays are read, and one more pair of
  // brackets around the same text is refused.
  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  EXPECT_TRUE(ReadOne(deep));
  std::string deeper = "[" + deep + "]";
  auto v = ReadOne(deeper);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "json: exceeded max depth");
}

TEST(JsonReadTest, ReadOneAllowsOnlyWhiteSpaceAfter) {
  EXPECT_TRUE(ReadOne("{} \t\r\n"));
  // Form feed and vertical tab count as space for C's isspace but not for JSON, so they are
  // trailing data.
  for (std::string_view text : {"{}{}", "{} {}", "{}x", "{} x", "1 2", "{}\f", "{}\v"}) {
    auto v = ReadOne(text);
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(v.error().Is(kErrTrailing)) << text;
  }
  // The view is built with an explicit size of 3 so that it includes the NUL; made from a plain
  // char pointer it would stop before it. A NUL after the value is data, not the end of the text.
  const char with_nul[] = {'{', '}', '\0'};
  auto v = ReadOne(std::string_view(with_nul, sizeof with_nul));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(kErrTrailing));
  EXPECT_TRUE(OnlySpace(""));
  EXPECT_TRUE(OnlySpace(" \t\r\n"));
  EXPECT_FALSE(OnlySpace(" \f"));
}

TEST(JsonReadTest, LastDuplicateKeyWinsAndStringsKeepEveryByte) {
  EXPECT_EQ(Parse(R"({"a":1,"a":2})")["a"], 2);
  // The expected string needs its length, 9, because of the embedded NUL: one byte each for a, NUL
  // and b, two for U+00E9, and four for the surrogate pair, which joins into one code point.
  EXPECT_EQ(Parse(R"("a\u0000b\u00e9\ud83d\ude00")").get<std::string>(),
            std::string("a\0b\xc3\xa9\xf0\x9f\x98\x80", 9));
}

TEST(JsonReadTest, LenientMembersCountInTheOrderWritten) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view value;  // read with Members::kLenient
  };
  // The expected texts show which spelling of the key survives as well as which value. In the
  // nested row "A" replaces the whole object under "a" and the two are not merged; its "x":null
  // stays because no earlier value exists for x.
  const Case cases[] = {
      {"key twice in another case, last wins", R"({"name":"a","NAME":"b"})", R"({"NAME":"b"})"},
      {"exact spelling first, last still wins", R"({"NAME":"a","name":"b"})", R"({"name":"b"})"},
      {"key twice exactly, last wins", R"({"n":1,"n":2})", R"({"n":2})"},
      {"a later null keeps the value", R"({"ip":"x","IP":null})", R"({"ip":"x"})"},
      {"a later null, same spelling", R"({"ip":"x","ip":null,"o":1})", R"({"ip":"x","o":1})"},
      {"null alone stays", R"({"ip":null})", R"({"ip":null})"},
      {"a value after null replaces it", R"({"ip":null,"Ip":"y"})", R"({"Ip":"y"})"},
      {"inside arrays and objects", R"([{"a":{"k":1,"K":2},"A":{"x":null}},{"b":[1],"B":null}])",
       R"([{"A":{"x":null}},{"b":[1]}])"},
      {"scalars as they are", R"([1,-2,2.5,"s",true,null,18446744073709551615])",
       R"([1,-2,2.5,"s",true,null,18446744073709551615])"},
  };
  for (const Case& c : cases) {
    auto v = ReadOne(c.text, Members::kLenient);
    ASSERT_TRUE(v) << c.name << ": " << v.error().Text();
    EXPECT_EQ(v->dump(), c.value) << c.name;
  }
  // The default keeps the last member of one exact spelling, a null included.
  EXPECT_EQ(Parse(R"({"ip":"x","ip":null,"IP":"y"})").dump(), R"({"IP":"y","ip":null})");
}

TEST(JsonReadTest, LenientReadingFailsAsTheDefaultDoes) {
  // A named string, because the list below holds only views and the text must live as long as the
  // loop.
  const std::string deeper = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  for (std::string_view text :
       {std::string_view(""), std::string_view("{"), std::string_view(R"({"a":1)"),
        std::string_view("[tru"), std::string_view("{a:1}"), std::string_view("\"\xff\""),
        std::string_view(R"({"a" 1})"), std::string_view("1e400"),
        std::string_view(R"({"a":1e400,"a":2})"), std::string_view(deeper)}) {
    // Both modes must give the same text and the same kind of error, since a stream reader decides
    // by the kind whether to read on. The row with 1e400 under a repeated key shows that a bad
    // value fails the read even though a later member would replace it.
    auto strict = ReadFirst(text);
    auto lenient = ReadFirst(text, Members::kLenient);
    ASSERT_FALSE(strict) << text;
    ASSERT_FALSE(lenient) << text;
    EXPECT_EQ(lenient.error().Text(), strict.error().Text()) << text;
    EXPECT_EQ(lenient.error().Is(kErrUnexpectedEnd), strict.error().Is(kErrUnexpectedEnd)) << text;
  }
}

TEST(JsonRawMembersTest, GivesEachValueAsWritten) {
  std::string_view text =
      R"( {"status" : {"b":1, "a" :2.50} , "error":"x\u003c","n":18446744073709551616,"status":null} tail)";
  auto members = RawMembers(text);
  ASSERT_TRUE(members) << members.error().Text();
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].key, "status");
  EXPECT_EQ((*members)[0].text, R"({"b":1, "a" :2.50})");
  EXPECT_EQ((*members)[1].key, "error");
  EXPECT_EQ((*members)[1].text, R"("x\u003c")");
  EXPECT_EQ((*members)[2].text, "18446744073709551616");
  EXPECT_EQ((*members)[3].text, "null");

  EXPECT_EQ(RawMembers(R"({"k\u0041":[]})")->front().key, "kA");
  EXPECT_TRUE(RawMembers("{}")->empty());
  EXPECT_TRUE(RawMembers("null")->empty());
  EXPECT_EQ(RawMembers("[1]").error().Text(), "json: cannot unmarshal array into object");
  EXPECT_TRUE(RawMembers(R"({"a":)").error().Is(kErrUnexpectedEnd));
}

// A record as the relay messages have it: a nested object, a list and exact integers.
struct Target {
  std::string host;
  std::uint16_t port = 0;
};
// The scalars start from fixed values, so a test can tell a field that was left alone from one
// that was set.
struct Open {
  std::string session;
  std::uint64_t flow = 0;
  bool ok = false;
  Target target;
  std::vector<std::string> tags;
};

// The policy for unknown keys is handed to the inner Fields explicitly, because each Fields takes
// its own and would otherwise fall back to kRefuse. The inner Done returns the nested error to
// Object, which keeps it if it is the first.
Status DecodeOpen(const Value& v, Open& out, Unknown unknown = Unknown::kRefuse) {
  Fields f(v, unknown);
  // The order of these calls decides which error is reported, not the order of keys in the text.
  // With both "ok" and "flow_id" wrong, flow_id is named because it is asked for first.
  f.Get("session_id", out.session).Get("flow_id", out.flow).Get("ok", out.ok).Get("tags", out.tags);
  f.Object("target", [&](const Value& t) {
    return Fields(t, unknown).Get("host", out.target.host).Get("port", out.target.port).Done();
  });
  return f.Done();
}

TEST(JsonFieldsTest, DecodesARecord) {
  Open open;
  ASSERT_EQ(
      ErrorText(DecodeOpen(Parse(R"({"session_id":"s","flow_id":18446744073709551615,"ok":true,
                          "target":{"host":"example.com","port":65535},"tags":["a","b"]})"),
                           open)),
      "ok");
  EXPECT_EQ(open.session, "s");
  EXPECT_EQ(open.flow, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(open.ok);
  EXPECT_EQ(open.target.host, "example.com");
  EXPECT_EQ(open.target.port, 65535);
  EXPECT_EQ(open.tags, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonFieldsTest, NullIsTheEmptyValue) {
  // One record is used throughout with values set beforehand, so a null that wrongly reset a
  // scalar would show. The list is the exception: null clears it.
  Open open;
  open.session = "kept";
  open.flow = 7;
  open.tags = {"old"};
  EXPECT_EQ(ErrorText(DecodeOpen(Parse("null"), open)), "ok");
  EXPECT_EQ(open.session, "kept");
  EXPECT_EQ(ErrorText(DecodeOpen(
                Parse(R"({"session_id":null,"flow_id":null,"target":null,"tags":null})"), open)),
            "ok");
  EXPECT_EQ(open.session, "kept");
  EXPECT_EQ(open.flow, 7u);
  EXPECT_TRUE(open.tags.empty());
  EXPECT_EQ(ErrorText(DecodeOpen(Parse(R"({"target":{"port":null}})"), open)), "ok");
}

TEST(JsonFieldsTest, Errors) {
  struct Case {
    std::string_view text, error;
  };
  // Integer targets quote the number, other targets name only its kind. The quoted number is the
  // parsed value, not the source text: 1e2 shows as 100.0, and 18446744073709551616 has already
  // become a double. 1.0 is refused although it is whole. Type errors carry the full path, as in
  // target.port, while an unknown key is named without one.
  const Case cases[] = {
      {R"([])", "json: cannot unmarshal array into object"},
      {R"("x")", "json: cannot unmarshal string into object"},
      {R"({"x":1})", R"(json: unknown field "x")"},
      {R"({"Flow_ID":1})", R"(json: unknown field "Flow_ID")"},
      {R"({"flow_id":-1})", "json: cannot unmarshal number -1 into field flow_id of type uint64"},
      {R"({"flow_id":1.0})", "json: cannot unmarshal number 1.0 into field flow_id of type uint64"},
      {R"({"flow_id":1e2})",
       "json: cannot unmarshal number 100.0 into field flow_id of type uint64"},
      {R"({"flow_id":18446744073709551616})",
       "json: cannot unmarshal number 1.8446744073709552e+19 into field flow_id of type uint64"},
      {R"({"flow_id":"1"})", "json: cannot unmarshal string into field flow_id of type uint64"},
      {R"({"ok":1})", "json: cannot unmarshal number into field ok of type bool"},
      {R"({"session_id":1})", "json: cannot unmarshal number into field session_id of type string"},
      {R"({"target":{"port":65536}})",
       "json: cannot unmarshal number 65536 into field target.port of type uint16"},
      {R"({"target":{"port":"53"}})",
       "json: cannot unmarshal string into field target.port of type uint16"},
      {R"({"target":{"extra":1}})", R"(json: unknown field "extra")"},
      {R"({"target":[]})", "json: cannot unmarshal array into field target of type object"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field tags of type array"},
      {R"({"tags":["a",2]})", "json: cannot unmarshal number into field tags of type string"},
      // The first error wins over later ones and over unknown keys.
      {R"({"x":1,"ok":"no","flow_id":-1})",
       "json: cannot unmarshal number -1 into field flow_id of type uint64"},
  };
  for (const Case& c : cases) {
    // A fresh record for each row, so nothing decoded by an earlier row carries over.
    Open open;
    EXPECT_EQ(ErrorText(DecodeOpen(Parse(c.text), open)), c.error) << c.text;
  }
  Open open;
  // kIgnore has to hold at both levels here: "x" is unknown in the outer object and "extra" in the
  // nested one.
  EXPECT_EQ(ErrorText(DecodeOpen(Parse(R"({"x":1,"target":{"extra":1}})"), open, Unknown::kIgnore)),
            "ok");
}

TEST(JsonFieldsTest, IntegerLimits) {
  struct Case {
    std::string_view number;
    bool u8, i8, u64, i64;
  };
  // Rows sit on each side of a type's limits. "-0" has to pass for unsigned types despite its
  // minus sign, and "1E0" fails for all four because an exponent makes it a floating-point number,
  // even though its value is 1.
  const Case cases[] = {
      {"0", true, true, true, true},
      {"-0", true, true, true, true},
      {"255", true, false, true, true},
      {"256", false, false, true, true},
      {"127", true, true, true, true},
      {"-128", false, true, false, true},
      {"-129", false, false, false, true},
      {"9223372036854775807", false, false, true, true},
      {"9223372036854775808", false, false, true, false},
      {"-9223372036854775808", false, false, false, true},
      {"-9223372036854775809", false, false, false, false},
      {"18446744073709551615", false, false, true, false},
      {"18446744073709551616", false, false, false, false},
      {"1.5", false, false, false, false},
      {"1E0", false, false, false, false},
  };
  for (const Case& c : cases) {
    Value v = Parse(c.number);
    std::uint8_t u8 = 0;
    std::int8_t i8 = 0;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    EXPECT_EQ(Decode(v, u8).has_value(), c.u8) << c.number << " uint8";
    EXPECT_EQ(Decode(v, i8).has_value(), c.i8) << c.number << " int8";
    EXPECT_EQ(Decode(v, u64).has_value(), c.u64) << c.number << " uint64";
    EXPECT_EQ(Decode(v, i64).has_value(), c.i64) << c.number << " int64";
  }
  std::int64_t min = 0;
  ASSERT_TRUE(Decode(Parse("-9223372036854775808"), min));
  EXPECT_EQ(min, std::numeric_limits<std::int64_t>::min());
  // 40000 is above the int16 maximum of 32767. The target must still hold 5 afterwards, since a
  // failed conversion writes nothing.
  std::int16_t kept = 5;
  EXPECT_EQ(ErrorText(Decode(Parse("40000"), kept, "n")),
            "json: cannot unmarshal number 40000 into field n of type int16");
  EXPECT_EQ(kept, 5);
  double d = 0;
  ASSERT_TRUE(Decode(Parse("18446744073709551615"), d));
  // A double cannot hold 2^64-1 exactly. The literal rounds to 2^64 just as the decoded value
  // does, so the two compare equal.
  EXPECT_EQ(d, 18446744073709551615.0);
  EXPECT_EQ(ErrorText(Decode(Parse("true"), d)),
            "json: cannot unmarshal bool into value of type float64");
}

TEST(JsonFieldsTest, FoldCaseMatchesOtherLetterCases) {
  // Held in a variable because Fields keeps a pointer to the value and its constructor for
  // temporaries is deleted. The default reading keeps device_token and DEVICE_TOKEN as two
  // separate members.
  Value v = Parse(R"({"Device_ID":"a","device_token":"b","DEVICE_TOKEN":"c","Extra":1})");
  std::string id, token;
  Fields f(v, Unknown::kRefuse, KeyMatch::kFoldCase);
  f.Get("device_id", id).Get("device_token", token);
  // Only "Extra" is reported: DEVICE_TOKEN lost to the exact spelling, yet it still folds to a
  // name that was asked for.
  EXPECT_EQ(ErrorText(f.Done()), R"(json: unknown field "Extra")");
  EXPECT_EQ(id, "a");
  EXPECT_EQ(token, "b");  // the exact spelling is preferred

  std::string exact;
  // With exact matching "Device_ID" is just another unknown key, ignored here, so the target stays
  // empty.
  Fields g(v, Unknown::kIgnore, KeyMatch::kExact);
  g.Get("device_id", exact);
  EXPECT_EQ(ErrorText(g.Done()), "ok");
  EXPECT_EQ(exact, "");
}

TEST(JsonFieldsTest, LenientRecordTakesTheLastValueAndStrictRecordRefusesAnotherCase) {
  using Record = std::pair<std::string, std::string>;  // id, ip
  struct Case {
    std::string_view text;
    Record lenient;
    std::string_view strict_error;  // read by default and decoded with exact keys
  };
  // In the first row lenient reading leaves only "ID":"b", and the decoder finds it under "id" by
  // folding case. In the second row the strict reading ends with a null ip, which is no error, so
  // strict gives "ok" while lenient keeps the address.
  const Case cases[] = {
      {R"({"id":"a","ID":"b"})", {"b", ""}, R"(json: unknown field "ID")"},
      {R"({"id":"a","ip":"10.254.79.5","ip":null})", {"a", "10.254.79.5"}, "ok"},
      {R"({"id":"a","ip":"10.254.79.5","Ip":null})",
       {"a", "10.254.79.5"},
       R"(json: unknown field "Ip")"},
      {R"({"id":"a","ip":null})", {"a", ""}, "ok"},
  };
  for (const Case& c : cases) {
    Record lenient, strict;
    auto lenient_value = ReadOne(c.text, Members::kLenient);
    ASSERT_TRUE(lenient_value) << c.text;
    // Both halves are needed: Members::kLenient picks the member that counts, and kFoldCase finds
    // it under whatever spelling it kept.
    Fields f(*lenient_value, Unknown::kRefuse, KeyMatch::kFoldCase);
    f.Get("id", lenient.first).Get("ip", lenient.second);
    EXPECT_EQ(ErrorText(f.Done()), "ok") << c.text;
    EXPECT_EQ(lenient, c.lenient) << c.text;

    const Value strict_value = Parse(c.text);
    Fields g(strict_value, Unknown::kRefuse, KeyMatch::kExact);
    g.Get("id", strict.first).Get("ip", strict.second);
    EXPECT_EQ(ErrorText(g.Done()), c.strict_error) << c.text;
  }
}

TEST(JsonFieldsTest, RawHasOptionalAndArrays) {
  Value v = Parse(R"({"ready":null,"given":false,"list":[{"n":1},{"n":2}],"raw":[1]})");
  Fields f(v);
  // Has, Raw and the typed getters all mark their key as known. That is why Done below succeeds
  // under the default kRefuse, although "raw" is never decoded.
  EXPECT_TRUE(f.Has("ready"));
  EXPECT_FALSE(f.Has("absent"));
  ASSERT_NE(f.Raw("raw"), nullptr);
  EXPECT_EQ(f.Raw("raw")->dump(), "[1]");
  EXPECT_EQ(f.Raw("missing"), nullptr);
  // The starting values make each outcome visible: a null must clear ready, a false must fill the
  // empty given, and a missing key must leave absent at true.
  std::optional<bool> ready = true, given, absent = true;
  f.Get("ready", ready).Get("given", given).Get("absent", absent);
  EXPECT_EQ(ready, std::nullopt);
  EXPECT_EQ(given, false);
  EXPECT_EQ(absent, true);
  std::vector<std::uint64_t> numbers;
  std::vector<std::size_t> indexes;
  f.Array("list", [&](const Value& element, std::size_t index) {
    indexes.push_back(index);
    // emplace_back returns a reference to the new element, which Get fills at once. The reference
    // is not kept, because the next element may make the vector reallocate.
    return Fields(element).Get("n", numbers.emplace_back()).Done();
  });
  EXPECT_EQ(ErrorText(f.Done()), "ok");
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(indexes, (std::vector<std::size_t>{0, 1}));

  // Two bad elements, so the test can tell that the first error is kept and that the loop stops
  // there: -2 is reported and the callback runs twice, never reaching -3. The path is list.n,
  // without the element's index.
  Value list = Parse(R"({"list":[{"n":1},{"n":-2},{"n":-3}]})");
  Fields bad(list);
  std::size_t calls = 0;
  bad.Array("list", [&](const Value& element, std::size_t) {
    ++calls;
    std::uint64_t n = 0;
    return Fields(element).Get("n", n).Done();
  });
  EXPECT_EQ(ErrorText(bad.Done()),
            "json: cannot unmarshal number -2 into field list.n of type uint64");
  EXPECT_EQ(calls, 2u);

  Value empty = Parse("{}");
  Fields own(empty);
  // Keep stores the caller's error as it is, with no "json: " in front, and the second one is
  // dropped.
  own.Keep(std::unexpected(Error("mine")));
  own.Keep(std::unexpected(Error("later")));
  EXPECT_EQ(ErrorText(own.Done()), "mine");
}

TEST(JsonStringLiteralTest, EscapesAsTheCommonEncoders) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain é 漢字 😀", "\"plain é 漢字 😀\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x00\x01\x08\x0c\x1f\x7f", 6),
       "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"/", R"("/")"},
      // Each byte outside valid UTF-8 becomes one U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(StringLiteral(c.in), c.out) << c.in;
  EXPECT_EQ(StringLiteral("<a>&", WriterOptions{.escape_html = false}), R"("<a>&")");
}

TEST(JsonWriterTest, WritesInTheGivenOrder) {
  // One chain covers the integer widths, both string forms and the placing of commas around empty
  // containers. The integers are typed to reach the different overloads; int8_t must come out as
  // the number -3, not as a character. String literals depend on the const char* overload, because
  // a pointer would otherwise convert to bool.
  Writer w;
  w.BeginObject()
      .Field("role", "client")
      .Field("capabilities", std::uint32_t{7})
      .Field("nonce", std::numeric_limits<std::uint64_t>::max())
      .Field("min", std::numeric_limits<std::int64_t>::min())
      .Field("small", std::int8_t{-3})
      .Field("ok", false)
      .FieldIfNotEmpty("code", "")
      .FieldIfNotEmpty("rule_id", "r<1>")
      .Key("target")
      .BeginObject()
      .Field("host", "example.com")
      .Field("port", std::uint16_t{443})
      .EndObject()
      .Key("none")
      .Null()
      .Key("list")
      .BeginArray()
      .Value("a")
      .BeginArray()
      .EndArray()
      .BeginObject()
      .EndObject()
      .Raw(R"({"pre":1})")
      .Value(true)
      .EndArray()
      .Key("s")
      .Value(std::string("x"))
      .EndObject();
  // "code" is missing along with its key because its text was empty. The rule_id text is escaped,
  // while the text given to Raw appears unchanged.
  EXPECT_EQ(w.Text(),
            R"({"role":"client","capabilities":7,"nonce":18446744073709551615,)"
            R"("min":-9223372036854775808,"small":-3,"ok":false,"rule_id":"r\u003c1\u003e",)"
            R"("target":{"host":"example.com","port":443},"none":null,)"
            R"("list":["a",[],{},{"pre":1},true],"s":"x"})");
  EXPECT_EQ(Writer(WriterOptions{.escape_html = false}).Value("<>").Take(), R"("<>")");
}

TEST(JsonWriterTest, Doubles) {
  struct Case {
    double d;
    std::string_view text;
  };
  // Magnitudes from 1e-6 up to but not including 1e21 are written without an exponent, others with
  // one, and negative zero keeps its sign. For 2^64 the shortest digits that read back are
  // 18446744073709552, padded with zeros to full length, so the text differs from the exact
  // integer.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {100, "100"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {18446744073709551616.0, "18446744073709552000"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(Writer().Value(c.d).Take(), c.text) << c.text;
}

TEST(JsonWriterTest, ValuesRoundTrip) {
  std::string_view text =
      R"({"a":[1,-2,18446744073709551615,-9223372036854775808,1.5,true,null,"\u003c\u2028é"],)"
      R"("b":{},"c":[]})";
  // The text is already in the form the writer produces, with sorted keys, no spaces, "<" and
  // U+2028 escaped and é left raw. That allows a byte-for-byte comparison; any other layout would
  // round trip as a value but fail the text check.
  Value v = Parse(text);
  std::string written = Writer().Value(v).Take();
  EXPECT_EQ(written, text);
  EXPECT_EQ(Parse(written), v);
}

}  // namespace
}  // namespace tovik::base::json
