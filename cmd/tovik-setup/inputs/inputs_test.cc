/*
 * Checks the two input functions that need no root and no running service, together with the
 * loader built on them. Path resolution and manifest parsing are fed literal text, while the
 * loader reads real files in a temporary directory that serves as both the manifest's directory
 * and the stage.
 */
#include "cmd/tovik-setup/inputs/inputs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/test_files.h"

namespace tovik::setup {
namespace {

TEST(ResolveTest, RelativePathsJoinTheManifestsDirectory) {
  struct Case {
    // Cleaning applies to the joined form alone: "/tmp/in" with "../up.pem" gives "/tmp/up.pem",
    // but an absolute path keeps its ".." and double slash.
    std::string base, path, resolved;
  };
  const std::vector<Case> cases = {
      {"/tmp/in", "rules.json", "/tmp/in/rules.json"},
      {"/tmp/in", "/etc/rules.json", "/etc/rules.json"},
      {"/tmp/in", "/etc/../x//y", "/etc/../x//y"},  // absolute paths are kept as given
      {"/tmp/in", "./a/../b/c.pem", "/tmp/in/b/c.pem"},
      {"/tmp/in", "../up.pem", "/tmp/up.pem"},
      {"/tmp/in", "sub/", "/tmp/in/sub"},
      {"/", "../x", "/x"},
      {".", "x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Resolve(c.base, c.path), c.resolved) << c.path;
}

// Which files are installed follows the mode and the "system" roots.
TEST(LoadConfigTest, SourcesFollowTheModeAndTheSystemRoots) {
  base::testfs::TempDir dir("inputs");
  const std::string in = dir.Path();
  for (const char* name :
       {"rules.json", "ca.pem", "api.pem", "token", "tovik-core", "tovik-addrbook"}) {
    // One byte of content is enough, since the expectations concern which paths are chosen and not
    // what the files hold.
    base::testfs::WriteFile(in + "/" + name, "x");
  }
  const nlohmann::json common = {
      {"rules", "rules.json"}, {"seed_domain", "a.test"}, {"dns_upstream", "1.1.1.1:53"}};
  struct Case {
    std::string name;
    nlohmann::json keys;
    Sources sources;
  };
  const std::vector<Case> cases = {
      {"managed, own roots",
       {{"ca", "ca.pem"},
        {"control_api", "https://a"},
        {"route_id", "r"},
        {"control_api_ca", "api.pem"}},
       {{"rules", in + "/rules.json"},
        {"ca", in + "/ca.pem"},
        {"control_api_ca", in + "/api.pem"}}},
      {"managed, system roots",
       {{"ca", "system"},
        {"control_api", "https://a"},
        {"route_id", "r"},
        {"control_api_ca", "system"}},
       {{"rules", in + "/rules.json"}}},
      {"static",
       {{"ca", "ca.pem"},
        {"relay", "r:1"},
        {"server_name", "r"},
        {"node_id", "n"},
        {"device_id", "d"},
        {"token_file", in + "/token"}},
       {{"rules", in + "/rules.json"}, {"ca", in + "/ca.pem"}, {"token_file", in + "/token"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json manifest = common;
    // The case's keys are laid over the common ones, and the same manifest file is rewritten for
    // the next case.
    manifest.update(c.keys);
    base::testfs::WriteFile(in + "/manifest.json", manifest.dump());
    // 60000 is the highest UID accepted, so the upper bound is exercised as well.
    auto config = LoadConfig(in + "/manifest.json", in, 60000);
    ASSERT_TRUE(config) << config.error().Text();
    EXPECT_EQ(config->sources, c.sources);
  }
}

TEST(ParseManifestTest, RefusesWhatIsNotOneObjectOfStrings) {
  // In turn: an array, a number as a value, a second object after the first, and a key that
  // differs in case.
  for (const char* text : {"[]", "{\"ca\":null,\"rules\":1}", "{} {}", "{\"CA\":\"x\"}"}) {
    EXPECT_FALSE(ParseManifest(text)) << text;
  }
  // An empty string is still a string, so "relay" does not cause a refusal here.
  EXPECT_EQ(ParseManifest(R"({"ca":"system","relay":""})")->ca, "system");
}

}  // namespace
}  // namespace tovik::setup
