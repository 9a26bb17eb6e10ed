/*
 * Drives FlagSet through one sample set of flags whose messages are captured in a string, so
 * refusals and help can be compared with their exact text. Parsing tests start from a fresh
 * sample, because targets and the record of given flags carry over from one parse to the next. The
 * expected usage text is shared by several tests and has to change together with the sample's
 * definitions.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <limits>

namespace tovik::base {
namespace {

// A flag set shaped like a service's: text with and without default, a boolean, integers.
struct Flags {
  Flags() : set("tovik-core") {
    // The callback captures `this`, and the definitions below keep pointers to members, so a Flags
    // object must stay where it was built; a copy would still write to the original.
    set.SetOutput([this](std::string_view text) { output += text; });
    set.StringFlag("relay", &relay, "127.0.0.1:19445", "Relay UDP address");
    set.StringFlag("rules", &rules, "", "domain rule JSON");
    set.BoolFlag("manage-system", &manage, false, "manage the system network");
    set.BoolFlag("v", &verbose, false, "verbose");
    set.IntFlag("control-uid", &uid, 0, "UID allowed to control (0 means root only)");
    set.UintFlag("limit", &limit, 7, "a limit");
  }

  // Takes a vector by value so that tests can pass a braced list, which a span parameter would not
  // accept as easily.
  FlagResult parse(std::vector<std::string> args) { return set.parse(args); }

  FlagSet set;
  std::string relay, rules;
  // These members start with values that differ from the defined defaults (true against false, -1
  // against 0, 0 against 7), so the defaults test can tell that the definitions really stored
  // them.
  bool manage = true, verbose = true;
  std::int64_t uid = -1;
  std::uint64_t limit = 0;
  std::string output;
};

// Flags appear in lexical order, not in the order of definition. Only -limit and -relay show a
// default, since the others are zero, false or empty, and "-v" is short enough to share a line
// with its usage.
const char kUsage[] =
    "Usage of tovik-core:\n"
    "  -control-uid int\n"
    "    \tUID allowed to control (0 means root only)\n"
    "  -limit uint\n"
    "    \ta limit (default 7)\n"
    "  -manage-system\n"
    "    \tmanage the system network\n"
    "  -relay string\n"
    "    \tRelay UDP address (default \"127.0.0.1:19445\")\n"
    "  -rules string\n"
    "    \tdomain rule JSON\n"
    "  -v\tverbose\n";

TEST(Flags, DefinitionsStoreTheDefaults) {
  Flags f;
  EXPECT_EQ(f.relay, "127.0.0.1:19445");
  EXPECT_EQ(f.rules, "");
  EXPECT_FALSE(f.manage);
  EXPECT_EQ(f.uid, 0);
  EXPECT_EQ(f.limit, 7u);
  EXPECT_EQ(f.set.Usage(), kUsage);
}

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string rules;
    bool manage;
    std::int64_t uid;
    // What parse() must hand back: the arguments from the first one that is not a flag, without a
    // "--" that ended the flags.
    std::vector<std::string> rest;
  };
  // The rows include a value that looks like a flag, a boolean followed by a separate word, both
  // ways of ending the flags, and a repeated flag, where the later value wins.
  const Case cases[] = {
      {{}, "", false, 0, {}},
      {{"-rules", "/r.json"}, "/r.json", false, 0, {}},
      {{"-rules=/r.json"}, "/r.json", false, 0, {}},
      {{"--rules", "/r.json"}, "/r.json", false, 0, {}},
      {{"--rules=a=b"}, "a=b", false, 0, {}},
      {{"-rules="}, "", false, 0, {}},
      {{"-rules", "-manage-system"}, "-manage-system", false, 0, {}},
      {{"-manage-system"}, "", true, 0, {}},
      {{"-manage-system", "false"}, "", true, 0, {"false"}},
      {{"-manage-system=false"}, "", false, 0, {}},
      {{"-control-uid", "501", "status", "-rules", "x"}, "", false, 501, {"status", "-rules", "x"}},
      {{"-control-uid=-5", "--", "-manage-system"}, "", false, -5, {"-manage-system"}},
      {{"-", "-manage-system"}, "", false, 0, {"-", "-manage-system"}},
      {{"-rules", "a", "-rules", "b"}, "b", false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Flags f;
    FlagResult rest = f.parse(c.args);
    ASSERT_TRUE(rest) << f.output;
    EXPECT_EQ(*rest, c.rest);
    EXPECT_EQ(f.rules, c.rules);
    EXPECT_EQ(f.manage, c.manage);
    EXPECT_EQ(f.uid, c.uid);
    // An accepted command line prints nothing.
    EXPECT_EQ(f.output, "");
  }
}

TEST(Flags, BooleanValues) {
  for (const char* value : {"1", "t", "T", "TRUE", "true", "True"}) {
    Flags f;
    // The value is joined with "=", since a boolean would leave a separate word unread.
    ASSERT_TRUE(f.parse({std::string("-v=") + value})) << value;
    EXPECT_TRUE(f.verbose) << value;
  }
  for (const char* value : {"0", "f", "F", "FALSE", "false", "False"}) {
    Flags f;
    ASSERT_TRUE(f.parse({std::string("-v=") + value})) << value;
    EXPECT_FALSE(f.verbose) << value;
  }
}

TEST(Flags, IntegerForms) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> number;  // nullopt: parse error
  };
  // In "0x_1_0" the prefix counts as a digit, so the first underscore is allowed and the result is
  // 16. "0_7" is octal because of its leading zero, and "08" fails because 8 is not an octal
  // digit. The lowest int64_t passes only thanks to its minus sign.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"010", 8},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"0x_1_0", 16},
      {"0_7", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"0o", std::nullopt},
      {"1_000", 1000},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"0x1__0", std::nullopt},
      {"0x10_", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Flags f;
    // Passed as a separate argument, so "-42", "--1" and the empty string arrive as values and are
    // not examined as flags.
    FlagResult rest = f.parse({"-control-uid", c.value});
    if (c.number) {
      ASSERT_TRUE(rest) << f.output;
      EXPECT_EQ(f.uid, *c.number);
    } else {
      ASSERT_FALSE(rest);
      // Compares the whole output, so anything printed besides the message and one copy of the
      // usage fails the test.
      EXPECT_EQ(f.output,
                "invalid value \"" + c.value + "\" for flag -control-uid: parse error\n" + kUsage);
    }
  }
}

TEST(Flags, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The two large -control-uid values fail at different points: 9223372036854775808 fits 64
  // unsigned bits and is refused by the signed limit, while 99999999999999999999 overflows during
  // digit reading. For the unsigned flag a sign is a parse error, not a range error. The newline
  // row checks that the quoted value is escaped.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-rules"}, "flag needs an argument: -rules"},
      {{"-control-uid"}, "flag needs an argument: -control-uid"},
      {{"-control-uid", "abc"}, "invalid value \"abc\" for flag -control-uid: parse error"},
      {{"-control-uid=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -control-uid: value out of range"},
      {{"-control-uid=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -control-uid: value out of range"},
      {{"-limit=-1"}, "invalid value \"-1\" for flag -limit: parse error"},
      {{"-limit=+1"}, "invalid value \"+1\" for flag -limit: parse error"},
      {{"-limit=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -limit: value out of range"},
      {{"-v=x"}, "invalid boolean value \"x\" for -v: parse error"},
      {{"-manage-system="}, "invalid boolean value \"\" for -manage-system: parse error"},
      {{"-v=\n"}, "invalid boolean value \"\\n\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
      {{"-rules", "x", "-x"}, "flag provided but not defined: -x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Flags f;
    FlagResult rest = f.parse(c.args);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().status, 2);
    EXPECT_EQ(f.output, c.message + "\n" + kUsage);
  }
}

TEST(Flags, HelpPrintsUsageAndExitsZero) {
  for (const char* help : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(help);
    Flags f;
    // Help ends the parse at once, so "ignored" is not reached. The usage still equals kUsage
    // although -rules was set just before, because it shows the recorded defaults and not the
    // current values.
    FlagResult rest = f.parse({"-rules", "x", help, "ignored"});
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().status, 0);
    EXPECT_EQ(f.output, kUsage);
  }
  // A program that defines -h itself gets its flag.
  Flags f;
  bool h = false;
  // Defined flags are looked up before the built-in help names, so this definition takes over
  // "-h".
  f.set.BoolFlag("h", &h, false, "host mode");
  ASSERT_TRUE(f.parse({"-h"}));
  EXPECT_TRUE(h);
  // "-help=x" is still a request for help.
  Flags g;
  // The name is cut at "=" before the lookup, and the value plays no part for help.
  EXPECT_EQ(g.parse({"-help=x"}).error().status, 0);
}

TEST(Flags, WhichFlagsWereGiven) {
  Flags f;
  // "-v=false" counts as given although it equals the default, and so does -rules with an empty
  // value. "rest" ends the flags, so -limit behind it is neither set nor recorded.
  ASSERT_TRUE(f.parse({"-v=false", "-rules", "", "-rules=x", "rest", "-limit", "3"}));
  EXPECT_TRUE(f.set.WasSet("v"));
  EXPECT_TRUE(f.set.WasSet("rules"));
  EXPECT_FALSE(f.set.WasSet("limit"));
  EXPECT_FALSE(f.set.WasSet("relay"));
  std::vector<std::string> given;
  f.set.VisitSet([&](std::string_view name) { given.emplace_back(name); });
  // -rules was given twice and is listed once; the order is lexical, although -v came first on the
  // command line.
  EXPECT_EQ(given, (std::vector<std::string>{"rules", "v"}));
}

TEST(Flags, UsageLayout) {
  FlagSet set("");
  std::string s, path;
  bool b;
  std::int64_t n;
  // "  -a" alone would be short enough for one line, but the type word makes it longer, so the
  // usage moves to the next line.
  set.StringFlag("a", &s, "", "one letter with a type");
  // Covers three rules at once: the back-quoted word replaces "string", a line break in the usage
  // is indented like the first line, and the quote inside the default is escaped.
  set.StringFlag("file", &path, "x\"y", "read the `path` given\nsecond line");
  // With an empty usage the default is still printed, after the single space that normally
  // separates the two.
  set.BoolFlag("on", &b, true, "");
  set.IntFlag("n", &n, -3, "count");
  EXPECT_EQ(set.Usage(),
            "Usage:\n"
            "  -a string\n"
            "    \tone letter with a type\n"
            "  -file path\n"
            "    \tread the path given\n"
            "    \tsecond line (default \"x\\\"y\")\n"
            "  -n int\n"
            "    \tcount (default -3)\n"
            "  -on\n"
            "    \t (default true)\n");
}

TEST(Flags, ParsesArgvAfterTheProgramName) {
  Flags f;
  char program[] = "tovik-core", flag[] = "-v", word[] = "run";
  // The count passed to parse() is 3, so the closing null pointer is not read. The words are
  // arrays because argv needs writable characters, which string literals are not.
  char* argv[] = {program, flag, word, nullptr};
  FlagResult rest = f.set.parse(3, argv);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(f.verbose);
  EXPECT_EQ(*rest, std::vector<std::string>{"run"});
}

}  // namespace
}  // namespace tovik::base
