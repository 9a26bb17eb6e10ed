#include "cmd/tovik-core/session/session_state.h"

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
using testrelay::RunTask;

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
    previous_log_ = base::SetLogFd(log_fd_);
  }
  void TearDown() override {
    stop_.second();
    Pump([&] { return done_.has_value() || !started_; }, 5s);
    base::SetLogFd(previous_log_);
    ::close(log_fd_);
    ::unlink(log_path_.c_str());
  }

  void StartRelay(Behaviour b = {}) {
    auto relay = Relay::Start(testrelay::RelayOptions(b));
    ASSERT_TRUE(relay);
    relay_ = std::move(*relay);
  }

  // Starts the supervisor on the test's loop; its result lands in done_.
  void Start(agent::Config config, std::shared_ptr<agent::Link> link = nullptr,
             RouteResolver resolver = nullptr) {
    state_->SetOnChange([this](std::string_view event, std::string_view detail) {
      changes_.push_back({std::string(event), std::string(detail), Clock::now()});
    });
    started_ = true;
    asio::co_spawn(
        io_, state_->Run(stop_.first, std::move(config), std::move(link), std::move(resolver)),
        [this](std::exception_ptr, base::Status st) { done_ = st; });
  }

  bool Pump(const std::function<bool()>& until, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!until() && Clock::now() < deadline) {
      io_.restart();
      io_.run_for(5ms);
    }
    return until();
  }
  void PumpFor(std::chrono::milliseconds d) {
    Pump([] { return false; }, d);
  }

  int Count(std::string_view event) const {
    return static_cast<int>(
        std::count_if(changes_.begin(), changes_.end(), [&](auto& c) { return c.event == event; }));
  }
  std::string Log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::shared_ptr<agent::Link> Connect(std::string_view route = "") {
    auto config = testrelay::ClientConfig(*relay_);
    if (!route.empty()) {
      config.node_id.clear();
      config.route_id = std::string(route);
    }
    auto link = RunTask(io_, agent::Connect(base::Context::Background(), config));
    EXPECT_TRUE(link) << link.error().Text();
    return link ? *link : nullptr;
  }

  asio::io_context io_;
  std::unique_ptr<Relay> relay_;
  std::shared_ptr<SessionState> state_ = std::make_shared<SessionState>("", false);
  std::pair<base::Context, base::CancelFn> stop_ = base::WithCancel(base::Context::Background());
  std::vector<Change> changes_;
  std::optional<base::Status> done_;
  bool started_ = false;
  int log_fd_ = -1, previous_log_ = -1;
  std::string log_path_;
};

TEST_F(SessionTest, ConnectsAndReconnectsAtOnceWhenTheLinkEnds) {
  Behaviour drop;
  drop.drop_after_pongs = 0;
  StartRelay(drop);
  Start(testrelay::ClientConfig(*relay_));
  ASSERT_TRUE(Pump([&] { return Count("offline") == 1; }, 5s));
  relay_->SetBehaviour({});
  ASSERT_TRUE(Pump([&] { return Count("connected") == 2; }, 5s));
  ASSERT_EQ(changes_.size(), 3u);
  EXPECT_EQ(changes_[1].detail, "Application error 0x0 (remote): relay dropped the link");
  EXPECT_LT(changes_[2].at - changes_[1].at, 400ms) << "no wait after a link ended";
  auto link = state_->Current();
  ASSERT_TRUE(link);
  EXPECT_EQ(changes_[2].detail, link->SessionId());
  std::string text = Log();
  EXPECT_NE(text.find("CONNECTED session=" + changes_[0].detail), std::string::npos) << text;
  EXPECT_NE(text.find("RECONNECTING error=Application error 0x0 (remote): relay dropped the link"),
            std::string::npos)
      << text;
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
    StartRelay(refuse);
    changes_.clear();
    done_.reset();
    stop_ = base::WithCancel(base::Context::Background());
    Start(testrelay::ClientConfig(*relay_));
    ASSERT_TRUE(Pump([&] { return done_.has_value(); }, 5s));
    ASSERT_FALSE(*done_);
    EXPECT_EQ(done_->error().Text(), "permanent Relay connection failure: relay: " + c.code);
    const auto* remote = done_->error().As<agent::RemoteError>();
    ASSERT_NE(remote, nullptr) << "the refusal stays in the chain";
    EXPECT_EQ(remote->code, c.code);
    ASSERT_EQ(changes_.size(), 1u);
    EXPECT_EQ(changes_[0].event, "offline");
    EXPECT_EQ(changes_[0].detail, "relay: " + c.code);
    EXPECT_EQ(relay_->Frames("recv", protocol::Type::kHello).size(), 1u);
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
    StartRelay(refuse);
    changes_.clear();
    done_.reset();
    stop_ = base::WithCancel(base::Context::Background());
    auto config = testrelay::ClientConfig(*relay_);
    RouteResolver resolver;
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
    Start(config, nullptr, resolver);
    ASSERT_TRUE(Pump([&] { return Count("offline") == 3; }, 3s));
    for (std::size_t i = 1; i < changes_.size(); ++i) {
      auto gap = changes_[i].at - changes_[i - 1].at;
      EXPECT_GE(gap, 490ms);
      EXPECT_LT(gap, 900ms);
    }
    EXPECT_EQ(changes_.back().detail, c.code.empty() ? "no such route" : "relay: " + c.code);
    EXPECT_FALSE(done_.has_value());
    PumpFor(100ms);  // now inside the 500 ms wait
    auto cancelled = Clock::now();
    stop_.second();
    ASSERT_TRUE(Pump([&] { return done_.has_value(); }, 1s));
    EXPECT_TRUE(*done_) << "the context ending during the wait is success";
    EXPECT_LT(Clock::now() - cancelled, 200ms);
  }
}

