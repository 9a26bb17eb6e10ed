/*
 * Checks the product widgets by driving them without user input and reading back the state they
 * expose: sizes, fill alphas, drawn frames, label texts and palette colours. Behaviour with many
 * combinations is laid out in case tables, and each row runs under SCOPED_TRACE so that a failure
 * names its row. Pointer movement is faked with events sent straight to the widget, and painting
 * is forced where a result exists only after drawing. Texts are measured with the widget's own
 * font, so the expected sizes hold whichever font is installed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <cmath>
#include <string>

#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/productui/connection.h"
#include "cmd/TovikProxyMenu/productui/kit.h"
#include "cmd/TovikProxyMenu/productui/palette.h"
#include "cmd/TovikProxyMenu/productui/subscription_panel.h"
#include "cmd/TovikProxyMenu/widgettesting/widget_testing.h"

namespace tovik::menu {
namespace {

using std::chrono::system_clock;

// Sends the enter or leave event directly, so the result does not depend on where the real pointer
// is or on the widget being shown.
void Hover(QWidget& widget, bool inside) {
  if (inside) {
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(&widget, &enter);
  } else {
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&widget, &leave);
  }
}

// Rounds up, because a fractional advance cut down to whole pixels would be too narrow for the
// last glyph.
int TitleWidth(const QString& title, const QFont& font) {
  return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(title)));
}

// The widths add up from fixed parts: 28 for the padding on both sides, 16 for an icon alone, and
// 26 for an icon followed by a title. An icon-only button is therefore 28 + 16 = 44 wide.
TEST(ActionButtonTest, MeasuresPaddingAroundIconAndTitle) {
  ActionButton icon_only({}, "xmark");
  EXPECT_EQ(icon_only.sizeHint(), QSize(44, 34));

  ActionButton plain(QStringLiteral("刷新"));
  EXPECT_EQ(plain.sizeHint(), QSize(TitleWidth("刷新", plain.font()) + 28, 34));

  ActionButton prominent(QStringLiteral("Start acceleration"));
  prominent.MakeProminent();
  // Measured after MakeProminent and with the button's current font, so a font changed by that
  // call is part of the expected width.
  EXPECT_EQ(prominent.sizeHint(),
            QSize(TitleWidth("Start acceleration", prominent.font()) + 28, 34));

  ActionButton with_icon(QStringLiteral("更换"), "chevron.right");
  EXPECT_EQ(with_icon.sizeHint().width(), TitleWidth("更换", with_icon.font()) + 26 + 28);
}

struct PlacementCase {
  const char* name;
  const char* title;
  std::string_view symbol;
  int width;
  bool left_aligned;
};

// The title takes what the padding and the icon leave and never less than nothing; the icon keeps
// its slot; centred content sits in the middle, left-aligned content at the left padding.
TEST(ActionButtonTest, PlacesIconAndTitleInsideThePadding) {
  const PlacementCase cases[] = {
      {"icon only", "", "xmark", 44, false},
      {"short title, centred", "刷新", "", 170, false},
      {"icon and title, centred", "更换", "chevron.right", 170, false},
      {"long title cut", "Start acceleration", "power", 100, false},
      {"no room for the title", "Start acceleration", "power", 40, false},
      {"sidebar button", "Settings & help", "slider.horizontal.3", 170, true},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    ActionButton button(QString::fromUtf8(c.title), c.symbol);
    button.SetLeftAligned(c.left_aligned);
    button.setFixedSize(c.width, 34);
    // Rendering into a pixmap runs the paint code without showing the button; the frames read
    // below come from that drawing.
    button.grab();
    // An assertion that ends the test, since the next line dereferences the optional.
    ASSERT_TRUE(button.LastDrawnContent().has_value());
    const ButtonContentFrames& drawn = *button.LastDrawnContent();
    const int natural = TitleWidth(button.text(), button.font());
    // With a title the icon takes 26, its 16 pixels plus a gap of 10; alone it takes 16.
    const int icon_extent = c.symbol.empty() ? 0 : (button.text().isEmpty() ? 16 : 26);
    EXPECT_EQ(drawn.bounds, QRect(0, 0, c.width, 34));
    EXPECT_EQ(drawn.natural_title_width, natural);
    // In the 100 wide row, 100 - 28 - 26 leaves 46 for the title. In the 40 wide row the sum is
    // -14, which becomes 0, and the icon still keeps its full size.
    EXPECT_EQ(drawn.title.width(), std::min(std::max(c.width - 28 - icon_extent, 0), natural));
    EXPECT_EQ(drawn.image.has_value(), !c.symbol.empty());
    const int start = drawn.image ? drawn.image->left() : drawn.title.left();
    if (drawn.image) {
      EXPECT_EQ(drawn.image->size(), QSize(16, 16));
      EXPECT_EQ(drawn.title.left(), start + icon_extent);
    }
    if (c.left_aligned) {
      EXPECT_EQ(start, 14);
    } else {
      const int total = icon_extent + drawn.title.width();
      // Compares the space left of the content with the space right of it. An odd remainder cannot
      // be split evenly, so a difference of one pixel is accepted.
      EXPECT_LE(std::abs(start - (c.width - start - total)), 1) << "starts at " << start;
    }
  }
}

TEST(ActionButtonTest, BezelFollowsPressHoverAndEnabled) {
  ActionButton button(QStringLiteral("刷新"));
  EXPECT_DOUBLE_EQ(button.BezelFillAlpha(), 0.055);
  Hover(button, true);
  EXPECT_TRUE(button.Hovering());
  EXPECT_DOUBLE_EQ(button.BezelFillAlpha(), 0.095);
  button.setDown(true);
  EXPECT_DOUBLE_EQ(button.BezelFillAlpha(), 0.14);
  button.setDown(false);
  // The pointer is still inside at this point, so this shows that being disabled outranks
  // hovering.
  button.setEnabled(false);
  EXPECT_DOUBLE_EQ(button.BezelFillAlpha(), 0.025);
  Hover(button, false);
  EXPECT_DOUBLE_EQ(button.BezelFillAlpha(), 0.025);
}

TEST(ActionButtonTest, ProminentFillFollowsEnabledAndHover) {
  ActionButton button(QStringLiteral("开始加速"));
  button.MakeProminent();
  EXPECT_EQ(button.LayerBackground(), palette::Rgb(0.15, 0.40, 0.96));
  Hover(button, true);
  EXPECT_EQ(button.LayerBackground(), palette::Rgb(0.22, 0.49, 0.96));
  button.setEnabled(false);
  EXPECT_EQ(button.LayerBackground(), palette::White(0.08));
  EXPECT_EQ(button.ContentTint(), palette::SecondaryLabel());
  // The pointer leaves and comes back while the button is disabled. The fill must stay grey, yet
  // the hover has to be remembered, because enabling the button below goes straight to the hover
  // colour with no new event.
  Hover(button, false);
  Hover(button, true);
  EXPECT_EQ(button.LayerBackground(), palette::White(0.08));
  button.setEnabled(true);
  EXPECT_EQ(button.LayerBackground(), palette::Rgb(0.22, 0.49, 0.96));
  EXPECT_EQ(button.ContentTint(), palette::White());
}

TEST(ActionButtonTest, ClickCallsTheCurrentHandler) {
  std::string called;
  ActionButton button(QStringLiteral("刷新"), {}, [&] { called += "first"; });
  // The names are appended, so a handler that was added instead of replaced would give
  // "firstsecond" and fail.
  button.SetHandler([&] { called += "second"; });
  button.click();
  EXPECT_EQ(called, "second");
}

// The host is shown first, because a child counts as visible only when its parent is. The spinner
// must then be hidden by its own choice, and repeated calls with the same value must change
// nothing. The host owns the spinner and deletes it.
TEST(ActivityIndicatorTest, RunsOnlyWhenAskedToChange) {
  QWidget host;
  auto* spinner = new ActivityIndicator("routes-loading", "正在获取线路…");
  spinner->setParent(&host);
  host.show();
  EXPECT_FALSE(spinner->isVisible());
  spinner->SetRunning(false);
  EXPECT_FALSE(spinner->IsRunning());
  spinner->SetRunning(true);
  spinner->SetRunning(true);
  EXPECT_TRUE(spinner->IsRunning());
  EXPECT_TRUE(spinner->isVisible());
  EXPECT_EQ(spinner->size(), QSize(16, 16));
  EXPECT_EQ(spinner->objectName(), "routes-loading");
  spinner->SetRunning(false);
  EXPECT_FALSE(spinner->isVisible());
}

// Route and account names may contain angle brackets or ampersands; as plain text they appear
// literally instead of being read as rich text.
TEST(ProductTextTest, ShowsMarkupAsWritten) {
  QLabel* label = ProductText("<b>东京</b> & <i>01</i>");
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->text(), QStringLiteral("<b>东京</b> & <i>01</i>"));
  delete label;
}

TEST(ProductScrollTest, ScrollsDownAndSqueezesToTheVisibleWidth) {
  QString long_text;
  for (int i = 0; i < 80; ++i)
    long_text += QStringLiteral("连接后，只有你选择的服务通过 Tovik 加速。");
  // The scroll area takes the label into its content, so deleting the scroll area at the end is
  // enough.
  QLabel* text = ProductText(long_text.toStdString());
  QScrollArea* scroll = ProductScroll(text);
  scroll->resize(300, 200);
  scroll->show();
  // Layout and scroll bar ranges are settled through events, so they have to be processed before
  // the geometry is read.
  QApplication::processEvents();
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
  // A maximum of 0 means there is nothing to scroll sideways: the text wraps at the viewport's
  // width and grows downwards.
  EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
  EXPECT_EQ(scroll->widget()->width(), scroll->viewport()->width());
  EXPECT_LE(text->width(), scroll->viewport()->width());
  EXPECT_EQ(text->mapTo(scroll->widget(), QPoint(0, 0)), QPoint(0, 0));
  delete scroll;
}

struct OrbCase {
  const char* state;
  bool waiting;
  QColor color;
  std::string_view symbol;
  double ring_end;
  bool spinning;
};

// Colour and symbol follow the state, while the open ring (0.72) and the spinning follow the
// waiting flag. The last row separates the two: a connected orb that waits keeps its mint shield
// but spins.
TEST(ConnectionOrbTest, ColoursSymbolAndRingPerState) {
  const OrbCase cases[] = {
      {"connected", false, palette::Mint(), "checkmark.shield.fill", 1.0, false},
      {"starting", true, palette::Blue(), "network", 0.72, true},
      {"offline", true, palette::Blue(), "network", 0.72, true},
      {"error", false, palette::Orange(), "exclamationmark.shield", 1.0, false},
      {"unavailable", false, palette::Orange(), "exclamationmark.shield", 1.0, false},
      {"disconnected", false, palette::Blue(), "power", 1.0, false},
      {"connected", true, palette::Mint(), "checkmark.shield.fill", 0.72, true},
  };
  for (const OrbCase& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.waiting ? " waiting" : ""));
    ConnectionOrb orb;
    orb.Update(c.state, c.waiting);
    EXPECT_EQ(orb.Color(), c.color);
    EXPECT_EQ(orb.Symbol(), c.symbol);
    EXPECT_DOUBLE_EQ(orb.RingEnd(), c.ring_end);
    EXPECT_EQ(orb.Spinning(), c.spinning);
  }
}

TEST(ConnectionOrbTest, PulsesOnceWhenAConnectionComesUp) {
  ConnectionOrb orb;
  orb.Update("starting", true);
  // The repeated update stands for a new snapshot with an unchanged state, which must leave the
  // spinning on.
  orb.Update("starting", true);
  EXPECT_TRUE(orb.Spinning());
  orb.Update("connected", false);
  EXPECT_FALSE(orb.Spinning());
  EXPECT_TRUE(orb.Pulsing());
  // Waits in the event loop, so the animation can run and finish by itself.
  QTest::qWait(500);
  EXPECT_FALSE(orb.Pulsing());
  // Waiting while already connected and then settling again is no new connection, so the pulse
  // must not repeat.
  orb.Update("connected", true);
  EXPECT_TRUE(orb.Spinning());
  EXPECT_FALSE(orb.Pulsing());
  orb.Update("connected", false);
  EXPECT_FALSE(orb.Pulsing());
}

TEST(ConnectionOrbTest, ReducedMotionStillRecolours) {
  // Set through a free function and not on the orb, so it must be in place before the updates and
  // be switched back at the end; other tests here expect spinning and pulsing. The checks in
  // between do not abort the test, so the reset is reached.
  SetReducedMotion(true);
  ConnectionOrb orb;
  orb.Update("starting", true);
  EXPECT_FALSE(orb.Spinning());
  EXPECT_DOUBLE_EQ(orb.RingEnd(), 0.72);
  orb.Update("connected", false);
  EXPECT_FALSE(orb.Pulsing());
  EXPECT_EQ(orb.Color(), palette::Mint());
  SetReducedMotion(false);
}

// The second click lands near the corner, outside a round shape filling the widget, and must count
// as well.
TEST(ConnectionOrbTest, ClickAnywhereCallsTheHandler) {
  int clicks = 0;
  ConnectionOrb orb;
  orb.SetHandler([&] { ++clicks; });
  orb.show();
  QTest::mouseClick(&orb, Qt::LeftButton, {}, QPoint(66, 66));
  QTest::mouseClick(&orb, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_EQ(clicks, 2);
}

struct StepsCase {
  int stage;
  bool warning;
  const char* marks;
  std::array<QColor, 3> colors;
};

// Steps before the stage are ticked in mint, the step at the stage is a dot in blue, or orange
// with a warning, and later ones are empty circles. Stage 1 gives "✓●○"; stage 3 lies past the
// last index, so everything is ticked, and -1 reaches no step.
TEST(ConnectionStepsTest, MarksAndColoursPerStage) {
  const QColor t = palette::TertiaryLabel();
  const StepsCase cases[] = {
      {0, true, "●○○", {palette::Orange(), t, t}},
      {1, false, "✓●○", {palette::Mint(), palette::Blue(), t}},
      {3, false, "✓✓✓", {palette::Mint(), palette::Mint(), palette::Mint()}},
      {-1, false, "○○○", {t, t, t}},
  };
  // One widget serves all rows, so each update must also clear what the row before left, such as
  // three ticks before stage -1.
  ConnectionSteps steps;
  ASSERT_EQ(steps.Labels().size(), 3U);
  for (const StepsCase& c : cases) {
    SCOPED_TRACE(c.stage);
    steps.Update(c.stage, c.warning);
    QString marks;
    for (int i = 0; i < 3; ++i) {
      marks += steps.Icons()[i]->text();
      EXPECT_EQ(steps.Icons()[i]->palette().color(QPalette::WindowText), c.colors[i]);
      EXPECT_EQ(steps.Labels()[i]->palette().color(QPalette::WindowText), c.colors[i]);
    }
    EXPECT_EQ(marks, QString::fromUtf8(c.marks));
  }
}

// The remaining amount stops at 0 when more than the quota is used: 1'000 and 5'000 give 0, not
// -4'000. The active flag is passed separately, so an account can be used up and still active.
DesktopSubscription Account(std::int64_t quota, std::int64_t used, bool active) {
  DesktopSubscription account;
  account.quota = quota;
  account.used = used;
  account.remaining = std::max<std::int64_t>(0, quota - used);
  account.online_devices = 1;
  account.device_limit = 3;
  account.active = active;
  return account;
}

struct PanelCase {
  const char* name;
  std::string state;
  std::optional<DesktopSubscription> subscription;
  std::string title;
  bool mint;
  std::string usage;
  double progress;
  std::string devices;
};

TEST(SubscriptionPanelTest, ShowsTheSnapshotsAccount) {
  // Taken once and used both for the expiry and for Update, so the account is exactly one hour
  // past its end in every run.
  const Moment now = system_clock::now();
  const DesktopSubscription expired = [&] {
    DesktopSubscription a = Account(1'000'000'000, 250'000'000, false);
    a.expires_at = now - std::chrono::hours(1);
    return a;
  }();
  const PanelCase cases[] = {
      {"loading without account", "loading", std::nullopt, "正在读取订阅", false,
       "订阅生效后显示流量使用与有效期。", 0, "—"},
      {"read error keeps the account", "subscription-error",
       Account(1'000'000'000, 250'000'000, true), "订阅读取失败", true, "已用 250 MB / 总计 1 GB",
       0.25, "1 / 3 台在线"},
      {"no allowance", "connected", Account(0, 5'000, true), "订阅有效", true,
       "已用 5 KB / 总计 0 bytes", 0, "1 / 3 台在线"},
      {"over the allowance", "connected", Account(1'000, 5'000, true), "流量已用尽", true,
       "已用 5 KB / 总计 1 KB", 1, "1 / 3 台在线"},
      {"negative use", "connected", Account(1'000, -5, true), "订阅有效", true,
       "已用 0 bytes / 总计 1 KB", 0, "1 / 3 台在线"},
      {"expired and inactive", "disconnected", expired, "订阅已到期", false,
       "已用 250 MB / 总计 1 GB", 0.25, "1 / 3 台在线"},
  };
  for (const PanelCase& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriptionPanel panel;
    DesktopSnapshot snapshot;
    snapshot.state = c.state;
    snapshot.subscription = c.subscription;
    // The same text in every row, even without an account, shows that the large figure comes from
    // the snapshot and is not computed from the account's counters.
    snapshot.quota = "750 MB";
    panel.Update(snapshot, now);
    EXPECT_EQ(panel.Title()->text().toStdString(), c.title);
    EXPECT_EQ(panel.Title()->palette().color(QPalette::WindowText),
              c.mint ? palette::Mint() : palette::Label());
    EXPECT_EQ(panel.Remaining()->text().toStdString(), "750 MB");
    EXPECT_EQ(panel.Usage()->text().toStdString(), c.usage);
    // The bar stores whole steps of a thousandth, so the share read back may differ by up to one
    // step.
    EXPECT_NEAR(panel.Progress(), c.progress, 0.001);
    EXPECT_EQ(panel.Devices()->text().toStdString(), c.devices);
    // Three outcomes are told apart: no account, an account without a date, and a dated one.
    const bool dated = c.subscription && c.subscription->expires_at;
    EXPECT_EQ(panel.Expiry()->text().toStdString(),
              !c.subscription
                  ? "—"
                  : (dated ? ProductDateLabel(*c.subscription->expires_at) : "未提供到期时间"));
  }
}

}  // namespace
}  // namespace tovik::menu
