#include "internal/base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace tovik::base::json {
namespace {

using ::testing::HasSubstr;

Value parse(std::string_view text) {
  auto v = read_one(text);
  EXPECT_TRUE(v) << text << ": " << v.error().text();
  return v.value_or(Value());
}

std::string error_text(const Status& s) { return s ? "ok" : s.error().text(); }

TEST(JsonReadTest, FirstValueEndsWhereItsGrammarEnds) {
  struct Case {
    std::string_view text;
    std::size_t end;
    std::string_view value;
  };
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
    auto first = read_first(c.text);
    ASSERT_TRUE(first) << c.text << ": " << first.error().text();
    EXPECT_EQ(first->end, c.end) << c.text;
    EXPECT_EQ(first->value.dump(), c.value) << c.text;
  }
}

TEST(JsonReadTest, TruncatedInputIsTheUnexpectedEnd) {
  for (std::string_view text : {"", "  \n", "{", R"({"a":)", R"({"a":1)", R"({"a)", "[1,",
                                R"("abc)", R"("ab\)", "tru", "f", "-", "1.", "1e", "1e+", "[tru"}) {
    auto first = read_first(text);
    ASSERT_FALSE(first) << text;
    EXPECT_TRUE(first.error().is(ErrUnexpectedEnd)) << text << ": " << first.error().text();
  }
}

TEST(JsonReadTest, SyntaxErrors) {
  for (std::string_view text : {"x", "[1,,2", "[1,,", "{a:1}", "-x", "1.x", "[}", "'a'", "+1",
                                "nul x", "\"\x01\"", "\"\xff\"", "\"\\ud800\"", "{\"a\" 1}"}) {
    auto first = read_first(text);
    ASSERT_FALSE(first) << text;
    EXPECT_FALSE(first.error().is(ErrUnexpectedEnd)) << text;
    EXPECT_TRUE(first.error().text().starts_with("json: ")) << first.error().text();
  }
  auto overflow = read_first("1e400");
  ASSERT_FALSE(overflow);
  EXPECT_THAT(overflow.error().text(), HasSubstr("number overflow"));
}

TEST(JsonReadTest, NestingIsBounded) {
  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  EXPECT_TRUE(read_one(deep));
  std::string deeper = "[" + deep + "]";
  auto v = read_one(deeper);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "json: exceeded max depth");
}

TEST(JsonReadTest, ReadOneAllowsOnlyWhiteSpaceAfter) {
  EXPECT_TRUE(read_one("{} \t\r\n"));
  for (std::string_view text : {"{}{}", "{} {}", "{}x", "{} x", "1 2", "{}\f", "{}\v"}) {
    auto v = read_one(text);
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(v.error().is(ErrTrailing)) << text;
  }
  const char with_nul[] = {'{', '}', '\0'};
  auto v = read_one(std::string_view(with_nul, sizeof with_nul));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is(ErrTrailing));
  EXPECT_TRUE(only_space(""));
  EXPECT_TRUE(only_space(" \t\r\n"));
  EXPECT_FALSE(only_space(" \f"));
}

TEST(JsonReadTest, LastDuplicateKeyWinsAndStringsKeepEveryByte) {
  EXPECT_EQ(parse(R"({"a":1,"a":2})")["a"], 2);
  EXPECT_EQ(parse(R"("a\u0000b\u00e9\ud83d\ude00")").get<std::string>(),
            std::string("a\0b\xc3\xa9\xf0\x9f\x98\x80", 9));
}

TEST(JsonRawMembersTest, GivesEachValueAsWritten) {
  std::string_view text =
      R"( {"status" : {"b":1, "a" :2.50} , "error":"x\u003c","n":18446744073709551616,"status":null} tail)";
  auto members = raw_members(text);
  ASSERT_TRUE(members) << members.error().text();
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].key, "status");
  EXPECT_EQ((*members)[0].text, R"({"b":1, "a" :2.50})");
  EXPECT_EQ((*members)[1].key, "error");
  EXPECT_EQ((*members)[1].text, R"("x\u003c")");
  EXPECT_EQ((*members)[2].text, "18446744073709551616");
  EXPECT_EQ((*members)[3].text, "null");

  EXPECT_EQ(raw_members(R"({"k\u0041":[]})")->front().key, "kA");
  EXPECT_TRUE(raw_members("{}")->empty());
  EXPECT_TRUE(raw_members("null")->empty());
  EXPECT_EQ(raw_members("[1]").error().text(), "json: cannot unmarshal array into object");
  EXPECT_TRUE(raw_members(R"({"a":)").error().is(ErrUnexpectedEnd));
}