TEST_F(SessionTest, SilentRelayIsOfflineAtTheStreamDeadlineNotTheAttemptLimit) {
  Behaviour silent;
  silent.silent = true;
  StartRelay(silent);
  auto started = Clock::now();
  Start(testrelay::ClientConfig(*relay_));
  ASSERT_TRUE(Pump([&] { return Count("offline") == 1; }, 8s));
  auto took = changes_[0].at - started;
  EXPECT_GE(took, 4900ms) << "the 3 s limit covers only the dial and the control stream";
  EXPECT_LT(took, 7s);
  EXPECT_TRUE(changes_[0].detail.find("deadline") != std::string::npos) << changes_[0].detail;
  EXPECT_FALSE(done_.has_value()) << "retried";
}

TEST_F(SessionTest, PauseClosesTheLinkQuietlyAndResumeReconnects) {
  StartRelay();
  Start(testrelay::ClientConfig(*relay_));
  ASSERT_TRUE(Pump([&] { return state_->Current() != nullptr; }, 5s));
  auto first = state_->Current();
  auto before = state_->Generation();
  state_->Pause();
  EXPECT_EQ(state_->Current(), nullptr);
  EXPECT_TRUE(first->Ended());
  PumpFor(700ms);
  EXPECT_EQ(Count("offline"), 0);
  EXPECT_EQ(Log().find("RECONNECTING"), std::string::npos);
  EXPECT_EQ(relay_->Frames("recv", protocol::Type::kHello).size(), 1u) << "no attempt while paused";
  EXPECT_EQ(state_->Generation(), before + 1);

  state_->Resume();
  ASSERT_TRUE(Pump([&] { return Count("connected") == 2; }, 5s));
  EXPECT_NE(state_->Current(), first);
}

TEST_F(SessionTest, PauseDuringAnAttemptDiscardsItsLink) {
  Behaviour slow;
  slow.auth_delay = 300ms;
  StartRelay(slow);
  Start(testrelay::ClientConfig(*relay_));
  ASSERT_TRUE(Pump([&] { return !relay_->Frames("recv", protocol::Type::kAuth).empty(); }, 5s));
  state_->Pause();
  auto ended = [&] { return relay_->WaitFor([](auto& e) { return e.kind == "end"; }, 0ms); };
  ASSERT_TRUE(Pump([&] { return ended().has_value(); }, 5s));  // the loop must run meanwhile
  PumpFor(100ms);
  auto end = ended();
  EXPECT_EQ(relay_->Frames("send", protocol::Type::kBindResult).size(), 1u);
  EXPECT_EQ(end->text, "Application error 0x0 (remote): agent closed")
      << "the late link was closed";
  EXPECT_TRUE(changes_.empty()) << "neither connected nor offline";
  EXPECT_EQ(state_->Current(), nullptr);
}

