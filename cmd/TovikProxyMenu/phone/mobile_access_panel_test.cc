/*
 * Drives the real panel from outside: clicks and account changes go in, and widget texts, tool
 * command lines, clipboard writes, questions and toasts are compared. The base fixture answers
 * tool runs from files in a temporary directory, so a test writes the answer first, then starts
 * the run and waits with Settle. The save tests add a loopback HTTPS server, and two plain tests
 * check the access rules and the decoder without a window. The panel's one-second timer is live
 * throughout, which is why tests that count runs list right after Context, before the first tick
 * can.
 */
#include "cmd/TovikProxyMenu/phone/mobile_access_panel.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>
#include <iostream>

#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/phone/profile_server_testing.h"
#include "cmd/TovikProxyMenu/productui/palette.h"
#include "cmd/TovikProxyMenu/widgettesting/widget_testing.h"

namespace tovik::menu {
namespace {

using testing::Leftovers;
using testing::Mode;
using testing::ProfileOfSize;
using testing::ProfileServer;
using testing::ReadAll;
using testing::Text;
using testing::TextColor;

// Formats UTC with whole seconds, so the time really left can be a little less than `left`.
std::string ExpiresIn(std::chrono::seconds left) {
  const auto at = std::chrono::system_clock::now() + left;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(at)));
}

// Doubled braces are fmt's escape for a literal brace. Values go in without JSON escaping, so they
// must not contain quotes or backslashes.
std::string Access(const std::string& id, const std::string& status, const std::string& expires,
                   const std::string& profile_url) {
  return fmt::format(R"({{"id":"{}","label":"","expires_at":"{}","status":"{}","node_url":"x",)"
                     R"("profile_url":"{}"}})",
                     id, expires, status, profile_url);
}

// `items` is ready-made JSON: an empty string gives an empty list, and two accesses are joined by
// the caller with a comma.
std::string State(const std::string& items, bool configured = true, bool available = true) {
  return fmt::format(R"({{"configured":{},"available":{},"items":[{}]}})", configured, available,
                     items);
}

const std::string kProfile = "https://profiles.example/p/1";
const std::string kId = "0123456789abcdef0123456789abcdef";

