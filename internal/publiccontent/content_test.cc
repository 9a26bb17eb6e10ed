/*
 * Pins the rules for public website content with tables of inputs, from single version numbers,
 * product names and https addresses up to whole Content values. The small checks are called
 * directly with accepted and refused text on both sides of each limit. The Validate table starts
 * every row from the same valid content, applies one edit and compares the resulting error text,
 * so a failing row points at the rule its edit touches.
 */
#include "internal/publiccontent/content.h"

#include <gtest/gtest.h>

#include <string>

namespace tovik::publiccontent {
namespace {

TEST(VersionTest, Pattern) {
  // A part may be a lone 0, may hold inner or trailing zeros such as 10 and 20, and may reach nine
  // digits.
  for (const char* good : {"0.0.0", "999999999.0.1", "1.10.0", "10.0.20"}) {
    EXPECT_TRUE(ValidVersion(good)) << good;
  }
  // Each text breaks the form in its own way: wrong number of parts, leading zero, a tenth digit,
  // an empty part, a sign, a prefix or a trailing blank.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1000000000.0.0", "v1.2.3",
                          "1..3", "1.2.", ".1.2", "1.2.3 ", "1.-2.3", "1.+2.3"}) {
    EXPECT_FALSE(ValidVersion(bad)) << bad;
  }
}

TEST(VersionTest, Compare) {
  // Parts compare as numbers from the left. "1.2.10" is above "1.2.9" although the character '1'
  // sorts before '9', and "1.9.9" is below "1.10.0" because 9 < 10 decides before the last part is
  // looked at.
  const struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.2.10", "1.2.9", 1}, {"2.0.0", "2.0.0", 0},         {"1.9.9", "1.10.0", -1},
      {"0.0.1", "0.1.0", -1}, {"999999999.0.0", "1.0.0", 1}, {"1.0.0", "1.0.1", -1},
  };
  for (const auto& c : cases) {
    auto got = CompareVersions(c.a, c.b);
    // Stops the test on an error, since the next line reads the value out of the result.
    ASSERT_TRUE(got) << c.a << " " << c.b;
    EXPECT_EQ(*got, c.want) << c.a << " " << c.b;
  }
  // One bad side is enough: the first pair has it on the left, the second on the right.
  for (auto [a, b] : {std::pair{"1.0", "1.0.0"}, std::pair{"1.0.0", "x"}}) {
    auto got = CompareVersions(a, b);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "invalid release version");
  }
}

TEST(ProductTest, ExactIdentifiers) {
  for (const char* good :
       {"tovik-core-windows-amd64", "tovik-core-windows-arm64", "tovik-core", "tovik-exit-macos",
        "tovik-exit-windows-amd64", "tovik-exit-windows-arm64"}) {
    EXPECT_TRUE(ValidProduct(good)) << good;
  }
  // "tovik-exit" is only the beginning of valid identifiers and is refused, while "tovik-core" is
  // a complete one.
  for (const char* bad : {"", "Tovik-core", "tovik-core ", "tovik-exit", "tovik-core-macos"}) {
    EXPECT_FALSE(ValidProduct(bad)) << bad;
  }
}