TEST_F(SessionTest, SelectingAnotherRouteRebindsTheNextLink) {
  StartRelay();
  state_ = std::make_shared<SessionState>(std::string(kRouteA), false);
  auto config = testrelay::ClientConfig(*relay_);
  config.node_id.clear();
  config.route_id = std::string(kRouteA);
  auto state = state_;
  RouteResolver resolver =
      [state](const base::Context&,
              const agent::Config& base) -> asio::awaitable<base::Result<agent::Config>> {
    agent::Config routed = base;
    routed.route_id = state->SelectedRouteID();
    co_return routed;
  };
  Start(config, nullptr, resolver);
  ASSERT_TRUE(Pump([&] { return state_->Current() != nullptr; }, 5s));
  auto first = state_->Current();
  state_->SelectRoute(std::string(kRouteA));
  EXPECT_EQ(state_->Current(), first) << "the same route keeps the link";
  auto before = state_->Generation();
  state_->SelectRoute(std::string(kRouteB));
  EXPECT_EQ(state_->Generation(), before + 1);
  EXPECT_TRUE(first->Ended());
  ASSERT_TRUE(Pump(
      [&] {
        auto l = state_->Current();
        return l && l->RouteId() == kRouteB;
      },
      5s));
  auto binds = relay_->Frames("recv", protocol::Type::kBind);
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[1].payload, fmt::format(R"({{"route_id":"{}"}})", kRouteB));
}

TEST_F(SessionTest, InstallingRefusesStaleOrForeignLinks) {
  StartRelay();
  SessionState routed(std::string(kRouteA), false);
  auto foreign = Connect(kRouteB);
  EXPECT_FALSE(routed.Set(foreign));
  EXPECT_TRUE(foreign->Ended()) << "a refused link is closed";
  auto other = Connect(kRouteB);
  EXPECT_FALSE(routed.SetAt(other, routed.Generation()));
  EXPECT_TRUE(other->Ended());

  auto stale = Connect(kRouteA);
  auto gen = routed.Generation();
  routed.Pause();
  routed.Resume();
  EXPECT_FALSE(routed.SetAt(stale, gen)) << "a pause in between makes it stale";
  EXPECT_TRUE(stale->Ended());

  auto good = Connect(kRouteA);
  EXPECT_TRUE(routed.SetAt(good, routed.Generation()));
  EXPECT_EQ(routed.Current(), good);
  routed.Pause();
  routed.Pause();
  EXPECT_EQ(routed.Current(), nullptr);
  EXPECT_TRUE(good->Ended());
  auto late = Connect(kRouteA);
  EXPECT_FALSE(routed.Set(late)) << "nothing is installed while paused";
  auto gen_paused = routed.Generation();
  routed.Resume();
  routed.Resume();
  EXPECT_FALSE(routed.IsPaused());
  EXPECT_EQ(routed.Generation(), gen_paused);
  EXPECT_EQ(routed.Generation(), gen + 3);

  SessionState fixed("", false);
  auto any = Connect();
  EXPECT_TRUE(fixed.Set(any)) << "no selected route: any link";
  EXPECT_EQ(fixed.Current(), any);
  (void)any->Close();
  EXPECT_EQ(fixed.Current(), nullptr) << "an ended link is not handed out";
  EXPECT_TRUE(fixed.Set(nullptr));
}

TEST_F(SessionTest, ContextEndingWhilePausedEndsRunAtOnce) {
  StartRelay();
  state_ = std::make_shared<SessionState>("", true);
  Start(testrelay::ClientConfig(*relay_));
  PumpFor(100ms);
  EXPECT_FALSE(done_.has_value());
  stop_.second();
  ASSERT_TRUE(Pump([&] { return done_.has_value(); }, 500ms));
  EXPECT_TRUE(*done_);
  EXPECT_TRUE(relay_->Frames("recv", protocol::Type::kHello).empty());
}

TEST(RetryableConnectFailure, OnlyThreeRefusalsArePermanent) {
  for (std::string_view code : {"AUTH_INVALID", "PROTOCOL_MISMATCH", "BAD_REQUEST"}) {
    EXPECT_FALSE(RetryableConnectFailure(agent::MakeRemoteError(code))) << code;
    EXPECT_FALSE(RetryableConnectFailure(agent::MakeRemoteError(code).Wrap("connect"))) << code;
  }
  for (std::string_view code : {"DEVICE_LIMIT", "QUOTA_EXHAUSTED", "INTERNAL", "EXIT_OFFLINE"}) {
    EXPECT_TRUE(RetryableConnectFailure(agent::MakeRemoteError(code))) << code;
  }
  EXPECT_TRUE(RetryableConnectFailure(base::Error("relay: AUTH_INVALID")))
      << "the text alone is no refusal";
}

}  // namespace
}  // namespace tovik::core
