#include "internal/base/pem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovik::base {
namespace {

const std::string kBegin = "-----BEGIN CERTIFICATE-----";
const std::string kEnd = "-----END CERTIFICATE-----";

std::string Block(const std::string& body) { return kBegin + "\n" + body + "\n" + kEnd; }

TEST(PemCertificateBlocksTest, EachBlockOnItsOwn) {
  const struct {
    std::string pem;
    std::vector<std::string> blocks;
  } cases[] = {
      {"", {}},
      {"no certificate here\n", {}},
      {Block("AAAA") + "\n", {Block("AAAA")}},
      {"comment\n" + Block("AAAA") + "\n\n" + Block("BBBB") + "\ntrailer",
       {Block("AAAA"), Block("BBBB")}},
      {Block("AAAA") + "\r\n" + Block("BBBB") + "\r\n", {Block("AAAA"), Block("BBBB")}},
      // A block that never ends does not take the next block with it.
      {kBegin + "\nbroken\n" + Block("AAAA"), {Block("AAAA")}},
      {Block("AAAA") + "\n" + kBegin + "\nunfinished", {Block("AAAA")}},
      {kEnd + "\n" + Block("AAAA"), {Block("AAAA")}},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", {}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string_view> found = PemCertificateBlocks(c.pem);
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), c.blocks) << c.pem;
  }
}

}  // namespace
}  // namespace tovik::base