TEST(HTTPSURLTest, Table) {
  const struct {
    std::string url;
    bool without_query, with_query;
  } cases[] = {
      {"https://example.com", true, true},
      {"https://example.com/a/b", true, true},
      {"HTTPS://example.com/", true, true},
      {"https://example.com:443/x", true, true},
      {"https://example.com:1", true, true},
      {"https://example.com:65535", true, true},
      {"https://[2001:db8::1]:8443/", true, true},
      {"https://例子.测试/路径", true, true},
      {"https://example.com/%41", true, true},
      {"https://example.com/?a=1", false, true},
      {"https://example.com/?", false, true},
      {"https://example.com:0", false, false},
      {"https://example.com:65536", false, false},
      {"https://example.com:8x", false, false},
      {"https://user@example.com", false, false},
      {"https://user:pw@example.com", false, false},
      {"https://example.com/#top", false, false},
      {"https://example.com/a b", false, false},
      {"https://example.com/a\\b", false, false},
      {"https://example.com/a\tb", false, false},
      {"https://example.com/a\nb", false, false},
      {"https://example.com/a\x7f", false, false},
      {"https://example.com/a\u0085", false, false},
      {"https://example.com/%zz", false, false},
      {"https://exa{mple.com", false, false},
      {"http://example.com", false, false},
      {"ftp://example.com", false, false},
      {"https:example.com", false, false},
      {"https:///path", false, false},
      {"https://:443/", false, false},
      {"https://[::1", false, false},
      {"example.com", false, false},
      {"", false, false},
      {"https://example.com/" + std::string(4096 - 20, 'a'), true, true},
      {"https://example.com/" + std::string(4096 - 19, 'a'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidHTTPSURL(c.url, false), c.without_query) << c.url;
    EXPECT_EQ(ValidHTTPSURL(c.url, true), c.with_query) << c.url;
  }
}

// Must itself pass Validate and hold one notice and one release, because the edits below index
// element 0 of both lists. The download address carries a query on purpose: that is allowed there,
// while the website address fails with even a bare "?".
Content GoodContent() {
  Content c;
  c.version = 3;
  c.website_url = "https://tovik.example/";
  c.notices = {{.id = "n-1", .title = "标题", .body = "正文", .published = true, .revision = 1}};
  c.releases = {{.product = "tovik-core",
                 .version = "1.2.3",
                 .notes = "说明",
                 .download_url = "https://tovik.example/get?os=mac",
                 .published = true}};
  return c;
}

// Builds text whose code points and bytes differ in number: 120 copies of a three-byte character
// are 360 bytes, which shows that the limits count code points.
std::string Repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(ValidateTest, Table) {
  using Edit = void (*)(Content&);
  const struct {
    const char* name;
    Edit edit;
    const char* want;  // empty for success
  } cases[] = {
      {"good", [](Content&) {}, ""},
      {"no lists", [](Content& c) { c.notices.clear(), c.releases.clear(); }, ""},
      {"empty website", [](Content& c) { c.website_url.clear(); }, ""},
      {"version 0", [](Content& c) { c.version = 0; }, "invalid public content"},
      {"website query", [](Content& c) { c.website_url += "?"; }, "invalid public content"},
      {"website http", [](Content& c) { c.website_url = "http://a"; }, "invalid public content"},
      {"101 notices",
       [](Content& c) {
         c.notices.clear();
         // The numbered ids keep the notices distinct, so that the count of 101 is the only rule
         // broken.
         for (int i = 0; i < 101; ++i) {
           c.notices.push_back({.id = "n" + std::to_string(i), .title = "t", .body = "b"});
         }
       },
       "invalid public content"},
      {"7 releases", [](Content& c) { c.releases.resize(7); }, "invalid public content"},
      {"title of 120 code points", [](Content& c) { c.notices[0].title = Repeat("标", 120); }, ""},
      {"title of 121 code points", [](Content& c) { c.notices[0].title = Repeat("标", 121); },
       "invalid notice"},
      {"body of 6000 code points", [](Content& c) { c.notices[0].body = Repeat("文", 6000); }, ""},
      {"body of 6001 code points", [](Content& c) { c.notices[0].body = Repeat("文", 6001); },
       "invalid notice"},
      {"blank title", [](Content& c) { c.notices[0].title = " \u3000"; }, "invalid notice"},
      {"title with line feed", [](Content& c) { c.notices[0].title = "a\nb"; }, "invalid notice"},
      {"blank body", [](Content& c) { c.notices[0].body = "\n"; }, "invalid notice"},
      {"bad id", [](Content& c) { c.notices[0].id = "a/b"; }, "invalid notice"},
      {"id of 65", [](Content& c) { c.notices[0].id = std::string(65, 'a'); }, "invalid notice"},
      {"repeated id", [](Content& c) { c.notices.push_back(c.notices[0]); }, "invalid notice"},
      {"notices before releases",
       [](Content& c) { c.notices[0].id.clear(), c.releases[0].product.clear(); },
       "invalid notice"},
      {"unknown product", [](Content& c) { c.releases[0].product = "x"; }, "invalid release"},
      {"repeated product", [](Content& c) { c.releases.push_back(c.releases[0]); },
       "invalid release"},
      {"bad version", [](Content& c) { c.releases[0].version = "1.2"; }, "invalid release"},
      {"notes of 6001", [](Content& c) { c.releases[0].notes = Repeat("说", 6001); },
       "invalid release"},
      {"download http", [](Content& c) { c.releases[0].download_url = "http://a"; },
       "invalid release"},
      {"published without download", [](Content& c) { c.releases[0].download_url.clear(); },
       "invalid release"},
      {"unpublished without download",
       [](Content& c) { c.releases[0].download_url.clear(), c.releases[0].published = false; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh value for each row keeps one edit from leaking into the next.
    Content content = GoodContent();
    c.edit(content);
    const Content before = content;
    const base::Status got = Validate(content);
    EXPECT_EQ(content, before) << c.name;
    if (std::string_view(c.want).empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a successful status.
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace tovik::publiccontent
