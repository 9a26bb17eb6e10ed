/*
 * Builds the tray icon's menu once and then redraws it in place: the constructor fixes the order
 * of the lines, Render copies texts and states from the controller's items, and Retitle sets the
 * titles that depend on the language alone. A language change therefore needs both. The routes
 * submenu is the exception, being filled anew by each Render. SymbolIcon paints the tray icons,
 * and InstallApplicationMenu fills a separate menu bar with application and editing commands.
 */
#include "cmd/TovikProxyMenu/statusmenu/status_menu.h"

#include <QApplication>
#include <QCursor>
#include <QKeySequence>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <tuple>

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "cmd/TovikProxyMenu/l10n/localize.h"

namespace tovik::menu {
namespace {

QString Localized(std::string_view text) { return QString::fromStdString(L(text)); }

// A hidden action keeps its place in the menu, so the positions set by the constructor do not
// shift.
void Apply(QAction* action, const MenuItemState& item) {
  action->setText(MenuText(item.title));
  action->setEnabled(item.enabled);
  action->setVisible(!item.hidden);
}

}  // namespace

// "Tokyo & Osaka" becomes "Tokyo && Osaka". The length is passed along because a string_view need
// not end in a null character.
QString MenuText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).replace("&", "&&");
}

StatusMenu::StatusMenu(MenuController& controller, const std::function<void()>& about)
    : controller_(controller) {
  // setDefaultWidget hands the view to the widget action, which is a child of menu_ and goes with
  // it; summary_ is only a borrowed pointer.
  summary_ = new MenuSummaryView;
  auto* summary_item = new QWidgetAction(&menu_);
  summary_item->setDefaultWidget(summary_);
  menu_.addAction(summary_item);
  open_ = AddAction(&MenuController::OpenMainWindow);
  error_ = menu_.addAction(QString());
  menu_.addSeparator();
  // addMenu takes no ownership of a menu passed to it, so the submenu stays a member, and route_
  // is that submenu's own action.
  route_ = menu_.addMenu(&routes_menu_);
  choices_ = AddAction(&MenuController::ShowChoicesPanel);
  menu_.addSeparator();
  acceleration_ = AddAction(&MenuController::ToggleAcceleration);
  disable_ = AddAction(&MenuController::DisableProtection);
  menu_.addSeparator();
  network_ = AddAction(&MenuController::ShowNetworkPanel);
  update_ = menu_.addAction(QString());
  official_ = AddAction(&MenuController::OpenOfficial);
  language_ = menu_.addMenu(&language_menu_);
  // Each language is named in itself, whichever is in use, so Retitle leaves these two texts
  // alone.
  chinese_ = language_menu_.addAction("简体中文", [this] { controller_.ChangeLanguage(kChinese); });
  english_ = language_menu_.addAction("English", [this] { controller_.ChangeLanguage(kEnglish); });
  // Nothing makes the two marks exclusive; Retitle sets both from the current language.
  for (QAction* choice : {chinese_, english_}) choice->setCheckable(true);
  about_ = menu_.addAction(QString(), about);
  quit_ = AddAction(&MenuController::QuitTovik);
  quit_->setShortcut(QKeySequence("Ctrl+Q"));
  connect(&menu_, &QMenu::aboutToShow, this, [this] { controller_.MenuWillOpen(); });
  tray_.setContextMenu(&menu_);
  // A plain click opens the menu too, as it does for the other items of a menu bar.
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
  });
  // Both calls use the action pointers without testing them, so they come after the last action is
  // made.
  Retitle();
  Render(controller_.Snapshot());
}

// Appends to menu_, so the order of the calls is the order on screen. The title stays empty until
// Retitle or Render sets it.
QAction* StatusMenu::AddAction(void (MenuController::*action)()) {
  // The controller itself is captured: g++ 12's sanitizers break a member-pointer call made on a
  // member reached through a captured `this`.
  return menu_.addAction(QString(),
                         [&controller = controller_, action] { (controller.*action)(); });
}

void StatusMenu::Retitle() {
  open_->setText(Localized("打开 Tovik"));
  language_->setText(Localized("语言 / Language"));
  about_->setText(Localized("关于 Tovik…"));
  quit_->setText(Localized("退出 Tovik"));
  chinese_->setChecked(AppLanguage::Current() == kChinese);
  english_->setChecked(AppLanguage::Current() == kEnglish);
}

void StatusMenu::Render(const DesktopSnapshot& snapshot) {
  const StatusMenuItems& items = controller_.Items();
  Apply(error_, items.error_item);
  Apply(route_, items.route_item);
  Apply(choices_, items.choices_item);
  Apply(acceleration_, items.acceleration_item);
  Apply(disable_, items.disable_item);
  Apply(network_, items.network_item);
  Apply(update_, items.update_item);
  Apply(official_, items.official_item);
  RenderRoutes();
  tray_.setToolTip(QString::fromStdString(items.look.tooltip));
  // The icon is painted again only when the symbol differs from the one last drawn.
  if (items.look.symbol != symbol_) {
    symbol_ = items.look.symbol;
    tray_.setIcon(SymbolIcon(symbol_));
  }
  summary_->Update(controller_.Summary(snapshot));
}