// A record as the relay messages have it: a nested object, a list and exact integers.
struct Target {
  std::string host;
  std::uint16_t port = 0;
};
struct Open {
  std::string session;
  std::uint64_t flow = 0;
  bool ok = false;
  Target target;
  std::vector<std::string> tags;
};

Status decode_open(const Value& v, Open& out, Unknown unknown = Unknown::refuse) {
  Fields f(v, unknown);
  f.get("session_id", out.session).get("flow_id", out.flow).get("ok", out.ok).get("tags", out.tags);
  f.object("target", [&](const Value& t) {
    return Fields(t, unknown).get("host", out.target.host).get("port", out.target.port).done();
  });
  return f.done();
}

TEST(JsonFieldsTest, DecodesARecord) {
  Open open;
  ASSERT_EQ(
      error_text(decode_open(parse(R"({"session_id":"s","flow_id":18446744073709551615,"ok":true,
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
  Open open;
  open.session = "kept";
  open.flow = 7;
  open.tags = {"old"};
  EXPECT_EQ(error_text(decode_open(parse("null"), open)), "ok");
  EXPECT_EQ(open.session, "kept");
  EXPECT_EQ(error_text(decode_open(
                parse(R"({"session_id":null,"flow_id":null,"target":null,"tags":null})"), open)),
            "ok");
  EXPECT_EQ(open.session, "kept");
  EXPECT_EQ(open.flow, 7u);
  EXPECT_TRUE(open.tags.empty());
  EXPECT_EQ(error_text(decode_open(parse(R"({"target":{"port":null}})"), open)), "ok");
}

TEST(JsonFieldsTest, Errors) {
  struct Case {
    std::string_view text, error;
  };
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
    Open open;
    EXPECT_EQ(error_text(decode_open(parse(c.text), open)), c.error) << c.text;
  }
  Open open;
  EXPECT_EQ(
      error_text(decode_open(parse(R"({"x":1,"target":{"extra":1}})"), open, Unknown::ignore)),
      "ok");
}

TEST(JsonFieldsTest, IntegerLimits) {
  struct Case {
    std::string_view number;
    bool u8, i8, u64, i64;
  };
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
    Value v = parse(c.number);
    std::uint8_t u8 = 0;
    std::int8_t i8 = 0;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    EXPECT_EQ(decode(v, u8).has_value(), c.u8) << c.number << " uint8";
    EXPECT_EQ(decode(v, i8).has_value(), c.i8) << c.number << " int8";
    EXPECT_EQ(decode(v, u64).has_value(), c.u64) << c.number << " uint64";
    EXPECT_EQ(decode(v, i64).has_value(), c.i64) << c.number << " int64";
  }
  std::int64_t min = 0;
  ASSERT_TRUE(decode(parse("-9223372036854775808"), min));
  EXPECT_EQ(min, std::numeric_limits<std::int64_t>::min());
  std::int16_t kept = 5;
  EXPECT_EQ(error_text(decode(parse("40000"), kept, "n")),
            "json: cannot unmarshal number 40000 into field n of type int16");
  EXPECT_EQ(kept, 5);
  double d = 0;
  ASSERT_TRUE(decode(parse("18446744073709551615"), d));
  EXPECT_EQ(d, 18446744073709551615.0);
  EXPECT_EQ(error_text(decode(parse("true"), d)),
            "json: cannot unmarshal bool into value of type float64");
}

TEST(JsonFieldsTest, FoldCaseMatchesOtherLetterCases) {
  Value v = parse(R"({"Device_ID":"a","device_token":"b","DEVICE_TOKEN":"c","Extra":1})");
  std::string id, token;
  Fields f(v, Unknown::refuse, KeyMatch::fold_case);
  f.get("device_id", id).get("device_token", token);
  EXPECT_EQ(error_text(f.done()), R"(json: unknown field "Extra")");
  EXPECT_EQ(id, "a");
  EXPECT_EQ(token, "b");  // the exact spelling is preferred

  std::string exact;
  Fields g(v, Unknown::ignore, KeyMatch::exact);
  g.get("device_id", exact);
  EXPECT_EQ(error_text(g.done()), "ok");
  EXPECT_EQ(exact, "");
}

TEST(JsonFieldsTest, RawHasOptionalAndArrays) {
  Value v = parse(R"({"ready":null,"given":false,"list":[{"n":1},{"n":2}],"raw":[1]})");
  Fields f(v);
  EXPECT_TRUE(f.has("ready"));
  EXPECT_FALSE(f.has("absent"));
  ASSERT_NE(f.raw("raw"), nullptr);
  EXPECT_EQ(f.raw("raw")->dump(), "[1]");
  EXPECT_EQ(f.raw("missing"), nullptr);
  std::optional<bool> ready = true, given, absent = true;
  f.get("ready", ready).get("given", given).get("absent", absent);
  EXPECT_EQ(ready, std::nullopt);
  EXPECT_EQ(given, false);
  EXPECT_EQ(absent, true);
  std::vector<std::uint64_t> numbers;
  std::vector<std::size_t> indexes;
  f.array("list", [&](const Value& element, std::size_t index) {
    indexes.push_back(index);
    return Fields(element).get("n", numbers.emplace_back()).done();
  });
  EXPECT_EQ(error_text(f.done()), "ok");
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(indexes, (std::vector<std::size_t>{0, 1}));

  Value list = parse(R"({"list":[{"n":1},{"n":-2},{"n":-3}]})");
  Fields bad(list);
  std::size_t calls = 0;
  bad.array("list", [&](const Value& element, std::size_t) {
    ++calls;
    std::uint64_t n = 0;
    return Fields(element).get("n", n).done();
  });
  EXPECT_EQ(error_text(bad.done()),
            "json: cannot unmarshal number -2 into field list.n of type uint64");
  EXPECT_EQ(calls, 2u);

  Value empty = parse("{}");
  Fields own(empty);
  own.keep(std::unexpected(Error("mine")));
  own.keep(std::unexpected(Error("later")));
  EXPECT_EQ(error_text(own.done()), "mine");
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
  for (const Case& c : cases) EXPECT_EQ(string_literal(c.in), c.out) << c.in;
  EXPECT_EQ(string_literal("<a>&", WriterOptions{.escape_html = false}), R"("<a>&")");
}

TEST(JsonWriterTest, WritesInTheGivenOrder) {
  Writer w;
  w.begin_object()
      .field("role", "client")
      .field("capabilities", std::uint32_t{7})
      .field("nonce", std::numeric_limits<std::uint64_t>::max())
      .field("min", std::numeric_limits<std::int64_t>::min())
      .field("small", std::int8_t{-3})
      .field("ok", false)
      .field_if_not_empty("code", "")
      .field_if_not_empty("rule_id", "r<1>")
      .key("target")
      .begin_object()
      .field("host", "example.com")
      .field("port", std::uint16_t{443})
      .end_object()
      .key("none")
      .null()
      .key("list")
      .begin_array()
      .value("a")
      .begin_array()
      .end_array()
      .begin_object()
      .end_object()
      .raw(R"({"pre":1})")
      .value(true)
      .end_array()
      .key("s")
      .value(std::string("x"))
      .end_object();
  EXPECT_EQ(w.text(),
            R"({"role":"client","capabilities":7,"nonce":18446744073709551615,)"
            R"("min":-9223372036854775808,"small":-3,"ok":false,"rule_id":"r\u003c1\u003e",)"
            R"("target":{"host":"example.com","port":443},"none":null,)"
            R"("list":["a",[],{},{"pre":1},true],"s":"x"})");
  EXPECT_EQ(Writer(WriterOptions{.escape_html = false}).value("<>").take(), R"("<>")");
}

TEST(JsonWriterTest, Doubles) {
  struct Case {
    double d;
    std::string_view text;
  };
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
  for (const Case& c : cases) EXPECT_EQ(Writer().value(c.d).take(), c.text) << c.text;
}

TEST(JsonWriterTest, ValuesRoundTrip) {
  std::string_view text =
      R"({"a":[1,-2,18446744073709551615,-9223372036854775808,1.5,true,null,"\u003c\u2028é"],)"
      R"("b":{},"c":[]})";
  Value v = parse(text);
  std::string written = Writer().value(v).take();
  EXPECT_EQ(written, text);
  EXPECT_EQ(parse(written), v);
}

}  // namespace
}  // namespace tovik::base::json
