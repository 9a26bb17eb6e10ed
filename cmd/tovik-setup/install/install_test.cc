/*
 * Tests the two pure builders of the launchd job, its command line and its property list, without
 * installing anything. Expected text is compared byte for byte where the layout matters. Elsewhere
 * the list is read back by Python's plistlib, an independent parser, so that escaping is judged by
 * what a reader gets and not just by what was written.
 */
#include "cmd/tovik-setup/install/install.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/process.h"

namespace tovik::setup {
namespace {

Config ManagedConfig() {
  Config config;
  config.manifest = {.ca = "system",
                     .rules = "rules.json",
                     .seed_domain = "a.test",
                     .dns_upstream = "1.1.1.1:53",
                     .control_api = "https://api.test",
                     .route_id = "r1",
                     .control_api_ca = "system"};
  // Both certificate keys are "system", so the rules are the one source, as LoadConfig would give.
  // The path need not exist, because ProgramArguments looks only at which keys are present.
  config.sources = {{"rules", "/in/rules.json"}};
  return config;
}

// The property list as python's plistlib reads it, as JSON.
nlohmann::json ReadWithPlistlib(const std::string& text) {
  // The list goes in on standard input and comes back as JSON, which lets the tests compare whole
  // values with nlohmann::json. It needs python3 at this path.
  auto result =
      base::RunProcess({.argv = {"/usr/bin/python3", "-c",
                                 "import json,plistlib,sys;"
                                 "print(json.dumps(plistlib.loads(sys.stdin.buffer.read())))"},
                        .input = text});
  EXPECT_TRUE(result && result->Success()) << (result ? result->err : result.error().Text());
  return nlohmann::json::parse(result ? result->out : "null");
}

TEST(PlistTextTest, ExactBytes) {
  // The key order, the absence of white space between elements and the final newline are all part
  // of the expectation; "a&b" shows that arguments pass through the escaping.
  EXPECT_EQ(PlistText({"/p", "a&b"}, false),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict><key>Label</key><string>local.tovik.proxy.core</string>"
            "<key>ProgramArguments</key><array><string>/p</string><string>a&amp;b</string></array>"
            "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>"
            "<key>StandardOutPath</key><string>/var/log/tovik-proxy-core.log</string>"
            "<key>StandardErrorPath</key><string>/var/log/tovik-proxy-core.log</string>"
            "</dict></plist>\n");
}

TEST(PlistTextTest, EscapesEverySpecialCharacterAndReplacesWhatXmlCannotHold) {
  struct Case {
    std::string text;
    std::string written;
    std::string read;  // as plistlib gives it back
  };
  // Tab, line feed and carriage return are written as character references; a raw carriage return
  // would come back from an XML parser as a line feed. The two stray bytes FF and C3 give one
  // U+FFFD each, while U+FFFE is well-formed UTF-8 that XML excludes and gives a single one.
  const std::vector<Case> cases = {
      {"<&>\"'", "&lt;&amp;&gt;&#34;&#39;", "<&>\"'"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d", "a\tb\nc\rd"},
      {"x\x01y", "x\xEF\xBF\xBDy", "x\uFFFDy"},                  // a control character
      {"\xFF\xC3", "\xEF\xBF\xBD\xEF\xBF\xBD", "\uFFFD\uFFFD"},  // bytes that are not UTF-8
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD", "\uFFFD"},                // U+FFFE
      {"线路 \xF0\x9F\x9A\x80", "线路 \xF0\x9F\x9A\x80", "线路 \xF0\x9F\x9A\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const std::string text = PlistText({c.text}, false);
    EXPECT_NE(text.find("<array><string>" + c.written + "</string></array>"), std::string::npos);
    EXPECT_EQ(ReadWithPlistlib(text)["ProgramArguments"], nlohmann::json::array({c.read}));
  }
}

TEST(ProgramArgumentsTest, ModesAndCertificates) {
  const std::string dir = "/Library/Application Support/Tovik Proxy/";
  Config managed = ManagedConfig();
  const auto system_roots = ProgramArguments(managed, 501);
  // Twelve common arguments and ten for the managed route; without an installed relay certificate
  // there is no "-ca" pair.
  EXPECT_EQ(system_roots.size(), 22u);
  EXPECT_EQ(std::find(system_roots.begin(), system_roots.end(), "-ca"), system_roots.end());
  const nlohmann::json job = ReadWithPlistlib(PlistText(system_roots, false));
  EXPECT_FALSE(job.contains("EnvironmentVariables"));

  managed.sources["ca"] = "/in/ca.pem";
  const auto relay_roots = ProgramArguments(managed, 501);
  ASSERT_EQ(relay_roots.size(), 24u);
  // The pair goes in right after the twelve common arguments, at positions 12 and 13, ahead of
  // those that depend on the mode.
  EXPECT_EQ(std::vector<std::string>(relay_roots.begin() + 12, relay_roots.begin() + 14),
            (std::vector<std::string>{"-ca", dir + "relay-ca.pem"}));
  // The flag passed to PlistText alone decides whether the environment entry appears; the argument
  // list plays no part in it.
  EXPECT_EQ(ReadWithPlistlib(PlistText(relay_roots, true))["EnvironmentVariables"],
            nlohmann::json({{"TOVIK_CONTROL_API_CA", dir + "control-api-ca.pem"}}));

  Config fixed;
  fixed.manifest = {.ca = "ca.pem",
                    .dns_upstream = "9.9.9.9:53",
                    .relay = "relay.test:443",
                    .server_name = "relay.test",
                    .node_id = "n1",
                    .device_id = "d1",
                    .token_file = "token"};
  fixed.sources = {{"rules", "/r"}, {"ca", "/c"}, {"token_file", "/t"}};
  const auto static_route = ProgramArguments(fixed, 77);
  ASSERT_EQ(static_route.size(), 24u);
  // Position 5 is the value that follows "-control-uid", passed as decimal text.
  EXPECT_EQ(static_route[5], "77");
  // With "-ca" at 12 and 13, the ten static-route arguments run from 14 to the end. The token is
  // named by its installed path, not by the manifest's "token".
  EXPECT_EQ(std::vector<std::string>(static_route.begin() + 14, static_route.end()),
            (std::vector<std::string>{"-relay", "relay.test:443", "-server-name", "relay.test",
                                      "-node-id", "n1", "-device-id", "d1", "-token-file",
                                      dir + "client-token.txt"}));
}

}  // namespace
}  // namespace tovik::setup
