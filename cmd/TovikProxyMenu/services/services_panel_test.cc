/*
 * Drives a real ServicesPanel through Update, its search field and its buttons, then checks the
 * widgets a user would see. The fixture shows the panel in Chinese and records each change request
 * in changes_. Most checks read the list through CardNames and Notices, which split its views into
 * cards and everything else. The last test builds its own panels to cover both languages and save
 * screenshots.
 */
#include "cmd/TovikProxyMenu/services/services_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <iostream>

#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/productui/palette.h"
#include "cmd/TovikProxyMenu/widgettesting/widget_testing.h"

namespace tovik::menu {
namespace {

// Name and value are the same domain, so an item that belongs to no known service appears under
// that domain, as example.org does.
AccelerationChoice Item(std::string id, std::string value, bool selected) {
  return {
      .id = std::move(id), .name = value, .type = "DOMAIN", .value = value, .selected = selected};
}

// ChatGPT on, Gemini partly on, Claude off, and one item of its own.
std::vector<AccelerationChoice> Choices() {
  // Seven items make four cards: ChatGPT and Gemini take two domains each, Claude and example.org
  // one, and challenges.cloudflare.com gets no card of its own. The order matters, since one test
  // changes the Gemini item at index 3 by position.
  return {Item("c1", "chatgpt.com", true),
          Item("c2", "openai.com", true),
          Item("g1", "gemini.google.com", true),
          Item("g2", "www.gstatic.com", false),
          Item("a1", "claude.ai", false),
          Item("x1", "example.org", false),
          Item("s1", "challenges.cloudflare.com", true)};
}

// Enough services that the list scrolls in the panel's size.
std::vector<AccelerationChoice> ManyChoices() {
  // The extra items come last, so cutting the tail of the vector removes only them and leaves the
  // known services alone.
  std::vector<AccelerationChoice> choices = Choices();
  for (int i = 0; i < 12; ++i) {
    choices.push_back(
        Item("extra" + std::to_string(i), "site" + std::to_string(i) + ".example", i % 2 == 0));
  }
  return choices;
}

using testing::Text;
using testing::TextColor;

class ServicesPanelTest : public ::testing::Test {
 protected:
  // The language is set before the panel exists because some texts are translated in its
  // constructor. The panel is really shown, since isVisible() is false for children of a hidden
  // window and the scroll tests need real geometry.
  void SetUp() override {
    testing::UseLanguage("zh");
    panel_ = std::make_unique<ServicesPanel>();
    panel_->resize(640, 480);
    panel_->show();
    QApplication::processEvents();
    panel_->change = [this](const AccelerationService& service, bool on) {
      // Stores a copy of the service, so later updates of the panel don't alter what was recorded.
      changes_.emplace_back(service, on);
    };
  }

  // The defaults describe an idle, activated and editable panel; a test passes only what differs.
  void Update(const std::vector<AccelerationChoice>& choices, bool loading = false,
              const std::map<std::string, bool>& pending = {}, const std::string& message = "",
              bool activated = true, bool editable = true) {
    panel_->Update(choices, loading, pending, message, activated, editable);
  }

  // The service names of the cards in the list, in order.
  std::vector<std::string> CardNames() const {
    std::vector<std::string> names;
    for (QWidget* view : panel_->ListViews()) {
      if (auto* card = qobject_cast<ServiceCard*>(view)) names.push_back(Text(card->Name()));
    }
    return names;
  }

  // The texts of the list's views that are not cards.
  std::vector<std::string> Notices() const {
    std::vector<std::string> texts;
    for (QWidget* view : panel_->ListViews()) {
      if (qobject_cast<ServiceCard*>(view) != nullptr) continue;
      auto* label = qobject_cast<QLabel*>(view);
      // A label gives its text; any other view gives its object name, so the locked notice reads
      // as "services-locked".
      texts.push_back(label != nullptr ? Text(label) : view->objectName().toStdString());
    }
    return texts;
  }

  int ScrollOffset() const { return panel_->Scroll()->verticalScrollBar()->value(); }