void StatusMenu::RenderRoutes() {
  // clear() deletes the actions this menu made, and their connections go with them. The handlers
  // below hold a copy of the route's id, so they do not depend on the entry staying in the
  // controller's list.
  routes_menu_.clear();
  for (const RouteMenuEntry& entry : controller_.Items().routes) {
    QAction* line = routes_menu_.addAction(MenuText(entry.title));
    // An entry without an id cannot be selected and serves as a plain line of text.
    if (!entry.route_id) {
      line->setEnabled(false);
      continue;
    }
    line->setCheckable(true);
    line->setChecked(entry.checked);
    connect(line, &QAction::triggered, this,
            [this, id = *entry.route_id] { controller_.SelectRoute(id); });
  }
}

// A symbol not named below gives a plain hollow ring.
QIcon SymbolIcon(std::string_view symbol) {
  constexpr int kSize = 22;
  QPixmap pixmap(kSize, kSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor ink(128, 128, 128);
  painter.setPen(QPen(ink, 2));
  // The ring spans 3 to 19 in both directions with its centre at (11, 11); the marks below are
  // offsets from there.
  const QRectF ring(3, 3, kSize - 6, kSize - 6);
  const QPointF centre = ring.center();
  if (symbol == "arrow.triangle.2.circlepath") {
    // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock. These run
    // from 30 to 150 and from 210 to 330 degrees, leaving a gap of 60 degrees on each side.
    painter.drawArc(ring, 30 * 16, 120 * 16);
    painter.drawArc(ring, 210 * 16, 120 * 16);
  } else {
    if (symbol == "circle.fill") painter.setBrush(ink);
    painter.drawEllipse(ring);
  }
  if (symbol == "ellipsis.circle") {
    // Set only after the ring is drawn, which therefore stays hollow. The dots sit at x 7, 11 and
    // 15.
    painter.setBrush(ink);
    for (int dx : {-4, 0, 4}) painter.drawEllipse(centre + QPointF(dx, 0), 1, 1);
  } else if (symbol == "exclamationmark.circle") {
    // y grows downwards: the stroke runs from 6 to 12 and the dot is at 15.
    painter.drawLine(centre + QPointF(0, -5), centre + QPointF(0, 1));
    painter.drawPoint(centre + QPointF(0, 4));
  } else if (symbol == "xmark.circle") {
    painter.drawLine(centre + QPointF(-3.5, -3.5), centre + QPointF(3.5, 3.5));
    painter.drawLine(centre + QPointF(-3.5, 3.5), centre + QPointF(3.5, -3.5));
  }
  painter.end();
  return QIcon(pixmap);
}

std::string AboutText() {
  // One literal, as the localisation table holds it.
  // clang-format off
  return L("只加速你选择的网站。\n关闭窗口后仍在菜单栏运行。退出会清理 Tovik 网络规则；后台服务保留待机。");
  // clang-format on
}

// Can be called again on the same bar, for instance to change the titles' language. The actions
// hold `controller` by reference, so it must outlive them.
void InstallApplicationMenu(QMenuBar& bar, MenuController& controller,
                            const std::function<void()>& about) {
  // The menus made here belong to the bar, which clear() alone would keep until it goes.
  for (QAction* item : bar.actions()) {
    // actions() returns a copy, so a menu deleted here does not disturb the loop. The parent test
    // spares menus that belong to someone else.
    if (QMenu* menu = item->menu(); menu && menu->parent() == &bar) delete menu;
  }
  bar.clear();
  QMenu* application = bar.addMenu("Tovik");
  application->addAction(Localized("关于 Tovik…"), about);
  application->addAction(Localized("打开 Tovik"), QKeySequence("Ctrl+1"),
                         [&controller] { controller.OpenMainWindow(); });
  application->addAction(Localized("退出 Tovik"), QKeySequence("Ctrl+Q"),
                         [&controller] { controller.QuitTovik(); });
  QMenu* edit = bar.addMenu(Localized("编辑"));
  // The focused field does the edit, as the first responder would.
  for (const auto& [title, keys, slot] : {std::tuple{"复制", QKeySequence::Copy, "copy"},
                                          {"粘贴", QKeySequence::Paste, "paste"},
                                          {"全选", QKeySequence::SelectAll, "selectAll"}}) {
    // The slot is looked up by name: for a focused widget without it invokeMethod returns false
    // and nothing is edited.
    edit->addAction(Localized(title), QKeySequence(keys), [slot = slot] {
      if (QWidget* focus = QApplication::focusWidget()) QMetaObject::invokeMethod(focus, slot);
    });
  }
}

}  // namespace tovik::menu
