#include "cmd/tovik-core/session_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/base/log.h"
#include "test/relay/harness.h"

namespace tovik::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testrelay::Behaviour;
using testrelay::Relay;
using testrelay::run;

constexpr std::string_view kRouteA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kRouteB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

struct Change {
  std::string event, detail;
  Clock::time_point at;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/session-log-XXXXXX";
    log_fd_ = mkstemp(path);
    log_path_ = path;
    previous_log_ = base::set_log_fd(log_fd_);
  }
  void TearDown() override {
    stop_.second();
    pump([&] { return done_.has_value() || !started_; }, 5s);
    base::set_log_fd(previous_log_);
    ::close(log_fd_);
    ::unlink(log_path_.c_str());
  }

  void start_relay(Behaviour b = {}) {
    auto relay = Relay::Start(testrelay::relay_options(b));
    ASSERT_TRUE(relay);
    relay_ = std::move(*relay);
  }

  // Starts the supervisor on the test's loop; its result lands in done_.
  void start(agent::Config config, std::shared_ptr<agent::Link> link = nullptr,
             routeResolver resolver = nullptr) {
    state_->setOnChange([this](std::string_view event, std::string_view detail) {
      changes_.push_back({std::string(event), std::string(detail), Clock::now()});
    });
    started_ = true;
    asio::co_spawn(
        io_, state_->run(stop_.first, std::move(config), std::move(link), std::move(resolver)),
        [this](std::exception_ptr, base::Status st) { done_ = st; });
  }

  bool pump(const std::function<bool()>& until, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!until() && Clock::now() < deadline) {
      io_.restart();
      io_.run_for(5ms);
    }
    return until();
  }
  void pump_for(std::chrono::milliseconds d) {
    pump([] { return false; }, d);
  }

  int count(std::string_view event) const {
    return static_cast<int>(
        std::count_if(changes_.begin(), changes_.end(), [&](auto& c) { return c.event == event; }));
  }
  std::string log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::shared_ptr<agent::Link> connect(std::string_view route = "") {
    auto config = testrelay::client_config(*relay_);
    if (!route.empty()) {
      config.node_id.clear();
      config.route_id = std::string(route);
    }
    auto link = run(io_, agent::Connect(base::Context::background(), config));
    EXPECT_TRUE(link) << link.error().text();
    return link ? *link : nullptr;
  }

  asio::io_context io_;
  std::unique_ptr<Relay> relay_;
  std::shared_ptr<sessionState> state_ = std::make_shared<sessionState>("", false);
  std::pair<base::Context, base::CancelFn> stop_ = base::with_cancel(base::Context::background());
  std::vector<Change> changes_;
  std::optional<base::Status> done_;
  bool started_ = false;
  int log_fd_ = -1, previous_log_ = -1;
  std::string log_path_;
};

TEST_F(SessionTest, ConnectsAndReconnectsAtOnceWhenTheLinkEnds) {
  Behaviour drop;
  drop.drop_after_pongs = 0;
  start_relay(drop);
  start(testrelay::client_config(*relay_));
  ASSERT_TRUE(pump([&] { return count("offline") == 1; }, 5s));
  relay_->set_behaviour({});
  ASSERT_TRUE(pump([&] { return count("connected") == 2; }, 5s));
  ASSERT_EQ(changes_.size(), 3u);
  EXPECT_EQ(changes_[1].detail, "context canceled");
  EXPECT_LT(changes_[2].at - changes_[1].at, 400ms) << "no wait after a link ended";
  auto link = state_->current();
  ASSERT_TRUE(link);
  EXPECT_EQ(changes_[2].detail, link->session_id());
  std::string text = log();
  EXPECT_NE(text.find("CONNECTED session=" + changes_[0].detail), std::string::npos) << text;
  EXPECT_NE(text.find("RECONNECTING error=context canceled"), std::string::npos) << text;
}

TEST_F(SessionTest, RefusalsThatArePermanentOnlyWithoutARoute) {
  struct Case {
    std::string code;
    bool at_bind;
  };
  for (const Case& c :
       {Case{"AUTH_INVALID", false}, Case{"PROTOCOL_MISMATCH", false}, Case{"BAD_REQUEST", true}}) {
    SCOPED_TRACE(c.code);
    Behaviour refuse;
    (c.at_bind ? refuse.bind_refusal : refuse.auth_refusal) = c.code;
    start_relay(refuse);
    changes_.clear();
    done_.reset();
    stop_ = base::with_cancel(base::Context::background());
    start(testrelay::client_config(*relay_));
    ASSERT_TRUE(pump([&] { return done_.has_value(); }, 5s));
    ASSERT_FALSE(*done_);
    EXPECT_EQ(done_->error().text(), "permanent Relay connection failure: relay: " + c.code);
    const auto* remote = done_->error().as<agent::RemoteError>();
    ASSERT_NE(remote, nullptr) << "the refusal stays in the chain";
    EXPECT_EQ(remote->code, c.code);
    ASSERT_EQ(changes_.size(), 1u);
    EXPECT_EQ(changes_[0].event, "offline");
    EXPECT_EQ(changes_[0].detail, "relay: " + c.code);
    EXPECT_EQ(relay_->frames("recv", protocol::Type::Hello).size(), 1u);
  }
}

