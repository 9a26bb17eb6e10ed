/*
 * Checks the settings document through tables of input and expected text. Outcome and MergeOutcome
 * flatten a result, accepted or refused, into one string, so a refusal is expected simply as the
 * text of kErrUnsafe. The tests go from parsing, through the line breaks on which the YAML reader
 * and the file's lines disagree, to replacing lines, merging domains and installing a list.
 */
#include "internal/clashcompat/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/clashcompat/clashcompat.h"

namespace tovik::clashcompat {
namespace {

// The bypass list and the default switch as "present:value" pairs, or the error's text.
std::string Outcome(std::string_view raw) {
  auto doc = Document::Parse(raw);
  if (!doc) return doc.error().Text();
  // A present key shows as its value, "@" and its line counted from 0; an absent one as "-". A
  // null key on the first line therefore shows as "@0", which stays distinct from an absent key.
  auto show = [&](std::string_view key) {
    const Field& f = doc->Get(key);
    return f.present ? fmt::format("{}@{}", f.value, f.line) : std::string("-");
  };
  return fmt::format("{} {} {} {}", show(kKeyBypass), show(kKeyDefaultBypass), show(kKeyAutoConfig),
                     show(kKeyTunMode));
}

TEST(DocumentParse, ManagedKeys) {
  const std::string unsafe = kErrUnsafe.Text();
  // `raw` is a std::string because the zero-byte case has to keep its length of 6. The "too large"
  // case is 3 bytes over the limit: its value fills the limit alone, and "a: " comes on top.
  const struct {
    std::string_view name;
    std::string raw;
    std::string want;
  } cases[] = {
      {"the application's own style",
       "app_log_level: info\nsystem_proxy_bypass: localhost,*.local\nuse_default_bypass: true\n"
       "proxy_auto_config: false\nenable_tun_mode: false\n",
       "localhost,*.local@1 true@2 false@3 false@4"},
      {"quoted value with a comment", "system_proxy_bypass: 'a, b' # kept\n", "a, b@0 - - -"},
      {"double-quoted escapes", "system_proxy_bypass: \"a\\u003cb\"\n", "a<b@0 - - -"},
      {"False with a capital", "use_default_bypass: False\n", "- false@0 - -"},
      {"nothing after the colon", "use_default_bypass:\nx: 1\n", "- @0 - -"},
      {"null bypass", "system_proxy_bypass: ~\n", "@0 - - -"},
      {"indented key is not the top-level one", "other:\n  system_proxy_bypass: |\n    x\n",
       "- - - -"},
      {"other keys may take any form", "a: !custom &x [1, 2]\nb: *x\nc: |\n  t\n", "- - - -"},
      {"no final line break", "a: 1\nenable_tun_mode: true", "- - - true@1"},
      {"empty", "", unsafe},
      {"zero byte", std::string("a: 1\n\0", 6), unsafe},
      {"too large", "a: " + std::string(kMaxSettingsBytes, 'x'), unsafe},
      {"two documents", "a: 1\n---\na: 2\n", unsafe},
      {"top-level list", "- a\n", unsafe},
      {"flow mapping", "{a: 1}\n", unsafe},
      {"repeated other key", "a: 1\na: 2\n", unsafe},
      {"repeated managed key", "use_default_bypass: true\nuse_default_bypass: false\n", unsafe},
      {"merge key", "base: &b {a: 1}\n<<: *b\n", unsafe},
      {"numeric key", "1: a\n", unsafe},
      {"list on the next line", "system_proxy_bypass:\n  a,b\n", unsafe},
      {"block scalar", "system_proxy_bypass: |\n  a,b\n", unsafe},
      {"folded scalar", "system_proxy_bypass: >\n  a,b\n", unsafe},
      {"anchored value", "system_proxy_bypass: &x a,b\n", unsafe},
      {"value over two lines", "system_proxy_bypass: a,\n  b\n", unsafe},
      {"quoted value over two lines", "system_proxy_bypass: 'a,\n  b'\n", unsafe},
      {"the word yes", "use_default_bypass: yes\n", unsafe},
      {"the quoted word false", "use_default_bypass: 'false'\n", unsafe},
      {"a number as the list", "system_proxy_bypass: 12\n", unsafe},
      {"a list as the list", "system_proxy_bypass: [a, b]\n", unsafe},
      {"a line feed inside the value", "system_proxy_bypass: \"a\\nb\"\n", unsafe},
      {"a bool tag on a string word", "use_default_bypass: !!bool yes\n", unsafe},
      {"key not in column 1", " use_default_bypass: true\n", unsafe},
      {"flow pair on the key's line", "? use_default_bypass\n: true\n", unsafe},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.raw), c.want) << c.name;
}

// libyaml also breaks lines at a lone CR, NEL, U+2028 and U+2029; the file's lines break only at
// "\n". A key after such a break is not at the start of a file line, and a line that libyaml reads
// as two pairs is not the managed key's own line.
TEST(DocumentParse, LineBreaksOnlyLibyamlSees) {
  for (std::string_view brk : {"\r", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    SCOPED_TRACE(fmt::format("{:?}", brk));
    // With "\r" the reader finds the switch on its second line, while the file's second line is
    // "other: false", which has the same value text. The lookup goes by offset instead and finds
    // the key in the middle of the first file line.
    const std::string before =
        fmt::format("note: x{}use_default_bypass: false\nother: false\n", brk);
    EXPECT_EQ(Outcome(before), kErrUnsafe.Text());
    // Here the key does begin a file line, but that line read by itself gives two pairs. Replacing
    // it whole would delete "other" as well.
    const std::string after = fmt::format("use_default_bypass: false{}other: false\n", brk);
    EXPECT_EQ(Outcome(after), kErrUnsafe.Text());
  }
  // Such a break inside an earlier quoted value moves libyaml's line count, not the key's line.
  EXPECT_EQ(Outcome("note: 'a\xe2\x80\xa8"
                    "b'\nuse_default_bypass: false\nother: false\n"),
            "- false@1 - -");
  // CRLF is one break for both.
  EXPECT_EQ(Outcome("a: 1\r\nuse_default_bypass: false\r\n"), "- false@1 - -");
}

TEST(DocumentParse, LinesGiveTheBytesBack) {
  const std::string raw = "a: 1\r\n\nb: 2";
  auto doc = Document::Parse(raw);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Lines(), (std::vector<std::string>{"a: 1\r\n", "\n", "b: 2"}));
  // A text ending in "\n" has an empty last line, so a final break shows in the line count.
  EXPECT_EQ(Document::Parse("a: 1\n")->Lines(), (std::vector<std::string>{"a: 1\n", ""}));
  // The comment belongs to the field's line, so a replacement takes it away with the old value.
  EXPECT_EQ(Document::Parse("use_default_bypass: true # c\n")->Get(kKeyDefaultBypass).raw,
            "use_default_bypass: true # c\n");
}

TEST(DocumentReplace, WholeLinesInTheFilesEnding) {
  // Line endings in the edits do not count: "y\r\n" goes into an LF file with "\n", and "y\n" into
  // a CRLF file with "\r\n". In the append case the switch comes before the list although the map
  // sorts the list first. The last case empties the file, and Parse refuses empty text.
  const struct {
    std::string_view name;
    std::string raw;
    LineEdits edits;
    std::string want;
  } cases[] = {
      {"replace both, default switch first",
       "a: 1\nsystem_proxy_bypass: x\nuse_default_bypass: true\n",
       {{kKeyBypass, "system_proxy_bypass: y\r\n"},
        {kKeyDefaultBypass, "use_default_bypass: false"}},
       "a: 1\nsystem_proxy_bypass: y\nuse_default_bypass: false\n"},
      {"CRLF kept",
       "a: 1\r\nsystem_proxy_bypass: x\r\n",
       {{kKeyBypass, "system_proxy_bypass: y\n"}, {kKeyDefaultBypass, "use_default_bypass: false"}},
       "a: 1\r\nsystem_proxy_bypass: y\r\nuse_default_bypass: false\r\n"},
      {"append after a missing final break",
       "a: 1",
       {{kKeyBypass, "system_proxy_bypass: y"}, {kKeyDefaultBypass, "use_default_bypass: false"}},
       "a: 1\nuse_default_bypass: false\nsystem_proxy_bypass: y\n"},
      {"remove a line",
       "system_proxy_bypass: x\nuse_default_bypass: false\na: 1\n",
       {{kKeyBypass, std::nullopt}, {kKeyDefaultBypass, std::nullopt}},
       "a: 1\n"},
      {"removing an absent key changes nothing", "a: 1\n", {{kKeyBypass, std::nullopt}}, "a: 1\n"},
      {"a result that does not read back",
       "a: 1\n",
       {{kKeyBypass, "system_proxy_bypass: [x"}},
       kErrUnsafe.Text()},
      {"a result that leaves nothing",
       "use_default_bypass: true\n",
       {{kKeyDefaultBypass, std::nullopt}},
       kErrUnsafe.Text()},
  };
  for (const auto& c : cases) {
    auto doc = Document::Parse(c.raw);
    ASSERT_TRUE(doc) << c.name;
    auto out = doc->Replace(c.edits);
    EXPECT_EQ(out ? *out : out.error().Text(), c.want) << c.name;
  }
}

std::string MergeOutcome(std::string_view raw, const std::vector<std::string>& domains) {
  // The text has to be a readable document, as the result is used without a check. When no domain
  // is added the outcome ends in " +".
  auto merge = Document::Parse(raw)->Merged(domains);
  if (!merge) return merge.error().Text();
  return fmt::format("{} +{}", merge->list, fmt::join(merge->added, "+"));
}

TEST(DocumentMerged, ListInUseAndTheAddedDomains) {
  const std::string defaults(kDefaults);
  // Entries e0 to e511 make exactly 512. The switch is off so that the eight defaults do not count
  // towards the limit.
  std::string many = "system_proxy_bypass: e0";
  for (int i = 1; i < 512; ++i) many += fmt::format(",e{}", i);
  many += "\nuse_default_bypass: false\n";
  // In the last case 7991 bytes, one comma and the 9 of "b.example" make 8001, one over the limit.
  // Where the defaults are used, "localhost" is already among them and so is not reported as
  // added.
  const struct {
    std::string_view name;
    std::string raw;
    std::vector<std::string> domains;
    std::string want;
  } cases[] = {
      {"defaults off keep only the user's entries",
       "system_proxy_bypass: ' a.example , B.example,,'\nuse_default_bypass: false\n",
       {"c.example", " b.example ", "", "c.example"},
       "a.example,B.example,c.example +c.example"},
      {"defaults off with an empty list start from the defaults",
       "system_proxy_bypass: ' '\nuse_default_bypass: false\n",
       {"localhost", "x.example"},
       defaults + ",x.example +x.example"},
      {"defaults on by default",
       "system_proxy_bypass: LOCALHOST,y.example\n",
       {"y.example"},
       defaults + ",y.example +"},
      {"first spelling wins",
       "system_proxy_bypass: A.example,a.EXAMPLE\nuse_default_bypass: false\n",
       {"a.example"},
       "A.example +"},
      {"a semicolon", "system_proxy_bypass: a;b\n", {"c.example"}, kErrUnsafe.Text()},
      {"512 entries", many, {}, ""},
      {"513 entries", many, {"x.example"}, kErrUnsafe.Text()},
      {"more than 8000 bytes",
       "system_proxy_bypass: " + std::string(7991, 'a') + "\nuse_default_bypass: false\n",
       {"b.example"},
       kErrUnsafe.Text()},
  };
  for (const auto& c : cases) {
    const std::string got = MergeOutcome(c.raw, c.domains);
    if (c.want.empty()) {
      // A refusal's text does not end in " +", so this still tells success from failure without
      // spelling out 512 entries.
      EXPECT_TRUE(got.ends_with(" +")) << c.name;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(DocumentWithBypass, InstallsTheListAsAJsonStringAndSwitchesDefaultsOff) {
  // The switch is present and is changed in its place; the list key is absent and goes to the end.
  auto doc = Document::Parse("a: 1\nuse_default_bypass: true\n");
  ASSERT_TRUE(doc);
  auto out = doc->WithBypass("<local>,*.a&b.example,\"q\"");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "a: 1\nuse_default_bypass: false\n"
            "system_proxy_bypass: \"\\u003clocal\\u003e,*.a\\u0026b.example,\\\"q\\\"\"\n");
  auto back = Document::Parse(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Get(kKeyBypass).value, "<local>,*.a&b.example,\"q\"");
  EXPECT_EQ(back->Get(kKeyDefaultBypass).value, "false");
}

}  // namespace
}  // namespace tovik::clashcompat
