#include "cmd/tovik-core/dns_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "internal/base/log.h"

namespace tovik::core {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

TEST(LoopbackDNS, AcceptsOnlyLoopbackIPv4WithAPort) {
  for (const char* good : {"127.0.0.1:19553", "127.0.0.2:5353", "127.255.255.254:65535"}) {
    EXPECT_EQ(loopbackDNS(good).value_or("<refused>"), good);
  }
  for (const char* bad : {"localhost:19553", "0.0.0.0:19553", "[::1]:53", "127.0.0.1:0",
                          "127.0.0.1:65536", "127.0.0.1", "127.0.0.1:", "127.0.0.1:+53",
                          "127.000.0.1:53", "10.0.0.1:53", "::ffff:127.0.0.1:53", ":53"}) {
    auto refused = loopbackDNS(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "-dns-listen must be loopback IPv4:port");
  }
}

dnsstub::Bytes a_query(std::uint16_t id, const std::string& label) {
  dnsstub::Bytes q = {static_cast<std::uint8_t>(id >> 8),
                      static_cast<std::uint8_t>(id),
                      1,
                      0,
                      0,
                      1,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0};
  q.push_back(static_cast<std::uint8_t>(label.size()));
  q.insert(q.end(), label.begin(), label.end());
  q.insert(q.end(), {5, 't', 'e', 's', 't', 's', 0, 0, 1, 0, 1});
  return q;
}

// The stub on a loopback socket of its own, served on a thread, with a client socket beside it.
class ServeDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = rules::Manager::NewManager(
        R"({"schema_version":1,"version":1,"rules":[)"
        R"({"id":"p","type":"DOMAIN-SUFFIX","value":"tests","action":"PROXY"}],"final":"DIRECT"})");
    ASSERT_TRUE(manager);
    std::shared_ptr<rules::Manager> shared = std::move(*manager);
    handler_ =
        *dnsstub::NewHandlerWithMap(shared, "127.0.0.1:9", *virtualip::New(shared->Current()));
    conn_.open(udp::v4());
    conn_.bind({asio::ip::make_address("127.0.0.1"), 0});
    client_.open(udp::v4());
    client_.connect(conn_.local_endpoint());
    std::tie(ctx_, cancel_) = base::with_cancel(base::Context::background());
    done_ = asio::co_spawn(io_, serveDNS(ctx_, conn_, *handler_), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  std::optional<dnsstub::Bytes> exchange(const dnsstub::Bytes& query) {
    client_.send(asio::buffer(query));
    client_.non_blocking(true);
    dnsstub::Bytes reply(4096);
    for (int i = 0; i < 100; ++i) {
      std::error_code ec;
      std::size_t n = client_.receive(asio::buffer(reply), 0, ec);
      if (!ec) {
        reply.resize(n);
        return reply;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  asio::io_context io_;
  udp::socket conn_{io_};
  asio::io_context client_io_;
  udp::socket client_{client_io_};
  std::shared_ptr<dnsstub::Handler> handler_;
  base::Context ctx_;
  base::CancelFn cancel_;
  std::future<base::Status> done_;
  std::thread thread_;
};

TEST_F(ServeDNSTest, AnswersAndLogsRejectedQueries) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int old_log = base::set_log_fd(pipe_fds[1]);

  auto reply = exchange(a_query(0x0102, "www"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[0], 0x01);
  EXPECT_EQ((*reply)[1], 0x02);
  const dnsstub::Bytes address(reply->end() - 4, reply->end());
  EXPECT_EQ(address, (dnsstub::Bytes{10, 254, 79, 2}));

  EXPECT_FALSE(exchange(dnsstub::Bytes(11, 0)));
  // Still serving after the rejection.
  EXPECT_TRUE(exchange(a_query(7, "other")));
  base::set_log_fd(old_log);
  ::close(pipe_fds[1]);
  char logged[512] = {};
  ASSERT_GT(::read(pipe_fds[0], logged, sizeof logged - 1), 0);
  ::close(pipe_fds[0]);
  const std::string line(logged);
  EXPECT_EQ(line.substr(19), " DNS rejected query: dnsstub: invalid query length\n") << line;
}

TEST_F(ServeDNSTest, EndsWithinASecondOfTheContext) {
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  cancel_();
  ASSERT_EQ(done_.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  EXPECT_TRUE(done_.get());
}

TEST_F(ServeDNSTest, ClosedSocketEndsTheLoopWithAnError) {
  asio::post(io_, [this] { conn_.close(); });
  ASSERT_EQ(done_.wait_for(2s), std::future_status::ready);
  auto status = done_.get();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("dns read: ")) << status.error().text();
}

}  // namespace
}  // namespace tovik::core
