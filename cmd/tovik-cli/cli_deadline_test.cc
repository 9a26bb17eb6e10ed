// A service that takes the request and never answers, though it keeps sending white space: the
// exchange ends at its one 35 s limit.
#include <gtest/gtest.h>

#include <chrono>

#include "cmd/tovik-cli/testing/run_cli.h"
#include "test/controlfake/fake_control_server.h"

namespace tovik::cli {
namespace {

using controlfake::FakeControlServer;

TEST(CliDeadlineTest, StalledServiceEndsTheExchangeAtItsLimit) {
  FakeControlServer server("", FakeControlServer::Mode::kStall);
  const auto start = std::chrono::steady_clock::now();
  const testing::Outcome o =
      testing::RunCli({"status"}, {"TOVIK_PROXY_CONTROL_SOCKET=" + server.SocketPath()});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.err, "read unix " + server.SocketPath() + ": i/o timeout\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 1);
  EXPECT_GE(waited, std::chrono::seconds(35));
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace tovik::cli
