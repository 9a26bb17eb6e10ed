#include "cmd/tovik-core/dnsserver/dns_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "cmd/tovik-core/dnsserver/testing_udp.h"
#include "cmd/tovik-core/testing/testing_log.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/dnsstub/message.h"
#include "internal/dnsstub/testing_dnsmasq.h"

namespace tovik::core {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

TEST(LoopbackDNS, AcceptsOnlyLoopbackIPv4WithAPort) {
  for (const char* good : {"127.0.0.1:19553", "127.0.0.2:5353", "127.255.255.254:65535"}) {
    EXPECT_EQ(LoopbackDNS(good).value_or("<refused>"), good);
  }
  for (const char* bad : {"localhost:19553", "0.0.0.0:19553", "[::1]:53", "127.0.0.1:0",
                          "127.0.0.1:65536", "127.0.0.1", "127.0.0.1:", "127.0.0.1:+53",
                          "127.000.0.1:53", "10.0.0.1:53", "::ffff:127.0.0.1:53", ":53"}) {
    auto refused = LoopbackDNS(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Text(), "-dns-listen must be loopback IPv4:port");
  }
}

dnsstub::Bytes AQuery(std::uint16_t id, const std::string& label) {
  dnsstub::Bytes q(12, 0);
  q[0] = static_cast<std::uint8_t>(id >> 8);
  q[1] = static_cast<std::uint8_t>(id);
  q[2] = 1;  // RD
  q[5] = 1;  // one question
  q.push_back(static_cast<std::uint8_t>(label.size()));
  q.insert(q.end(), label.begin(), label.end());
  q.insert(q.end(), {5, 't', 'e', 's', 't', 's', 0, 0, 1, 0, 1});
  return q;
}

std::shared_ptr<rules::Manager> ManagerOf(const std::string& rule_objects) {
  auto manager = rules::Manager::NewManager(fmt::format(
      R"({{"schema_version":1,"version":1,"rules":[{}],"final":"DIRECT"}})", rule_objects));
  EXPECT_TRUE(manager) << manager.error().Text();
  return manager ? std::shared_ptr<rules::Manager>(std::move(*manager)) : nullptr;
}

// serveDNS on a loopback socket of its own, on a thread of its own, until stopped.
class RunningStub {
 public:
  explicit RunningStub(std::shared_ptr<dnsstub::Handler> handler) : handler_(std::move(handler)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    done_ = asio::co_spawn(io_, ServeDNS(ctx_, conn_, *handler_), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningStub() {
    cancel_();
    thread_.join();
  }

  udp::endpoint Endpoint() const { return LocalEndpoint(conn_); }
  void Cancel() { cancel_(); }
  void CloseSocket() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      conn_.close(ignored);
    });
  }
  std::future<base::Status>& Done() { return done_; }

 private:
  std::shared_ptr<dnsstub::Handler> handler_;
  asio::io_context io_;
  udp::socket conn_ = LoopbackUDP(io_);
  base::Context ctx_;
  base::CancelFn cancel_;
  std::future<base::Status> done_;
  std::thread thread_;
};

class ServeDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager =
        ManagerOf(R"({"id":"p","type":"DOMAIN-SUFFIX","value":"tests","action":"PROXY"})");
    auto handler =
        *dnsstub::NewHandlerWithMap(manager, "127.0.0.1:9", *virtualip::New(manager->Current()));
    stub_.emplace(handler);
    client_ = LoopbackUDP(client_io_, stub_->Endpoint());
  }
  std::optional<dnsstub::Bytes> Exchange(const dnsstub::Bytes& query) {
    std::error_code ec;
    client_.send(asio::buffer(query), 0, ec);
    dnsstub::Bytes reply(4096);
    for (int i = 0; i < 100; ++i) {
      std::size_t n = client_.receive(asio::buffer(reply), 0, ec);
      if (!ec) {
        reply.resize(n);
        return reply;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  asio::io_context client_io_;
  udp::socket client_{client_io_};
  std::optional<RunningStub> stub_;
};

TEST_F(ServeDNSTest, AnswersAndLogsRejectedQueries) {
  LogCapture log;
  auto reply = Exchange(AQuery(0x0102, "www"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[0], 0x01);
  EXPECT_EQ((*reply)[1], 0x02);
  EXPECT_EQ(dnsstub::Bytes(reply->end() - 4, reply->end()), (dnsstub::Bytes{10, 254, 79, 2}));

  EXPECT_FALSE(Exchange(dnsstub::Bytes(11, 0)));
  // Still serving after the rejection.
  EXPECT_TRUE(Exchange(AQuery(7, "other")));
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"DNS rejected query: dnsstub: invalid query length"});
}

TEST_F(ServeDNSTest, DatagramLongerThanTheBufferIsCutAndAnswered) {
  dnsstub::Bytes query = AQuery(0x4b1d, "www");
  query.resize(5000, 0);  // bytes past the question, beyond the 4096 that are read
  auto reply = Exchange(query);
  ASSERT_TRUE(reply) << "no answer";
  EXPECT_EQ((*reply)[0], 0x4b);
  EXPECT_EQ((*reply)[1], 0x1d);
  EXPECT_EQ(dnsstub::Bytes(reply->end() - 4, reply->end()), (dnsstub::Bytes{10, 254, 79, 2}));
}

TEST_F(ServeDNSTest, CopiedQuestionsStayWithinOneDatagram) {
  // 253 questions: one name of 255 bytes, then pointers to it and to its 224-byte tail. Written
  // out in full they would take 65508 bytes, one more than a UDP datagram holds.
  dnsstub::Bytes query = {0, 5, 1, 0, 0, 253, 0, 0, 0, 0, 0, 0};
  for (std::uint8_t length : {30, 63, 63, 63, 30}) {
    query.push_back(length);
    query.insert(query.end(), length, 'a');
  }
  query.insert(query.end(), {0, 0, 1, 0, 1});
  for (int i = 0; i < 251; ++i) query.insert(query.end(), {0xC0, 12, 0, 1, 0, 1});
  query.insert(query.end(), {0xC0, 12 + 31, 0, 1, 0, 1});

  auto reply = Exchange(query);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[3] & 0xF, dnsstub::kRcodeFormErr);
  EXPECT_EQ(dnsstub::Bytes(reply->begin() + 12, reply->end()),
            dnsstub::Bytes(query.begin() + 12, query.end()));
  EXPECT_TRUE(Exchange(AQuery(6, "www")));
}

TEST_F(ServeDNSTest, EndsWithinASecondOfTheContext) {
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  stub_->Cancel();
  ASSERT_EQ(stub_->Done().wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  EXPECT_TRUE(stub_->Done().get());
}

TEST_F(ServeDNSTest, ClosedSocketEndsTheLoopWithAnError) {
  stub_->CloseSocket();
  ASSERT_EQ(stub_->Done().wait_for(2s), std::future_status::ready);
  auto status = stub_->Done().get();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Text().starts_with("dns read: ")) << status.error().Text();
}

TEST(ServeDNS, LetsOtherTasksRunWhileQueriesKeepComing) {
  auto manager = ManagerOf(R"({"id":"p","type":"DOMAIN-SUFFIX","value":"tests","action":"PROXY"})");
  auto handler =
      *dnsstub::NewHandlerWithMap(manager, "127.0.0.1:9", *virtualip::New(manager->Current()));
  int handled = 0;
  handler->allow_proxy = [&handled](std::string_view) { return ++handled > 0; };
  asio::io_context io;
  udp::socket conn = LoopbackUDP(io);
  udp::socket client = LoopbackUDP(io, LocalEndpoint(conn));
  std::error_code ec;
  for (int i = 0; i < 64; ++i) {
    client.send(asio::buffer(AQuery(static_cast<std::uint16_t>(i), "www")), 0, ec);
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto done = asio::co_spawn(io, ServeDNS(ctx, conn, *handler), asio::use_future);
  int handled_when_other_task_ran = -1;
  asio::post(io, [&] {
    handled_when_other_task_ran = handled;
    cancel();
  });
  io.run();
  EXPECT_TRUE(done.get());
  EXPECT_GT(handled_when_other_task_ran, 0);
  EXPECT_LT(handled_when_other_task_ran, 64);
}

// dig against the stub, with dnsmasq as the stub's upstream for DIRECT names.
class DigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dnsstub::testing::HaveProgram("dig") || !dnsstub::testing::HaveProgram("dnsmasq")) {
      GTEST_SKIP() << "needs dig and dnsmasq";
    }
    char tmpl[] = "/tmp/dig-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    upstream_ = dnsstub::testing::Dnsmasq::Start(dir_, "192.0.2.7 plain.example.org\n");
    ASSERT_TRUE(upstream_) << "dnsmasq did not start";
    ASSERT_TRUE(virtualip::InitLedger(dir_ + "/ledger"));
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  std::shared_ptr<dnsstub::Handler> Handler(const std::string& upstream) {
    auto manager =
        ManagerOf(R"({"id":"p","type":"DOMAIN-SUFFIX","value":"proxied.test","action":"PROXY"},)"
                  R"({"id":"b","type":"DOMAIN-SUFFIX","value":"blocked.test","action":"BLOCK"})");
    auto map = virtualip::OpenLedger(manager->Current(), dir_ + "/ledger");
    EXPECT_TRUE(map) << map.error().Text();
    auto h = dnsstub::NewHandlerWithMap(manager, upstream, *map);
    EXPECT_TRUE(h) << h.error().Text();
    return *h;
  }
  static std::string Dig(const udp::endpoint& stub, std::vector<std::string> question) {
    std::vector<std::string> argv = {"dig",      "@127.0.0.1", "-p", std::to_string(stub.port()),
                                     "+tries=1", "+time=8"};
    argv.insert(argv.end(), question.begin(), question.end());
    auto run = base::RunProcess({.argv = argv, .timeout = 15s});
    EXPECT_TRUE(run) << run.error().Text();
    return run ? run->out : "";
  }

  std::string dir_;
  std::optional<dnsstub::testing::Dnsmasq> upstream_;
};