TEST_F(SessionTest, OtherFailuresRetryEveryHalfSecond) {
  struct Case {
    std::string code;  // empty: the resolver fails
    bool route_mode;
  };
  for (const Case& c : {Case{"DEVICE_LIMIT", false}, Case{"QUOTA_EXHAUSTED", false},
                        Case{"AUTH_INVALID", true}, Case{"", true}}) {
    SCOPED_TRACE(c.code);
    Behaviour refuse;
    refuse.auth_refusal = c.code;
    start_relay(refuse);
    changes_.clear();
    done_.reset();
    stop_ = base::with_cancel(base::Context::background());
    auto config = testrelay::client_config(*relay_);
    routeResolver resolver;
    if (c.route_mode) {
      config.node_id.clear();
      config.route_id = std::string(kRouteA);
      bool fails = c.code.empty();
      resolver = [fails](
                     const base::Context&,
                     const agent::Config& base) -> asio::awaitable<base::Result<agent::Config>> {
        if (fails) co_return std::unexpected(base::Error("no such route"));
        co_return base;
      };
    }
    start(config, nullptr, resolver);
    ASSERT_TRUE(pump([&] { return count("offline") == 3; }, 3s));
    for (std::size_t i = 1; i < changes_.size(); ++i) {
      auto gap = changes_[i].at - changes_[i - 1].at;
      EXPECT_GE(gap, 490ms);
      EXPECT_LT(gap, 900ms);
    }
    EXPECT_EQ(changes_.back().detail, c.code.empty() ? "no such route" : "relay: " + c.code);
    EXPECT_FALSE(done_.has_value());
    pump_for(100ms);  // now inside the 500 ms wait
    auto cancelled = Clock::now();
    stop_.second();
    ASSERT_TRUE(pump([&] { return done_.has_value(); }, 1s));
    EXPECT_TRUE(*done_) << "the context ending during the wait is success";
    EXPECT_LT(Clock::now() - cancelled, 200ms);
  }
}

TEST_F(SessionTest, SilentRelayIsOfflineAtTheStreamDeadlineNotTheAttemptLimit) {
  Behaviour silent;
  silent.silent = true;
  start_relay(silent);
  auto started = Clock::now();
  start(testrelay::client_config(*relay_));
  ASSERT_TRUE(pump([&] { return count("offline") == 1; }, 8s));
  auto took = changes_[0].at - started;
  EXPECT_GE(took, 4900ms) << "the 3 s limit covers only the dial and the control stream";
  EXPECT_LT(took, 7s);
  EXPECT_TRUE(changes_[0].detail.find("deadline") != std::string::npos) << changes_[0].detail;
  EXPECT_FALSE(done_.has_value()) << "retried";
}

TEST_F(SessionTest, PauseClosesTheLinkQuietlyAndResumeReconnects) {
  start_relay();
  start(testrelay::client_config(*relay_));
  ASSERT_TRUE(pump([&] { return state_->current() != nullptr; }, 5s));
  auto first = state_->current();
  auto before = state_->generation();
  state_->pause();
  EXPECT_EQ(state_->current(), nullptr);
  EXPECT_TRUE(first->ended());
  pump_for(700ms);
  EXPECT_EQ(count("offline"), 0);
  EXPECT_EQ(log().find("RECONNECTING"), std::string::npos);
  EXPECT_EQ(relay_->frames("recv", protocol::Type::Hello).size(), 1u) << "no attempt while paused";
  EXPECT_EQ(state_->generation(), before + 1);

  state_->resume();
  ASSERT_TRUE(pump([&] { return count("connected") == 2; }, 5s));
  EXPECT_NE(state_->current(), first);
}

TEST_F(SessionTest, PauseDuringAnAttemptDiscardsItsLink) {
  Behaviour slow;
  slow.auth_delay = 300ms;
  start_relay(slow);
  start(testrelay::client_config(*relay_));
  ASSERT_TRUE(pump([&] { return !relay_->frames("recv", protocol::Type::Auth).empty(); }, 5s));
  state_->pause();
  auto ended = [&] { return relay_->wait_for([](auto& e) { return e.kind == "end"; }, 0ms); };
  ASSERT_TRUE(pump([&] { return ended().has_value(); }, 5s));  // the loop must run meanwhile
  pump_for(100ms);
  auto end = ended();
  EXPECT_EQ(relay_->frames("send", protocol::Type::BindResult).size(), 1u);
  EXPECT_EQ(end->text, "Application error 0x0 (remote): agent closed")
      << "the late link was closed";
  EXPECT_TRUE(changes_.empty()) << "neither connected nor offline";
  EXPECT_EQ(state_->current(), nullptr);
}