  std::unique_ptr<ServicesPanel> panel_;
  std::vector<std::pair<AccelerationService, bool>> changes_;
};

TEST_F(ServicesPanelTest, AnUnchangedUpdateLeavesTheListAlone) {
  Update(Choices());
  EXPECT_EQ(CardNames(), (std::vector<std::string>{"ChatGPT", "Claude", "Gemini", "example.org"}));
  // Taken before the click and compared twice below. The pointers stay equal because cards are
  // reused by id, even when the list is rendered again.
  const std::vector<QWidget*> views = panel_->ListViews();
  panel_->Card("claude")->Details()->click();
  ASSERT_TRUE(panel_->Card("claude")->Domains()->isVisible());

  // Marked so that a rebuild would show: the same data leaves the card's texts as they are.
  panel_->Card("chatgpt")->Condition()->setText("untouched");
  Update(Choices());
  EXPECT_EQ(Text(panel_->Card("chatgpt")->Condition()), "untouched");
  EXPECT_EQ(panel_->ListViews(), views);

  // Changed data renders again, keeping the cards and what is unfolded.
  Update(Choices(), false, {{"claude", true}});
  EXPECT_EQ(Text(panel_->Card("chatgpt")->Condition()), "通过 Tovik 加速");
  EXPECT_EQ(panel_->ListViews(), views);
  EXPECT_TRUE(panel_->Card("claude")->Domains()->isVisible());
}

TEST_F(ServicesPanelTest, TheSearchMatchesNamesAndDomainsAndHiddenCardsComeBackCollapsed) {
  Update(Choices());
  panel_->Card("gemini")->Details()->click();
  ServiceCard* gemini = panel_->Card("gemini");
  EXPECT_EQ(Text(gemini->Domains()), "gemini.google.com  ·  www.gstatic.com");
  EXPECT_EQ(Text(gemini->Details()), "收起详情");
  EXPECT_EQ(gemini->Details()->Glyph(), SymbolGlyph("chevron.up"));

  const struct {
    const char* search;
    std::vector<std::string> cards;
  } cases[] = {
      {"gemini", {"Gemini"}},    {"  GSTATIC ", {"Gemini"}}, {"chat", {"ChatGPT"}},
      {".org", {"example.org"}}, {"openai", {"ChatGPT"}},
  };
  for (const auto& c : cases) {
    panel_->Search()->setText(QString::fromUtf8(c.search));
    EXPECT_EQ(CardNames(), c.cards) << c.search;
    EXPECT_TRUE(Notices().empty()) << c.search;
  }
  EXPECT_TRUE(panel_->ContainsVisibleService("ChatGPT"));
  EXPECT_FALSE(panel_->ContainsVisibleService("Gemini"));

  panel_->Search()->setText("nothing like it");
  EXPECT_EQ(CardNames(), std::vector<std::string>{});
  EXPECT_EQ(Notices(), std::vector<std::string>{"没有匹配的服务"});
  panel_->Search()->clear();
  EXPECT_EQ(CardNames().size(), 4u);
  // Comparing addresses works because the old card is only scheduled for deletion and no event
  // loop has run since, so the new card can't have been given the same address.
  EXPECT_NE(panel_->Card("gemini"), gemini) << "a fresh card";
  EXPECT_FALSE(panel_->Card("gemini")->Domains()->isVisible());
  // The unfolded state was dropped together with the card, so the new one starts with the closed
  // label and symbol.
  EXPECT_EQ(Text(panel_->Card("gemini")->Details()), "查看域名");
  EXPECT_EQ(panel_->Card("gemini")->Details()->Glyph(), SymbolGlyph("chevron.down"));
}

TEST_F(ServicesPanelTest, SearchingScrollsToTheTopAndUpdatesKeepThePlace) {
  Update(ManyChoices());
  QScrollBar* bar = panel_->Scroll()->verticalScrollBar();
  // The offset of 200 used next must be within reach, or the bar would clamp it and the check
  // below would test nothing.
  ASSERT_GT(bar->maximum(), 200);
  bar->setValue(200);
  // The pending entry makes this update count as changed, which forces a Render; an identical
  // update would skip it and keep the position trivially.
  Update(ManyChoices(), false, {{"claude", true}});
  EXPECT_EQ(ScrollOffset(), 200) << "a changed update keeps the position";

  bar->setValue(bar->maximum());
  std::vector<AccelerationChoice> fewer = ManyChoices();
  // Drops site6 to site11, so the old bottom position lies beyond the new end.
  fewer.resize(fewer.size() - 6);
  Update(fewer);
  // No events are processed in between: Render itself must have brought the bar's maximum up to
  // date.
  EXPECT_EQ(ScrollOffset(), bar->maximum()) << "clamped to the shorter content";
  // Also makes the next check meaningful, since the search has to move the list from a place other
  // than the top.
  EXPECT_GT(ScrollOffset(), 0);

  panel_->Search()->setText("site");
  EXPECT_EQ(ScrollOffset(), 0);
}

TEST_F(ServicesPanelTest, EmptyLoadingAndLockedStates) {
  // The first load: nothing yet, a spinner and a disabled refresh button.
  Update({}, true);
  EXPECT_EQ(Notices(), std::vector<std::string>{"正在读取加速服务…"});
  EXPECT_TRUE(panel_->Activity()->IsRunning());
  EXPECT_FALSE(panel_->Reload()->isEnabled());
  EXPECT_EQ(Text(panel_->Reload()), "正在刷新…");

  // Loading is now over with nothing found, so the text changes from "loading" to "refresh and try
  // again", and the button works again.
  Update({});
  EXPECT_EQ(Notices(), std::vector<std::string>{"暂时没有服务，请刷新重试。"});
  EXPECT_FALSE(panel_->Activity()->IsRunning());
  EXPECT_TRUE(panel_->Reload()->isEnabled());
  EXPECT_EQ(Text(panel_->Reload()), "刷新");
  EXPECT_EQ(Text(panel_->Summary()), "已启用 0 / 0 个服务");

  // Without an active subscription the locked notice comes first and no switch can be used.
  int activated = 0;
  panel_->activate = [&] { ++activated; };
  // The cards stay in the list below the notice, but none can be switched.
  Update(Choices(), false, {}, "", false);
  EXPECT_EQ(Notices(), std::vector<std::string>{"services-locked"});
  EXPECT_EQ(panel_->ListViews().front()->objectName(), "services-locked");
  EXPECT_EQ(CardNames().size(), 4u);
  // "rule:x1" is the service id made for item x1, which belongs to no known service.
  for (const char* id : {"chatgpt", "claude", "gemini", "rule:x1"}) {
    EXPECT_FALSE(panel_->Card(id)->Toggle()->isEnabled()) << id;
  }
  panel_->ListViews().front()->findChild<ActionButton*>()->click();
  EXPECT_EQ(activated, 1);
  // Calls the callback directly, because a disabled switch would swallow a click and the panel's
  // own check would go untested.
  panel_->Card("claude")->change(true);
  EXPECT_TRUE(changes_.empty()) << "ignored while locked";

  panel_->Search()->setText("nothing like it");
  EXPECT_EQ(Notices(), std::vector<std::string>{"services-locked"}) << "no empty text";
}

TEST_F(ServicesPanelTest, CardsShowTheirStateAndPendingRequest) {
  // All cases run on the same panel, so each one also shows that the pending state of the case
  // before it is gone. The last case shows that a waiting request locks its own switch and the
  // refresh button, but not other cards.
  const struct {
    const char* name;
    std::map<std::string, bool> pending;
    const char* service;
    const char* condition;
    QColor color;
    bool checked;
    bool enabled;
  } cases[] = {
      {"selected", {}, "chatgpt", "通过 Tovik 加速", palette::Mint(), true, true},
      {"partly selected",
       {},
       "gemini",
       "部分启用，开启可补全",
       palette::SecondaryLabel(),
       false,
       true},
      {"off", {}, "claude", "使用原有网络", palette::SecondaryLabel(), false, true},
      {"waiting to be on", {{"claude", true}}, "claude", "正在启用…", palette::Blue(), true, false},
      {"waiting to be off",
       {{"chatgpt", false}},
       "chatgpt",
       "正在停用…",
       palette::Blue(),
       false,
       false},
      {"another service waiting",
       {{"chatgpt", false}},
       "claude",
       "使用原有网络",
       palette::SecondaryLabel(),
       false,
       true},
  };
  for (const auto& c : cases) {
    Update(Choices(), false, c.pending);
    const ServiceCard* card = panel_->Card(c.service);
    EXPECT_EQ(Text(card->Condition()), c.condition) << c.name;
    EXPECT_EQ(TextColor(card->Condition()), c.color) << c.name;
    EXPECT_EQ(card->Toggle()->isChecked(), c.checked) << c.name;
    EXPECT_EQ(card->Toggle()->isEnabled(), c.enabled) << c.name;
    // The spinner follows the card's own request, not just any request in the map.
    EXPECT_EQ(card->Activity()->IsRunning(), c.pending.contains(c.service)) << c.name;
    EXPECT_EQ(panel_->Reload()->isEnabled(), c.pending.empty()) << c.name;
  }
  // The last case still has ChatGPT waiting to be turned off, yet it counts, because the summary
  // follows the stored choices. Gemini has one of two domains on and doesn't.
  EXPECT_EQ(Text(panel_->Summary()), "已启用 1 / 4 个服务") << "only fully selected ones count";
  EXPECT_EQ(panel_->Card("gemini")->Toggle()->objectName(), "gemini");
  EXPECT_EQ(panel_->Card("gemini")->Toggle()->accessibleName(), "Gemini");
  EXPECT_EQ(panel_->Card("gemini")->objectName(), "Gemini");
}

TEST_F(ServicesPanelTest, SwitchesSendTheCurrentServiceOnlyWhileEditable) {
  Update(Choices());
  ServiceCard* gemini = panel_->Card("gemini");
  gemini->Toggle()->click();  // partly on shows off, so the click asks for on
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0].first.id, "gemini");
  EXPECT_TRUE(changes_[0].second);