// A stub tool that logs every command line and prints the file named after the command, or fails
// with the phone sentence while a file of that name with ".fail" exists.
class MobileAccessPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected texts are written in Chinese and compared literally, so the language is fixed
    // first.
    testing::UseLanguage("zh");
    Make();
  }

  // Can be called again within a test for a fresh panel, for example with another download
  // configuration. The tool, its answers and its log stay, so Runs() goes on counting across
  // panels.
  void Make(ProfileConfiguration profile = {}) {
    MobileAccessPanel::Options options;
    options.profile_configuration = std::move(profile);
    // Runs go through a real ToolRunner, so their completions arrive through the event loop and
    // not inside the click.
    options.run = [this](std::vector<std::string> arguments, ToolRunner::Completion completion) {
      runner_.RunTool(std::move(arguments), std::nullopt, kToolTimeLimit, std::move(completion));
    };
    options.copy_to_clipboard = [this](const std::string& text) {
      // The text is recorded even when the write is then reported as failed.
      copied_.push_back(text);
      return clipboard_works_;
    };
    options.confirm = [this](const std::string& message, const std::string&,
                             const std::string& accept) {
      // Keeps the question and the accepting button; the long detail text is left out of the
      // comparison.
      questions_.push_back(message + " / " + accept);
      return confirm_;
    };
    options.choose_destination = [this](QWidget*, MobileAccessPanel::DestinationChosen chosen) {
      // Stored, not answered, so a test can change the panel's state while the sheet counts as
      // open.
      chosen_ = std::move(chosen);
    };
    panel_ = std::make_unique<MobileAccessPanel>(std::move(options));
    panel_->toast = [this](const std::string& text, bool success) {
      toasts_.emplace_back(text, success);
    };
    panel_->activate = [this] { ++activated_; };
    testing::PaintWindowBackground(*panel_);
    panel_->resize(760, 720);
    // Showing starts the panel's timer through showEvent, and the first tick is due about a second
    // later.
    panel_->show();
    QApplication::processEvents();
  }

  // The file is named after the command, which the script receives as $1. Writing again replaces
  // the earlier answer.
  void Answer(const std::string& command, const std::string& output) const {
    std::ofstream(directory_.path().toStdString() + "/" + command) << output;
  }
  // The existence of the ".fail" file is the switch; its content is not read.
  void Fail(const std::string& command, bool fail) const {
    const std::string path = directory_.path().toStdString() + "/" + command + ".fail";
    if (fail) {
      // The unnamed stream creates the empty file and closes it at once.
      std::ofstream{path};
    } else {
      ::unlink(path.c_str());
    }
  }

  void Context(bool active, bool known = true, const std::string& route = "东京 01") {
    DesktopSnapshot snapshot;
    snapshot.activated = active;
    // Leaving the subscription empty is what the panel takes as an unknown account, apart from
    // `activated`.
    if (known) snapshot.subscription.emplace();
    snapshot.route = route;
    panel_->UpdateContext(snapshot);
  }

  // Covers runs and downloads, as both set Busy(). It returns at once when nothing is in flight,
  // so the operation must have been started before. The wait runs the event loop, which also lets
  // the panel's ticks fire.
  bool Settle() {
    return QTest::qWaitFor([this] { return !panel_->Busy(); }, 30'000);
  }
  // Lists with `state` as the tool's answer.
  void List(const std::string& state) {
    // The answer must be in place before the run starts. Call this while the panel is idle, since
    // Refresh does nothing when busy.
    Answer("mobile-list", state);
    panel_->Refresh();
    ASSERT_TRUE(Settle());
  }

  std::vector<std::string> Runs() const { return tool_.Runs(); }

  const MobileAccessPanel::PageViews& V() const { return panel_->Views(); }

  // Declared before tool_ and runner_, whose initializers read its path.
  QTemporaryDir directory_;
  // A failing command prints its sentence to stderr and exits with 1; a successful one prints the
  // answer file.
  testing::ScriptedTool tool_{directory_.path().toStdString(),
                              "if [ -e \"$1.fail\" ]; then\n"
                              "  echo '手机链接已达到上限，请先吊销不用的链接' >&2; exit 1\n"
                              "fi\n"
                              "cat \"$1\"\n"};
  ToolRunner runner_{directory_.path().toStdString()};
  std::unique_ptr<MobileAccessPanel> panel_;
  std::vector<std::string> copied_;
  bool clipboard_works_ = true;
  std::vector<std::string> questions_;
  bool confirm_ = true;
  MobileAccessPanel::DestinationChosen chosen_;
  std::vector<std::pair<std::string, bool>> toasts_;
  int activated_ = 0;
};

