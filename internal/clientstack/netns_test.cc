// The stack against the kernel's own TCP and UDP through a TUN device in a namespace of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/clientstack/test_peer.h"

namespace tovik::clientstack {
namespace {

using namespace testing;

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns::unavailable_reason()) GTEST_SKIP() << *why;
    auto created = netns::Namespace::Create();
    ASSERT_TRUE(created) << created.error().text();
    ns_ = std::move(*created);
  }
  std::unique_ptr<netns::Namespace> ns_;
};

TEST_F(NetnsTest, DownloadAndUploadMatchHashes) {
  Harness h(*ns_);
  asio::co_spawn(h.io(), accept_http(h.server()), asio::detached);
  constexpr std::uint64_t kSize = 4 << 20;
  std::string down, up;
  h.run([&] {
    down = http_download(*ns_, kVirtualPeer, kSize);
    up = http_upload(*ns_, kPublicPeer, kSize);
  });
  std::string want = pattern_hash(kSize);
  EXPECT_EQ(down, want);
  EXPECT_EQ(up, want);
}

}  // namespace
}  // namespace tovik::clientstack