  // The card sends the service as the panel holds it now.
  std::vector<AccelerationChoice> all_on = Choices();
  all_on[3].selected = true;
  Update(all_on);
  // The card must be the same object for the next click to prove anything: it was built from the
  // partly enabled service but has to send the full one.
  ASSERT_EQ(panel_->Card("gemini"), gemini);
  gemini->Toggle()->click();
  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_TRUE(changes_[1].first.Selected());
  EXPECT_FALSE(changes_[1].second);

  // Activated but not editable: the switches are locked here without the subscription notice being
  // involved.
  Update(Choices(), false, {}, "", true, false);
  for (const char* id : {"chatgpt", "claude", "gemini", "rule:x1"}) {
    EXPECT_FALSE(panel_->Card(id)->Toggle()->isEnabled()) << id;
  }
  // Stands for a call that arrives after editing was switched off; the count stays at the two
  // earlier requests.
  gemini->change(true);
  EXPECT_EQ(changes_.size(), 2u) << "a late switch call is ignored";
}

TEST_F(ServicesPanelTest, TheMessageLineShowsOnlyWithText) {
  Update(Choices(), false, {}, "正在保存…");
  EXPECT_TRUE(panel_->Message()->isVisible());
  EXPECT_EQ(Text(panel_->Message()), "正在保存…");
  const int shown_bottom = panel_->Scroll()->geometry().bottom();
  Update(Choices());
  // Only the message differs from the previous update, so the list isn't rendered and the new
  // layout is applied only when events are processed. The first update needed no such step,
  // because its Render delivered the layout requests.
  QApplication::processEvents();
  EXPECT_FALSE(panel_->Message()->isVisible());
  // The list gains the height of the message and of the gap above it.
  EXPECT_GT(panel_->Scroll()->geometry().bottom(), shown_bottom) << "the list takes the room";
}