// Walks through the account and server states and checks which main button shows, its title and
// whether it can be clicked. Usable and invalidated are separate here: the "pending word" access
// offers regeneration, yet still counts down and can be disabled.
TEST_F(MobileAccessPanelTest, PageStates) {
  const std::string usable = Access(kId, "ready", ExpiresIn(std::chrono::hours(5)), kProfile);
  const struct {
    const char* name;
    bool active;
    bool known;
    // Without a value nothing is listed and the panel has no state at all, which differs from an
    // empty list.
    std::optional<std::string> state;
    // An empty text means that the notice must be hidden.
    const char* notice;
    const char* create;  // empty when the copy button shows instead
    bool create_enabled;
    // Null skips the check where the label shows running time, whose text depends on the moment.
    const char* countdown;
    bool revoke_enabled;
  } cases[] = {
      {"no account", false, false, std::nullopt, "开通订阅后即可使用电脑加速和手机临时连接。",
       "查看我的订阅", true, "未开始计时", false},
      {"account not active", false, true, State(usable), "订阅暂不可用，处理后即可生成手机配置。",
       "查看我的订阅", true, nullptr, true},
      {"nothing listed yet", true, true, std::nullopt, "正在准备手机连接信息。", "生成并复制配置",
       false, "未开始计时", false},
      {"not configured", true, true, State("", false, false), "手机入口尚未配置，请联系管理员。",
       "生成并复制配置", false, "未开始计时", false},
      {"offline", true, true, State("", true, false), "手机入口暂时离线，请稍后刷新。",
       "生成并复制配置", false, "未开始计时", false},
      {"no access", true, true, State(""), "", "生成并复制配置", true, "未开始计时", false},
      {"usable", true, true, State(usable), "", "", true, nullptr, true},
      {"revoked", true, true,
       State(Access(kId, "revoked", ExpiresIn(std::chrono::hours(5)), kProfile)), "",
       "重新生成并复制配置", true, "已停用", false},
      {"expired", true, true,
       State(Access(kId, "ready", ExpiresIn(-std::chrono::hours(1)), kProfile)), "",
       "重新生成并复制配置", true, "已到期", false},
      {"pending word", true, true,
       State(Access(kId, "pending", ExpiresIn(std::chrono::hours(5)), kProfile)), "",
       "重新生成并复制配置", true, nullptr, true},
      {"no usable address", true, true,
       State(Access(kId, "ready", ExpiresIn(std::chrono::hours(5)), "http://profiles.example/p")),
       "", "重新生成并复制配置", true, nullptr, true},
      {"unreadable expiry", true, true, State(Access(kId, "ready", "soon", kProfile)), "",
       "重新生成并复制配置", true, "未开始计时", false},
  };
  // The language is set before Make because many texts are translated while the page is being
  // built, so an existing panel would keep the old ones.
  for (const char* language : {"zh", "en"}) {
    testing::UseLanguage(language);
    for (const auto& c : cases) {
      Make();
      Context(c.active, c.known);
      if (c.state) List(*c.state);
      // Handles what is pending without waiting, so the "nothing listed yet" case is checked
      // before the first tick would list.
      QApplication::processEvents();
      const std::string name = std::string(language) + "-phone-" + c.name;
      const bool english = std::string_view(language) == "en";
      EXPECT_EQ(Text(V().notice), L(c.notice)) << name;
      EXPECT_EQ(V().notice->isVisible(), std::string_view(c.notice) != "") << name;
      EXPECT_EQ(V().create->isVisible(), std::string_view(c.create) != "") << name;
      EXPECT_EQ(V().copy_profile->isVisible(), std::string_view(c.create) == "") << name;
      if (std::string_view(c.create) != "") {
        EXPECT_EQ(Text(V().create), L(c.create)) << name;
        EXPECT_EQ(V().create->isEnabled(), c.create_enabled) << name;
      } else {
        EXPECT_TRUE(V().copy_profile->isEnabled()) << name;
      }
      if (c.countdown != nullptr) {
        EXPECT_EQ(Text(V().countdown), L(c.countdown)) << name;
      }
      EXPECT_EQ(V().revoke->isEnabled(), c.revoke_enabled) << name;
      // With no run in flight, the refresh button follows the account alone.
      EXPECT_EQ(V().reload->isEnabled(), c.active) << name;
      EXPECT_EQ(testing::ClippedLabels(*panel_), std::vector<std::string>{}) << name;
      if (english) {
        for (const QLabel* label : panel_->findChildren<QLabel*>()) {
          if (!label->isVisible()) continue;
          // Matches any Chinese character, so a string without a translation shows up in the
          // English pass.
          EXPECT_FALSE(label->text().contains(QRegularExpression(QStringLiteral("\\p{Han}"))))
              << name << ": " << Text(label);
        }
      }
      std::cout << "screenshot: " << testing::SaveScreenshot(*panel_, name) << "\n";
    }
  }
  testing::UseLanguage("zh");
}

