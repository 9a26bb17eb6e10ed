#include <gtest/gtest.h>

#include <string>

#include "internal/macnetwork/fake_tools_test.h"
#include "internal/macnetwork/macnetwork.h"

namespace tovik::macnetwork {
namespace {

std::string Nested(int depth) {
  std::string text = "<dictionary> {\n";
  for (int i = 1; i < depth; ++i) text += "k : <dictionary> {\n";
  for (int i = 0; i < depth; ++i) text += "}\n";
  return text;
}

TEST(Dictionary, ParsesTheStoreText) {
  auto dict = Dictionary(R"(
  <dictionary> {
    ExceptionsList : <array> {
      0 : *.local
      1 : 169.254/16
    }
    HTTPEnable : 1
    URL : http://pac.example/proxy.pac : with colons
    __SCOPED__ : <dictionary> {
      en0 : <dictionary> {
        HTTPEnable : 1
      }
    }
  }
  ignored after the end
)");
  ASSERT_TRUE(dict) << dict.error().Text();
  EXPECT_EQ(dict->String("HTTPEnable"), "1");
  EXPECT_EQ(dict->String("URL"), "http://pac.example/proxy.pac : with colons");
  EXPECT_EQ(dict->String("ExceptionsList"), "");
  EXPECT_EQ(dict->String("Missing"), "");
  EXPECT_EQ(dict->Map("HTTPEnable"), nullptr);
  ASSERT_NE(dict->Map("ExceptionsList"), nullptr);
  EXPECT_EQ(dict->Map("ExceptionsList")->String("1"), "169.254/16");
  const ParsedDictionary* scoped = dict->Map("__SCOPED__");
  ASSERT_NE(scoped, nullptr);
  ASSERT_NE(scoped->Map("en0"), nullptr);
  EXPECT_EQ(scoped->Map("en0")->String("HTTPEnable"), "1");
}

TEST(Dictionary, RefusesMalformedText) {
  struct Case {
    std::string text;
    const char* error;  // null: parses
  };
  const Case cases[] = {
      {"  No such key\n", "network state unavailable"},
      {"", "network state unavailable"},
      {"<dictionary> {\n  A : 1\n", "incomplete network state"},
      {"<dictionary> {\n  A : 1\n  A : 2\n}\n", "duplicate network state"},
      {"<dictionary> {\n  A : 1\n  A : <array> {\n  }\n}\n", "duplicate network state"},
      {"<dictionary> {\n  A : <dictionary> {\n    K : 1\n  }\n  B : <dictionary> {\n    K : 1\n  "
       "}\n}\n",
       nullptr},
      // The trailing blank of "key : " is lost to trimming, so there is no separator.
      {"<dictionary> {\n  ProxyAutoConfigURLString : \n}\n", "invalid network state"},
      {"<dictionary> {\n  no separator\n}\n", "invalid network state"},
      {"<dictionary> {\n   : value\n}\n", "invalid network state"},
      {Nested(16), nullptr},
      {Nested(17), "network state too deep"},
      {"<dictionary> {\n}\n" + std::string(kMaxDictionaryText, ' '), "network state too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto dict = Dictionary(c.text);
    if (!c.error) {
      EXPECT_TRUE(dict) << dict.error().Text();
    } else {
      ASSERT_FALSE(dict);
      EXPECT_EQ(dict.error().Text(), c.error);
    }
  }
}

TEST(Dictionary, ProxyStateOfScutilOutput) {
  const std::string http_and_socks = R"(<dictionary> {
  ExceptionsList : <array> {
    0 : b.example
    1 : *.local
    2 : <dictionary> {
    }
  }
  HTTPEnable : 1
  HTTPPort : 7890
  HTTPProxy : 127.0.0.1
  HTTPSEnable : 0
  HTTPSPort : 7891
  HTTPSProxy : 127.0.0.1
  SOCKSEnable : 1
  SOCKSProxy : 127.0.0.1
)";
  auto scoped = [&](const std::string& entry) {
    return http_and_socks + "  __SCOPED__ : <dictionary> {\n    en0 : <dictionary> {\n" + entry +
           "    }\n  }\n}\n";
  };
  const std::string same = R"(
      ExceptionsList : <array> {
        0 : *.local
        1 : b.example
      }
      HTTPEnable : 1
      HTTPPort : 7890
      HTTPProxy : 127.0.0.1
      SOCKSEnable : 1
      SOCKSProxy : 127.0.0.1
)";
  std::string other_port = same;
  other_port.replace(other_port.find("7890"), 4, "7891");

  const Proxy http_socks{.enabled = true,
                         .hosts = {"127.0.0.1", "127.0.0.1"},
                         .ports = {"7890", ""},
                         .bypass = {"*.local", "b.example"}};
  Proxy uncertain = http_socks;
  uncertain.uncertain = true;
  struct Case {
    const char* name;
    std::string text;
    Proxy want;
  };
  const Case cases[] = {
      {"no proxy", "<dictionary> {\n  HTTPEnable : 0\n}\n", {}},
      {"HTTP and SOCKS, HTTPS off", http_and_socks + "}\n", http_socks},
      {"scoped like the global one", scoped(same), http_socks},
      {"scoped with another port", scoped(other_port), uncertain},
      {"scoped without a proxy", scoped("      HTTPEnable : 0\n"), http_socks},
      {"scoped automatic configuration alone", scoped("      ProxyAutoConfigEnable : 1\n"),
       uncertain},
      {"automatic discovery", "<dictionary> {\n  ProxyAutoDiscoveryEnable : 1\n}\n", {.pac = true}},
      {"configuration script with a manual proxy",
       "<dictionary> {\n  HTTPEnable : 1\n  HTTPProxy : p\n  ProxyAutoConfigEnable : 1\n}\n",
       {.enabled = true, .pac = true, .hosts = {"p"}, .ports = {""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.Answer("/usr/sbin/scutil --proxy", c.text);
    auto proxy = SystemProxy(base::Context(), tools.Runner());
    ASSERT_TRUE(proxy) << proxy.error().Text();
    EXPECT_EQ(*proxy, c.want);
  }
}

TEST(Dictionary, SystemProxyFailures) {
  FakeTools tools;
  tools.Fail("/usr/sbin/scutil --proxy");
  auto proxy = SystemProxy(base::Context(), tools.Runner());
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error(), kErrCommandUnavailable);

  FakeTools truncated;
  truncated.Answer("/usr/sbin/scutil --proxy", "<dictionary> {\n  HTTPEnable : 1\n");
  proxy = SystemProxy(base::Context(), truncated.Runner());
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().Text(), "incomplete network state");
}

TEST(Dictionary, ShowWritesTheQueryToStandardInput) {
  ToolRun seen;
  ToolRunner runner = [&](const base::Context&, const ToolRun& run) -> base::Result<std::string> {
    seen = run;
    return "<dictionary> {\n  PrimaryService : 1A2B\n}\n";
  };
  auto dict = Show(base::Context(), "State:/Network/Global/IPv4", runner);
  ASSERT_TRUE(dict) << dict.error().Text();
  EXPECT_EQ(dict->String("PrimaryService"), "1A2B");
  EXPECT_EQ(seen.tool, "/usr/sbin/scutil");
  EXPECT_TRUE(seen.args.empty());
  EXPECT_EQ(seen.input, "show State:/Network/Global/IPv4\nquit\n");
}

}  // namespace
}  // namespace tovik::macnetwork