TEST_F(DigTest, AnswersARealClient) {
  RunningStub stub(Handler(upstream_->Address()));
  const std::string a = Dig(stub.Endpoint(), {"WWW.proxied.test", "A"});
  EXPECT_NE(a.find("status: NOERROR"), std::string::npos) << a;
  EXPECT_NE(a.find(";; flags: qr aa rd ra; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0"),
            std::string::npos)
      << a;
  EXPECT_NE(a.find("WWW.proxied.test.\t30\tIN\tA\t10.254.79.2"), std::string::npos) << a;

  const std::string aaaa = Dig(stub.Endpoint(), {"www.proxied.test", "AAAA"});
  EXPECT_NE(aaaa.find("status: NOERROR"), std::string::npos) << aaaa;
  EXPECT_NE(aaaa.find("ANSWER: 0,"), std::string::npos) << aaaa;

  const std::string blocked = Dig(stub.Endpoint(), {"ads.blocked.test", "A"});
  EXPECT_NE(blocked.find("status: NXDOMAIN"), std::string::npos) << blocked;
  EXPECT_NE(blocked.find("flags: qr aa rd ra;"), std::string::npos) << blocked;

  const std::string chaos = Dig(stub.Endpoint(), {"-c", "CH", "www.proxied.test", "A"});
  EXPECT_NE(chaos.find("status: NOTIMP"), std::string::npos) << chaos;

  const std::string direct = Dig(stub.Endpoint(), {"plain.example.org", "A"});
  EXPECT_NE(direct.find("status: NOERROR"), std::string::npos) << direct;
  EXPECT_NE(direct.find("plain.example.org.\t30\tIN\tA\t192.0.2.7"), std::string::npos) << direct;
}

TEST_F(DigTest, SilentUpstreamGivesServFailAfterThreeSeconds) {
  asio::io_context io;
  udp::socket silent = LoopbackUDP(io);
  RunningStub stub(Handler(fmt::format("127.0.0.1:{}", LocalEndpoint(silent).port())));
  const auto start = std::chrono::steady_clock::now();
  const std::string out = Dig(stub.Endpoint(), {"plain.example.org", "A"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << out;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
}

TEST_F(DigTest, MalformedQueryIsLoggedAndNotAnswered) {
  RunningStub stub(Handler(upstream_->Address()));
  LogCapture log;
  asio::io_context io;
  udp::socket client = LoopbackUDP(io, stub.Endpoint());
  // A header that promises a question the datagram does not hold.
  const std::uint8_t cut[] = {0, 9, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w'};
  std::error_code ec;
  client.send(asio::buffer(cut), 0, ec);
  // The stub answers the next query, so the first one has been handled by then.
  const std::string after = Dig(stub.Endpoint(), {"www.proxied.test", "A"});
  EXPECT_NE(after.find("10.254.79.2"), std::string::npos) << after;
  std::uint8_t reply[512];
  client.receive(asio::buffer(reply), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("DNS rejected query: dnsstub: decode: ")) << lines[0];
}

}  // namespace
}  // namespace tovik::core