TEST_F(SessionTest, SelectingAnotherRouteRebindsTheNextLink) {
  start_relay();
  state_ = std::make_shared<sessionState>(std::string(kRouteA), false);
  auto config = testrelay::client_config(*relay_);
  config.node_id.clear();
  config.route_id = std::string(kRouteA);
  auto state = state_;
  routeResolver resolver =
      [state](const base::Context&,
              const agent::Config& base) -> asio::awaitable<base::Result<agent::Config>> {
    agent::Config routed = base;
    routed.route_id = state->selectedRouteID();
    co_return routed;
  };
  start(config, nullptr, resolver);
  ASSERT_TRUE(pump([&] { return state_->current() != nullptr; }, 5s));
  auto first = state_->current();
  state_->selectRoute(std::string(kRouteA));
  EXPECT_EQ(state_->current(), first) << "the same route keeps the link";
  auto before = state_->generation();
  state_->selectRoute(std::string(kRouteB));
  EXPECT_EQ(state_->generation(), before + 1);
  EXPECT_TRUE(first->ended());
  ASSERT_TRUE(pump(
      [&] {
        auto l = state_->current();
        return l && l->route_id() == kRouteB;
      },
      5s));
  auto binds = relay_->frames("recv", protocol::Type::Bind);
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[1].payload, fmt::format(R"({{"route_id":"{}"}})", kRouteB));
}

TEST_F(SessionTest, InstallingRefusesStaleOrForeignLinks) {
  start_relay();
  sessionState routed(std::string(kRouteA), false);
  auto foreign = connect(kRouteB);
  EXPECT_FALSE(routed.set(foreign));
  EXPECT_TRUE(foreign->ended()) << "a refused link is closed";
  auto other = connect(kRouteB);
  EXPECT_FALSE(routed.setAt(other, routed.generation()));
  EXPECT_TRUE(other->ended());

  auto stale = connect(kRouteA);
  auto gen = routed.generation();
  routed.pause();
  routed.resume();
  EXPECT_FALSE(routed.setAt(stale, gen)) << "a pause in between makes it stale";
  EXPECT_TRUE(stale->ended());

  auto good = connect(kRouteA);
  EXPECT_TRUE(routed.setAt(good, routed.generation()));
  EXPECT_EQ(routed.current(), good);
  routed.pause();
  routed.pause();
  EXPECT_EQ(routed.current(), nullptr);
  EXPECT_TRUE(good->ended());
  auto late = connect(kRouteA);
  EXPECT_FALSE(routed.set(late)) << "nothing is installed while paused";
  auto gen_paused = routed.generation();
  routed.resume();
  routed.resume();
  EXPECT_FALSE(routed.isPaused());
  EXPECT_EQ(routed.generation(), gen_paused);
  EXPECT_EQ(routed.generation(), gen + 3);

  sessionState fixed("", false);
  auto any = connect();
  EXPECT_TRUE(fixed.set(any)) << "no selected route: any link";
  EXPECT_EQ(fixed.current(), any);
  (void)any->Close();
  EXPECT_EQ(fixed.current(), nullptr) << "an ended link is not handed out";
  EXPECT_TRUE(fixed.set(nullptr));
}

TEST_F(SessionTest, ContextEndingWhilePausedEndsRunAtOnce) {
  start_relay();
  state_ = std::make_shared<sessionState>("", true);
  start(testrelay::client_config(*relay_));
  pump_for(100ms);
  EXPECT_FALSE(done_.has_value());
  stop_.second();
  ASSERT_TRUE(pump([&] { return done_.has_value(); }, 500ms));
  EXPECT_TRUE(*done_);
  EXPECT_TRUE(relay_->frames("recv", protocol::Type::Hello).empty());
}

TEST(RetryableConnectFailure, OnlyThreeRefusalsArePermanent) {
  for (std::string_view code : {"AUTH_INVALID", "PROTOCOL_MISMATCH", "BAD_REQUEST"}) {
    EXPECT_FALSE(retryableConnectFailure(agent::MakeRemoteError(code))) << code;
    EXPECT_FALSE(retryableConnectFailure(agent::MakeRemoteError(code).wrap("connect"))) << code;
  }
  for (std::string_view code : {"DEVICE_LIMIT", "QUOTA_EXHAUSTED", "INTERNAL", "EXIT_OFFLINE"}) {
    EXPECT_TRUE(retryableConnectFailure(agent::MakeRemoteError(code))) << code;
  }
  EXPECT_TRUE(retryableConnectFailure(base::Error("relay: AUTH_INVALID")))
      << "the text alone is no refusal";
}

}  // namespace
}  // namespace tovik::core