// The first value is 902 and not 901 because whole-second expiry and the list itself eat into the
// time: the page must still see more than 900 seconds. With 900 given, at most 900 are left when
// it is drawn.
TEST_F(MobileAccessPanelTest, TheCountdownTurnsOrangeInTheLastFifteenMinutes) {
  Context(true);
  const struct {
    std::chrono::seconds left;
    QColor color;
  } cases[] = {{std::chrono::seconds(902), palette::Blue()},
               {std::chrono::seconds(900), palette::Orange()},
               {std::chrono::seconds(0), palette::Orange()}};
  for (const auto& c : cases) {
    List(State(Access(kId, "ready", ExpiresIn(c.left), kProfile)));
    EXPECT_EQ(TextColor(V().countdown), c.color) << c.left.count();
  }
  // Looks at what the last case of the loop, zero seconds, left on the page.
  EXPECT_EQ(Text(V().countdown), "已到期") << "an expiry of now is over";
  EXPECT_TRUE(V().create->isVisible());

  // An access that runs out on screen: the tick turns the page without a server answer.
  List(State(Access(kId, "ready", ExpiresIn(std::chrono::seconds(2)), kProfile)));
  // Two seconds leave room to see the usable state before it runs out.
  ASSERT_TRUE(V().copy_profile->isVisible());
  // The wait keeps the event loop going so that the panel's own tick notices the expiry.
  EXPECT_TRUE(QTest::qWaitFor([this] { return Text(V().countdown) == "已到期"; }, 5'000));
  EXPECT_EQ(TextColor(V().countdown), palette::Orange());
  EXPECT_TRUE(V().create->isVisible());
  EXPECT_FALSE(V().copy_profile->isVisible());
  // Three lists from the loop and one for the short access; the automatic one is not due for
  // twenty seconds.
  EXPECT_EQ(Runs().size(), 4u);
}

TEST_F(MobileAccessPanelTest, TheTickListsWhenFirstShownThenWaitsTwentySeconds) {
  Context(true);
  // Nothing asks for this list explicitly. The first tick comes after about one second, so three
  // leave a margin.
  EXPECT_TRUE(QTest::qWaitFor([this] { return !Runs().empty(); }, 3'000))
      << "never listed before, so the first tick lists";
  ASSERT_TRUE(Settle());
  // Long enough for at least one more tick, which must update the time without listing.
  QTest::qWait(1'500);
  EXPECT_EQ(Runs(), std::vector<std::string>{"mobile-list"});

  // Without an active account the tick never lists.
  Make();
  Context(false, true);
  QTest::qWait(1'500);
  // The log is shared with the first panel, so the single entry is that panel's list.
  EXPECT_EQ(Runs(), std::vector<std::string>{"mobile-list"});
}

TEST_F(MobileAccessPanelTest, GeneratingCopiesTheAddressAndRemembersTheRoute) {
  Context(true);
  // The create button stays disabled until a list reports a configured and available server, so
  // the click below needs this.
  List(State(""));
  Answer("mobile-create", State(Access(kId, "ready", ExpiresIn(std::chrono::hours(6)), kProfile)));
  V().create->click();
  EXPECT_TRUE(questions_.empty()) << "nothing to replace";
  // Read straight after the click: the completion needs the event loop, which does not run before
  // Settle, so the page is surely still generating.
  EXPECT_EQ(Text(V().create), "正在生成…");
  EXPECT_TRUE(V().create_activity->IsRunning());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(copied_, std::vector<std::string>{kProfile});
  EXPECT_EQ(
      toasts_,
      (std::vector<std::pair<std::string, bool>>{{"配置地址已复制，在手机中下载并使用。", true}}));
  // The route was the same when the run started and when it finished, so it is bound.
  EXPECT_EQ(Text(V().binding), "当前手机配置线路：东京 01");

  // Regenerating asks first; "取消" sends nothing.
  confirm_ = false;
  // The regenerate button sits in the folded row, which has to be opened first.
  V().more->click();
  ASSERT_TRUE(V().extra_actions->isVisible());
  EXPECT_EQ(Text(V().more), "收起");
  EXPECT_EQ(V().more->Glyph(), SymbolGlyph("chevron.up"));
  V().regenerate->click();
  EXPECT_EQ(questions_, std::vector<std::string>{"重新生成手机配置？ / 重新生成"});
  // The refused question left no third entry.
  EXPECT_EQ(Runs(), (std::vector<std::string>{"mobile-list", "mobile-create"}));

  // The computer's route changes while the new configuration is made; the clipboard refuses.
  confirm_ = true;
  clipboard_works_ = false;
  Answer("mobile-create", State(Access("fedcba9876543210fedcba9876543210", "ready",
                                       ExpiresIn(std::chrono::hours(6)), kProfile + "2")));
  V().regenerate->click();
  // Falls between the start and the completion of the run. It began with "东京 01" and ends with
  // "新加坡 02", so neither route is bound and the general sentence shows.
  Context(true, true, "新加坡 02");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Text(V().binding), "手机沿用生成时的线路，不随电脑切换。");
  // The configuration exists although the copy failed, and the text says both.
  EXPECT_EQ(toasts_.back(),
            (std::pair<std::string, bool>{"配置已生成，复制失败，请点击复制配置地址。", false}));
  EXPECT_FALSE(V().extra_actions->isVisible()) << "generating folds the extra actions";
  // The same failure from a plain click gets the shorter text, because nothing was generated just
  // now.
  V().copy_profile->click();
  EXPECT_EQ(toasts_.back(), (std::pair<std::string, bool>{"复制失败，请重试。", false}));

  // Without a toast the clipboard is still written.
  panel_->toast = nullptr;
  clipboard_works_ = true;
  toasts_.clear();
  V().copy_profile->click();
  V().check->click();
  EXPECT_EQ(copied_.back(), kPhoneCheckUrl);
  // The last two writes in order: the profile address, then the check page.
  EXPECT_EQ(copied_[copied_.size() - 2], kProfile + "2");
  EXPECT_TRUE(toasts_.empty());
}

// One access goes through a failed list, a failed revoke, an undecodable answer, a good list and a
// create without a usable address. The point is which of them set NeedsRefresh() and that a good
// list clears it.
TEST_F(MobileAccessPanelTest, FailedChangesWaitForASuccessfulList) {
  Context(true);
  const std::string usable = Access(kId, "ready", ExpiresIn(std::chrono::hours(5)), kProfile);
  List(State(usable));

  Fail("mobile-list", true);
  panel_->Refresh();
  ASSERT_TRUE(Settle());
  EXPECT_FALSE(panel_->NeedsRefresh()) << "a failed list blocks nothing";
  // The notice shows the sentence that the tool printed to stderr.
  EXPECT_EQ(Text(V().notice), "手机链接已达到上限，请先吊销不用的链接");
  EXPECT_EQ(TextColor(V().notice), palette::Orange());
  Fail("mobile-list", false);

  Fail("mobile-revoke", true);
  // The button still works because the failed list before it left the actions open.
  V().revoke->click();
  EXPECT_EQ(questions_, std::vector<std::string>{"停用这份手机配置？ / 停用配置"});
  EXPECT_EQ(Text(V().revoke), "正在停用…");
  V().revoke->click();  // busy: nothing
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(panel_->NeedsRefresh());
  EXPECT_EQ(Text(V().create), "请先刷新状态");
  EXPECT_FALSE(V().create->isEnabled());
  EXPECT_FALSE(V().revoke->isEnabled());
  EXPECT_TRUE(toasts_.empty()) << "run failures land in the notice";

  // An answer that is not a phone state.
  Answer("mobile-list", R"({"state":"connected"})");
  panel_->Refresh();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Text(V().notice), "手机连接操作未完成，请检查网络后重试");
  EXPECT_TRUE(panel_->NeedsRefresh());
  ASSERT_TRUE(panel_->State().has_value()) << "the last good state stays";

  List(State(usable));
  EXPECT_FALSE(panel_->NeedsRefresh());
  // The second click on the revoke button left no entry, and the id follows the command in the
  // log.
  EXPECT_EQ(Runs(), (std::vector<std::string>{"mobile-list", "mobile-list", "mobile-revoke " + kId,
                                              "mobile-list", "mobile-list"}));

  // A new configuration without a usable address.
  Answer("mobile-create", State(Access(kId, "ready", ExpiresIn(std::chrono::hours(6)),
                                       "https://user@profiles.example/p")));
  // The listed access is still live, so the panel asks first and confirm_ lets it through.
  panel_->Generate();
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(panel_->NeedsRefresh());
  EXPECT_EQ(Text(V().notice), "未取得可用的配置地址，请刷新状态。");
  EXPECT_TRUE(copied_.empty());
}

// The create button stays clickable and calls `activate` in place of a tool run.
TEST_F(MobileAccessPanelTest, AnInactiveAccountLeadsToTheAccountPage) {
  Context(false, true);
  V().create->click();
  EXPECT_EQ(activated_, 1);
  EXPECT_TRUE(Runs().empty());
  panel_->Refresh();  // the page switch lists whatever the account
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Runs(), std::vector<std::string>{"mobile-list"});
}

TEST_F(MobileAccessPanelTest, TheBoundRouteFollowsTheFirstAccess) {
  Context(true);
  List(State(""));
  Answer("mobile-create", State(Access(kId, "ready", ExpiresIn(std::chrono::hours(6)), kProfile)));
  panel_->Generate();
  ASSERT_TRUE(Settle());
  ASSERT_EQ(panel_->BoundRoute(), "东京 01");
  // The id is unchanged and just the status moved from "ready" to "online", so the binding must
  // stay.
  List(State(Access(kId, "online", ExpiresIn(std::chrono::hours(5)), kProfile)));
  EXPECT_EQ(panel_->BoundRoute(), "东京 01") << "the same access";
  // The new id alone marks this as another access; address and status are those of a usable one.
  List(State(Access("fedcba9876543210fedcba9876543210", "ready", ExpiresIn(std::chrono::hours(5)),
                    kProfile)));
  EXPECT_EQ(panel_->BoundRoute(), "") << "another access";
}

// The save flow against a loopback HTTPS server, into a directory of the test's own.
class PhoneProfileSaveTest : public MobileAccessPanelTest {
 protected:
  void SetUp() override {
    MobileAccessPanelTest::SetUp();
    ASSERT_TRUE(server_.Ready());
    // The base SetUp has already built a panel without the server's certificates. They are handed
    // over at construction, so a second one is needed.
    Make({.trusted_roots = server_.Roots()});
    Context(true);
  }

  // Uses the same id for each path, so two offers with different paths differ in the address and
  // not in the identity.
  void Offer(const std::string& path) {
    List(State(Access(kId, "ready", ExpiresIn(std::chrono::hours(5)), server_.Url(path))));
  }

  // Saves the offered profile to `destination` and returns the toast it ended with.
  std::pair<std::string, bool> Save(const std::string& destination) {
    toasts_.clear();
    panel_->SaveProfile();
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(chosen_) << "the save sheet opens";
    if (!chosen_) return {};
    // Emptying chosen_ lets the next call tell a newly opened sheet from an old one.
    auto chosen = std::exchange(chosen_, nullptr);
    chosen(destination);
    // Waits for the toast and not for Busy(), because a toast ends each outcome after a chosen
    // path, including a refusal before any download.
    EXPECT_TRUE(QTest::qWaitFor([this] { return !toasts_.empty(); }, 30'000));
    EXPECT_FALSE(panel_->Busy());
    return toasts_.empty() ? std::pair<std::string, bool>{} : toasts_.back();
  }

  ProfileServer server_;
  QTemporaryDir files_;
};

// A profile of exactly kProfileLimit is accepted and one byte more is refused. Refused downloads
// must leave an existing file with its content and mode, and a successful save must replace both.
TEST_F(PhoneProfileSaveTest, OnlyAStrictProfileIsSavedAndOnlyPrivately) {
  const std::string exact = ProfileOfSize(kProfileLimit);
  server_.Answer("/exact", ProfileServer::Ok(exact));
  server_.Answer("/over", ProfileServer::Ok(ProfileOfSize(kProfileLimit + 1), false));
  // The target of the redirect is itself a valid profile, so the failure can come from nothing but
  // the redirect.
  server_.Answer("/redirect", "HTTP/1.1 302 Found\r\nLocation: " + server_.Url("/exact") +
                                  "\r\nContent-Length: 0\r\n\r\n");
  server_.Answer("/no-sections", ProfileServer::Ok("[General]\nloglevel = notify\n"));
  const std::string destination = files_.path().toStdString() + "/手机临时配置.conf";
  const std::pair<std::string, bool> failed = {"配置下载失败，可以重试或复制配置地址。", false};
  for (const char* path : {"/over", "/redirect", "/no-sections"}) {
    // Puts an existing file back before each refusal; its content and its 0644 mode are the
    // evidence that it was not touched.
    std::ofstream(destination) << "kept";
    ::chmod(destination.c_str(), 0644);
    Offer(path);
    EXPECT_EQ(Save(destination), failed) << path;
    EXPECT_EQ(ReadAll(destination), "kept") << path;
    EXPECT_EQ(Mode(destination), 0644u) << path;
    EXPECT_EQ(Leftovers(files_.path()), std::vector<std::string>{}) << path;
  }

  Offer("/exact");
  // The first round replaces the 0644 file left by the loop above, the second the 0600 file that
  // the panel wrote itself.
  for (int time = 0; time < 2; ++time) {
    EXPECT_EQ(Save(destination),
              (std::pair<std::string, bool>{"配置已保存，可以通过隔空投送导入手机。", true}));
    EXPECT_EQ(ReadAll(destination), exact);
    EXPECT_EQ(Mode(destination), 0600u) << "replaced over the 0644 file";
    EXPECT_EQ(Leftovers(files_.path()), std::vector<std::string>{});
  }

  // A place that cannot be written.
  EXPECT_EQ(Save(files_.path().toStdString() + "/missing/phone.conf"),
            (std::pair<std::string, bool>{"文件未能保存，请重新选择保存位置。", false}));
  EXPECT_EQ(Leftovers(files_.path()), std::vector<std::string>{});
}

// Covers the two ways a sheet can end without a download: cancelled, or answered after the access
// behind it has changed.
TEST_F(PhoneProfileSaveTest, AChangedAccessIsNotDownloaded) {
  server_.Answer("/p", ProfileServer::Ok(ProfileOfSize(200)));
  Offer("/p");
  panel_->SaveProfile();
  ASSERT_TRUE(chosen_);
  std::exchange(chosen_, nullptr)(std::nullopt);  // the sheet cancelled
  EXPECT_FALSE(panel_->Busy());
  EXPECT_TRUE(toasts_.empty());

  panel_->SaveProfile();
  ASSERT_TRUE(chosen_);
  // Lists another address under the same id while the sheet counts as open, so the comparison of
  // the address alone must stop the save.
  Offer("/other");
  std::exchange(chosen_, nullptr)(files_.path().toStdString() + "/p.conf");
  EXPECT_FALSE(panel_->Busy());
  // Compared without waiting, since the refusal comes straight from the sheet's answer.
  EXPECT_EQ(toasts_,
            (std::vector<std::pair<std::string, bool>>{{"配置已变更，请重新保存。", false}}));
}

TEST_F(PhoneProfileSaveTest, ADownloadHoldsThePageAndEndsSilentlyWithTheAccount) {
  // Accepts the connection but never answers the TLS handshake, so the download stays in flight
  // for as long as the test needs. The system picks the port.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  List(State(Access(kId, "ready", ExpiresIn(std::chrono::hours(5)),
                    fmt::format("https://127.0.0.1:{}/p", silent.serverPort()))));
  V().more->click();
  V().save->click();
  ASSERT_TRUE(chosen_);
  std::exchange(chosen_, nullptr)(files_.path().toStdString() + "/p.conf");
  EXPECT_TRUE(panel_->Busy());
  EXPECT_EQ(panel_->Operation(), "profile-download");
  EXPECT_EQ(Text(V().save), "正在下载…");
  EXPECT_TRUE(V().download_activity->IsRunning());
  EXPECT_FALSE(V().reload->isEnabled());
  // Refresh starts nothing here, so the log keeps its single entry.
  panel_->Refresh();
  EXPECT_EQ(Runs(), std::vector<std::string>{"mobile-list"}) << "no list while downloading";

  // Losing the account cancels the download synchronously, hence the checks below need no wait.
  Context(false);
  EXPECT_FALSE(panel_->Busy());
  EXPECT_EQ(panel_->Operation(), std::nullopt);
  // Gives a late completion time to arrive; if it were not dropped, a toast would show up here.
  QTest::qWait(300);
  EXPECT_TRUE(toasts_.empty());
  EXPECT_FALSE(QFile::exists(files_.path() + "/p.conf"));
}

// The two answers are not opposites. An unknown status or an unacceptable address gives false for
// both: the access cannot be used, but it has not ended either.
TEST(PhoneAccessTest, UsableAndInvalidated) {
  const std::string later = ExpiresIn(std::chrono::hours(1));
  const struct {
    const char* name;
    std::string status;
    // Text that is not a date counts as expired, so such an access is invalidated whatever its
    // status.
    std::string expires;
    std::optional<std::string> url;
    bool usable;
    bool invalidated;
  } cases[] = {
      {"ready", "ready", later, kProfile, true, false},
      {"online", "online", later, kProfile, true, false},
      {"revoked", "revoked", later, kProfile, false, true},
      {"expired word", "expired", later, kProfile, false, true},
      {"past", "ready", ExpiresIn(-std::chrono::seconds(5)), kProfile, false, true},
      {"unreadable expiry", "ready", "tomorrow", kProfile, false, true},
      {"another word", "pending", later, kProfile, false, false},
      {"http", "ready", later, "http://profiles.example/p", false, false},
      {"upper-case scheme", "ready", later, "HTTPS://profiles.example/p", false, false},
      {"user information", "ready", later, "https://me:pw@profiles.example/p", false, false},
      {"empty host", "ready", later, "https:///p", false, false},
      {"no address", "ready", later, std::nullopt, false, false},
  };
  // One moment for all cases. The past case lies five seconds back, well beyond the whole-second
  // rounding of ExpiresIn.
  const Moment now = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    const PhoneAccess access{
        .id = kId, .label = "", .expires_at = c.expires, .status = c.status, .profile_url = c.url};
    EXPECT_EQ(access.Usable(now), c.usable) << c.name;
    EXPECT_EQ(access.Invalidated(now), c.invalidated) << c.name;
  }
}

// Decoding checks which keys are there and their types, not their meaning: an expiry of "x" is
// accepted here and is judged later by Usable and Invalidated.
TEST(PhoneAccessTest, DecodingNeedsEveryRequiredKey) {
  const std::string access = Access(kId, "ready", "2030-01-01T00:00:00.5Z", kProfile);
  // The same access twice stays two items; duplicates are not merged.
  auto decoded = DecodePhoneState(State(access + "," + access));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->items.size(), 2u);
  EXPECT_EQ(decoded->First()->profile_url, kProfile);
  // An unknown key is ignored, so a server may add fields.
  EXPECT_TRUE(DecodePhoneState(R"({"configured":true,"available":true,"items":[],"x":1})"));
  // profile_url may be null, unlike the id in the list of refused answers below.
  EXPECT_TRUE(DecodePhoneState(
      R"({"configured":true,"available":true,"items":[{"id":"a","label":"","expires_at":"x","status":"ready","profile_url":null}]})"));
  for (
      const char* bad : {
          R"({"configured":true,"available":true,"items":null})",
          R"({"configured":true,"available":true})",
          R"({"configured":"yes","available":true,"items":[]})",
          R"({"configured":true,"available":true,"items":[{"id":"a","label":"","status":"ready"}]})",
          R"({"configured":true,"available":true,"items":[{"id":null,"label":"","expires_at":"x","status":"ready"}]})",
          R"([])",
      }) {
    EXPECT_FALSE(DecodePhoneState(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovik::menu