// Every state of the page in both languages, with the screenshots kept as artefacts.
TEST_F(ServicesPanelTest, ScreenshotsInBothLanguages) {
  // The message is a function, not a string, because the table is built once while the language is
  // still Chinese; calling it inside the loop translates it into the language being drawn.
  const struct {
    const char* name;
    std::vector<AccelerationChoice> choices;
    bool loading;
    std::map<std::string, bool> pending;
    std::string (*message)();
    bool activated;
  } states[] = {
      {"loaded",
       Choices(),
       false,
       {{"claude", true}},
       [] { return L("已保存，新连接生效。"); },
       true},
      {"first-load", {}, true, {}, [] { return L("正在读取加速服务…"); }, true},
      {"empty", {}, false, {}, [] { return LF("获取失败：%@", {L("无效响应")}); }, true},
      {"locked", Choices(), false, {}, [] { return std::string(); }, false},
  };
  for (const char* language : {"zh", "en"}) {
    testing::UseLanguage(language);
    for (const auto& s : states) {
      // A fresh panel for each state, as the search hint and the other constructor texts keep the
      // language they were built with.
      ServicesPanel panel;
      testing::PaintWindowBackground(panel);
      panel.resize(720, 560);
      panel.show();
      panel.Update(s.choices, s.loading, s.pending, s.message(), s.activated, true);
      // Unfolds the domains so that their label is checked for clipping too. The states without
      // services have no such card, hence the null check.
      if (ServiceCard* card = panel.Card("gemini")) card->Details()->click();
      QApplication::processEvents();
      const std::string name = std::string(language) + "-services-" + s.name;
      EXPECT_EQ(testing::ClippedLabels(panel), std::vector<std::string>{}) << name;
      // The source strings are Chinese, so a Han character on the English page reveals a text that
      // was not translated.
      if (std::string_view(language) == "en") {
        for (const QLabel* label : panel.findChildren<QLabel*>()) {
          // Hidden labels are skipped, among them those of a notice that the click above replaced
          // and that may still await deletion.
          if (!label->isVisible()) continue;
          const QString text = label->text();
          EXPECT_FALSE(
              std::ranges::any_of(text, [](QChar ch) { return ch.script() == QChar::Script_Han; }))
              << name << ": " << Text(label);
        }
      }
      std::cout << "screenshot: " << testing::SaveScreenshot(panel, name) << "\n";
    }
  }
  testing::UseLanguage("en");
  // This panel is not shown; its texts are set by Update and can be read without it being on
  // screen.
  ServicesPanel panel;
  panel.Update(Choices(), false, {{"chatgpt", false}}, "", true, true);
  // One of four, although ChatGPT is being turned off: the request is still pending and the stored
  // choice counts.
  EXPECT_EQ(Text(panel.Summary()), "1 of 4 services enabled");
  EXPECT_EQ(Text(panel.Card("chatgpt")->Condition()), "Disabling…");
  EXPECT_EQ(Text(panel.Card("gemini")->Condition()), "Partially enabled. Turn on to complete.");
  EXPECT_EQ(panel.Search()->placeholderText().toStdString(), "Search services or domains");
}

}  // namespace
}  // namespace tovik::menu
