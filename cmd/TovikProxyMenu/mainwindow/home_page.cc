// The home page of the main window, the route picker it hosts on the routes page and in a popup,
// and the confirmation toast.
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QVBoxLayout>
#include <chrono>

#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/mainwindow/main_window.h"
#include "cmd/TovikProxyMenu/models/presentation.h"
#include "cmd/TovikProxyMenu/models/time_texts.h"
#include "cmd/TovikProxyMenu/productui/palette.h"

namespace tovik::menu {
namespace {

constexpr std::chrono::seconds kToastShown{3};
constexpr int kToastFadeMilliseconds = 180;
// Fixed, because PresentRoutes uses the width to centre the popup under its button.
constexpr QSize kPopoverSize{560, 430};
constexpr int kOrbSize = 132;

Moment Now() { return std::chrono::system_clock::now(); }

bool StateIn(std::string_view state, std::initializer_list<std::string_view> states) {
  for (std::string_view candidate : states) {
    if (state == candidate) return true;
  }
  return false;
}

// A card of the home page: `content` pinned inside a surface.
ProductSurface* Card(QWidget* content, int inset, QColor color = palette::Card(), int radius = 18) {
  auto* card = new ProductSurface(color, radius);
  ProductPin(content, card, inset);
  return card;
}

QLabel* RateValue(QColor color) {
  QLabel* value = ProductText(kNoValue, 21, QFont::DemiBold, color);
  // Digits of equal width keep a rate from shifting sideways as its numbers change.
  value->setFont(ProductFont(21, QFont::DemiBold, /*monospaced_digits=*/true));
  return value;
}

ActionButton* CardButton(std::string_view title, std::function<void()> handler) {
  auto* button = new ActionButton(ToQt(L(title)), "chevron.right", std::move(handler));
  button->SetBorderless(true);
  button->SetContentTint(palette::Blue());
  return button;
}

}  // namespace

// Builds the widgets and keeps pointers to the changing ones in home_. Most texts start empty:
// UpdateHome fills them from the snapshot, so the page shows real values only after an update has
// run. Fixed captions are translated here once, at building time.
QWidget* MainWindowController::MakeHome() {
  HomeViews& h = home_;
  h.error_title = ProductText("", 14, QFont::DemiBold);
  h.error_detail = ProductText("", 12, QFont::Normal, palette::SecondaryLabel());
  LimitLines(h.error_detail, 3);
  h.error_action = new ActionButton(ToQt(L("查看解决方法")), {}, [this] { ErrorActionClicked(); });
  h.error_card = Card(ProductStack({ProductStack({h.error_title, h.error_detail}, true, 6),
                                    ProductSpacer(), h.error_action},
                                   false, 16),
                      18, palette::Orange(0.07), 14);

  h.status = ProductText("", 30, QFont::DemiBold);
  h.subtitle = ProductText("", 13, QFont::Normal, palette::SecondaryLabel());
  LimitLines(h.subtitle, 3);
  h.steps = new ConnectionSteps;
  h.elapsed = ProductText("", 11, QFont::Normal, palette::SecondaryLabel());
  // The label is only a starting value. UpdateHome replaces it with the button text of the current
  // presentation, and PrimaryClicked picks the matching action.
  h.connection = new ActionButton(ToQt(L("开始加速")), {}, [this] { PrimaryClicked(); });
  h.connection->MakeProminent();
  h.connection->setObjectName("primary-connection");
  h.connection->setFixedSize(188, 44);
  h.cancel = new ActionButton(ToQt(L("取消连接")), {}, [this] { Send("cancel-connect"); });
  h.cancel->SetBorderless(true);
  h.cancel->SetContentTint(palette::SecondaryLabel());
  QWidget* buttons = ProductStack({h.connection, h.cancel}, false, 14);
  QWidget* left =
      ProductStack({h.status, h.subtitle, h.steps, h.elapsed, ProductGap(2), buttons}, true, 12);
  FillStack(left, h.steps);
  FillStack(left, buttons);
  h.halo = new ConnectionOrb;
  h.halo->setFixedSize(kOrbSize, kOrbSize);
  // The orb has no action of its own: pressing it clicks the primary button, so both take the path
  // through PrimaryClicked. The guarded pointer turns the handler into a no-op once the button is
  // gone.
  QPointer<ActionButton> primary(h.connection);
  h.halo->SetHandler([primary] {
    if (primary) primary->click();
  });
  auto* connection_card = new ProductSurface(palette::ConnectionCard(), 22);
  auto* connection_row = new QHBoxLayout(connection_card);
  connection_row->setContentsMargins(24, 24, 24, 24);
  connection_row->setSpacing(18);
  // The text column takes all spare width, while the orb keeps its fixed size.
  connection_row->addWidget(left, 1, Qt::AlignVCenter);
  connection_row->addWidget(h.halo, 0, Qt::AlignVCenter);
  // 248 high unless its content needs more.
  connection_card->setMinimumHeight(248);

  auto column = [](std::string_view caption, QLabel* value) {
    return ProductStack(
        {ProductText(L(caption), 10, QFont::Medium, palette::SecondaryLabel()), value}, true, 8);
  };
  h.download = RateValue(palette::Mint());
  h.upload = RateValue(palette::Blue());
  h.duration = RateValue(palette::Label());
  h.duration->setText(ToQt(kNoDuration));
  auto* rates_row = new QWidget;
  auto* rates_layout = new QHBoxLayout(rates_row);
  rates_layout->setContentsMargins(0, 0, 0, 0);
  rates_layout->setSpacing(28);
  // Equal stretch factors share the spare width evenly among the three columns.
  rates_layout->addWidget(column("下载速度", h.download), 1);
  rates_layout->addWidget(column("上传速度", h.upload), 1);
  rates_layout->addWidget(column("本次连接", h.duration), 1);
  h.rates = Card(rates_row, 20);

  h.route = ProductText("", 15, QFont::DemiBold);
  h.route_status = ProductText("", 11, QFont::Normal, palette::SecondaryLabel());
  h.route_button = CardButton("更换", [this] { Send("routes"); });
  QWidget* route_card = Card(ProductStack({ProductStack({h.route, h.route_status}, true, 6),
                                           ProductSpacer(), h.route_button},
                                          false, 12),
                             20);

  h.service_summary = ProductText("", 14, QFont::Medium);
  h.service_detail = ProductText("", 11, QFont::Normal, palette::SecondaryLabel());
  // Selects the page and also sends the page action, the same pair PrimaryClicked uses for
  // "services".
  h.services_button = CardButton("管理服务", [this] {
    Select(DesktopPage::kWebsites);
    Send("page:websites");
  });
  QWidget* services_card =
      Card(ProductStack({ProductStack({h.service_summary, h.service_detail}, true, 7),
                         ProductSpacer(), h.services_button},
                        false, 12),
           20);

  QWidget* page =
      ProductStack({h.error_card, connection_card, h.rates, route_card, services_card}, true, 16);
  for (QWidget* card :
       {h.error_card, static_cast<QWidget*>(connection_card), h.rates, route_card, services_card}) {
    FillStack(page, card);
  }
  return ProductScroll(page);
}

// Works out the presentation again at the moment of the click instead of remembering the one last
// drawn, so the action fits the latest snapshot and time. "subscription" and "services" lead to
// pages of this window; any other action, such as "repair-network", is sent on under its own name.
void MainWindowController::PrimaryClicked() {
  const ConnectionPresentation presentation = PresentConnection(snapshot_, Now());
  if (presentation.action == "subscription") {
    Show(DesktopPage::kSubscription);
  } else if (presentation.action == "services") {
    Select(DesktopPage::kWebsites);
    Send("page:websites");
  } else {
    Send(presentation.action);
  }
}

void MainWindowController::ErrorActionClicked() {
  // Any recovery action other than "subscription", an empty one included, leads to the network
  // page.
  if (snapshot_.recovery_action == "subscription") {
    Show(DesktopPage::kSubscription);
    return;
  }
  Select(DesktopPage::kNetwork);
  Send("page:network");
}

void MainWindowController::Update(const DesktopSnapshot& snapshot) {
  // Stored first, because the picker and the home page below read snapshot_ rather than the
  // parameter.
  snapshot_ = snapshot;
  if (subscription_panel_) subscription_panel_->Update(snapshot_, Now());
  if (protection_) protection_->setEnabled(snapshot_.can_protect_off && !snapshot_.busy);
  // The picker depends on the connection state and the busy flag as well as on the routes, so a
  // new snapshot has to reach it too.
  UpdateRoutePicker();
  // Until the home page is built, home_ has no widgets to write to. The snapshot is kept all the
  // same.
  if (PageView(DesktopPage::kHome) != nullptr) UpdateHome();
}

// Redraws the whole home page from snapshot_. Hidden parts mostly get their texts too, so they are
// current when they appear.
void MainWindowController::UpdateHome() {
  const HomeViews& h = home_;
  const DesktopSnapshot& s = snapshot_;
  const ConnectionPresentation presentation = PresentConnection(s, Now());
  const bool connected = s.state == "connected";
  h.status->setText(ToQt(presentation.title));
  SetTextColor(h.status, connected ? palette::Mint() : palette::Label());
  h.subtitle->setText(ToQt(presentation.detail));
  h.connection->setText(ToQt(presentation.button));
  h.connection->setEnabled(presentation.enabled);
  // Cancelling is offered only while the primary button stands for "repair-network". Once a cancel
  // is under way the button stays visible but disabled.
  h.cancel->setVisible(s.can_cancel && presentation.action == "repair-network");
  h.cancel->setEnabled(!s.cancelling);
  h.halo->Update(s.state, presentation.waiting);
  // The orb mirrors the primary button's enabled state and name, since it acts as a second way to
  // press it.
  h.halo->setEnabled(presentation.enabled);
  h.halo->setAccessibleName(ToQt(presentation.button));
  // A negative stage means there are no steps to show.
  h.steps->setVisible(presentation.stage >= 0);
  h.steps->Update(presentation.stage, s.network_attention);
  h.elapsed->setVisible(StateIn(s.state, {"checking", "starting", "offline", "protecting"}));
  h.elapsed->setText(ToQt(LF("已等待 %@", {ProductDuration(s.elapsed)})));
  // Rates and duration are shown only in the "connected" state. The totals since counting began
  // are in the tooltips of the two rates.
  h.rates->setVisible(connected);
  h.upload->setText(ToQt(s.upload_rate));
  h.download->setText(ToQt(s.download_rate));
  h.duration->setText(ToQt(s.connected_duration));
  h.upload->setToolTip(ToQt(LF("累计上传 %@", {s.upload})));
  h.download->setToolTip(ToQt(LF("累计下载 %@", {s.download})));
  h.route->setText(ToQt(s.route));
  h.route_status->setText(ToQt(s.route_status));
  SetTextColor(h.route_status, connected ? palette::Mint() : palette::SecondaryLabel());
  h.route_button->setEnabled(!s.busy && s.activated);
  h.service_summary->setText(ToQt(s.services_loaded
                                      ? LF("%d 个加速服务已启用", {s.selected_service_count})
                                      : L("准备你的加速服务")));
  h.service_detail->setText(
      ToQt(s.service_summary.empty() ? L("选择需要加速的服务。") : s.service_summary));
  // The card needs an error text and a state that is neither "error" nor "unavailable", with no
  // network attention pending. For example, "offline" with a text shows it under the title for a
  // broken connection, while "error" with the same text hides it.
  const bool problem_hidden =
      s.error.empty() || s.state == "error" || s.state == "unavailable" || s.network_attention;
  h.error_card->setVisible(!problem_hidden);
  // A hidden card keeps its old texts; they are overwritten in the same call that shows it again.
  if (problem_hidden) return;
  h.error_title->setText(ToQt(L(s.state == "offline" ? "连接中断，正在恢复" : "连接需要处理")));
  h.error_detail->setText(ToQt(s.error));
  h.error_action->setText(ToQt(L("处理问题")));
  h.error_action->setEnabled(!s.busy);
}

// The lists are kept even when no picker exists, so one created later can be filled by
// UpdateRoutePicker alone, as PresentRoutes does.
void MainWindowController::UpdateRoutes(std::vector<DesktopRoute> routes, std::string selected_id,
                                        bool refreshing, std::string message,
                                        std::optional<std::string> pending_id) {
  routes_ = std::move(routes);
  selected_route_id_ = std::move(selected_id);
  routes_refreshing_ = refreshing;
  routes_message_ = std::move(message);
  pending_route_id_ = std::move(pending_id);
  UpdateRoutePicker();
}

void MainWindowController::UpdateRoutePicker() {
  RoutePickerView* picker = route_picker_;
  if (picker == nullptr) return;
  // The picker holds the inputs of its last update. The comparison must come before the
  // assignments below, which would otherwise make the two sides equal and suppress Render.
  const bool unchanged = picker->routes == routes_ && picker->selected_id == selected_route_id_ &&
                         picker->pending_id == pending_route_id_ &&
                         picker->state == snapshot_.state && picker->busy == snapshot_.busy &&
                         picker->refreshing == routes_refreshing_;
  picker->routes = routes_;
  picker->selected_id = selected_route_id_;
  picker->pending_id = pending_route_id_;
  picker->state = snapshot_.state;
  picker->busy = snapshot_.busy;
  picker->refreshing = routes_refreshing_;
  picker->Activity()->SetRunning(routes_refreshing_);
  picker->Search()->setEnabled(!snapshot_.busy);
  picker->Reload()->setText(ToQt(L(routes_refreshing_ ? "正在刷新…" : "刷新")));
  picker->Reload()->setEnabled(!snapshot_.busy && !routes_refreshing_);
  std::string info;
  // The first match wins: a pending switch, then busy, then a message, then refreshing, then the
  // count. With a pending route and a message both set, the line reads "正在切换线路…" in the secondary
  // colour; the message shows only after the switch ends.
  if (pending_route_id_) {
    info = L("正在切换线路…");
  } else if (snapshot_.busy) {
    info = L("正在处理…");
  } else if (!routes_message_.empty()) {
    info = routes_message_;
  } else if (routes_refreshing_) {
    info = L(routes_.empty() ? "正在获取线路…" : "正在更新线路状态…");
  } else {
    // Counts all known routes, whatever is typed in the search field.
    info = LF("共 %d 条线路", {static_cast<std::int64_t>(routes_.size())});
  }
  picker->Info()->setText(ToQt(info));
  SetTextColor(picker->Info(), !routes_message_.empty() && !pending_route_id_
                                   ? palette::Orange()
                                   : palette::SecondaryLabel());
  // Render is skipped when nothing it depends on has changed, so frequent snapshots do not rebuild
  // the list. An empty render key forces it even with equal inputs.
  if (!unchanged || picker->RenderKey().empty()) picker->Render();
}

RoutePickerView* MainWindowController::MakeRoutePicker() {
  auto* picker = new RoutePickerView;
  // Choices leave as action strings: the id "a1" is sent as "select-route:a1". The picker changes
  // only when a later update brings the new state.
  picker->on_select = [this](const std::string& id) { Send("select-route:" + id); };
  picker->on_refresh = [this] { Send("refresh-routes"); };
  return picker;
}

void MainWindowController::PresentRoutes() {
  // The popup hangs from the home page's route button, so without that button, or on another page,
  // the routes page opens instead.
  if (home_.route_button == nullptr || current_page_ != DesktopPage::kHome) {
    Select(DesktopPage::kRoutes);
    return;
  }
  // Closes an earlier popup first, so that route_popover_ and route_picker_ refer to the new one
  // alone.
  CloseRoutePopover();
  auto* popover = new QFrame(this, Qt::Popup | Qt::FramelessWindowHint);
  // Closing destroys the popup together with the picker inside it, so it is built afresh each
  // time.
  popover->setAttribute(Qt::WA_DeleteOnClose);
  // Lets the rounded corners of the surface show without a square window background behind them.
  popover->setAttribute(Qt::WA_TranslucentBackground);
  // A separate window does not take its parent's palette by itself. Here palette() is this
  // window's QWidget palette, not the palette namespace used for the colours.
  popover->setPalette(palette());
  popover->setFixedSize(kPopoverSize);
  auto* surface = new ProductSurface(palette::Card(), 16);
  ProductPin(surface, popover, 0);
  route_picker_ = MakeRoutePicker();
  // The button sits inside the popup it closes. Qt defers the deletion to the event loop, so the
  // handler can still finish.
  auto* close = new ActionButton({}, "xmark", [this] {
    CloseRoutePopover();
    if (current_page_ == DesktopPage::kRoutes) Select(DesktopPage::kHome);
  });
  close->setAccessibleName(ToQt(L("关闭")));
  close->setToolTip(ToQt(L("关闭")));
  close->setObjectName("routes-close");
  QWidget* header = ProductStack(
      {ProductText(L("选择线路"), 21, QFont::DemiBold), ProductSpacer(), close}, false, 12);
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);
  layout->addWidget(header);
  layout->addWidget(route_picker_, 1);
  ProductPin(content, surface, 22);
  route_popover_ = popover;
  // Fills the picker before the popup is shown, so that it does not first appear empty.
  UpdateRoutePicker();
  // Centres the popup 6 below the button: with the middle of the button's lower edge at (700,
  // 300), the corner goes to (420, 306).
  const QPoint below = home_.route_button->mapToGlobal(
      QPoint(home_.route_button->width() / 2, home_.route_button->height()));
  popover->move(below.x() - kPopoverSize.width() / 2, below.y() + 6);
  popover->show();
}

void MainWindowController::CloseRoutePopover() {
  if (route_popover_) route_popover_->close();
  route_popover_ = nullptr;
}

// Undoes either outcome of PresentRoutes: the popup is closed, and the routes page gives way to
// the home page.
void MainWindowController::DismissRoutes() {
  CloseRoutePopover();
  if (current_page_ == DesktopPage::kRoutes) Select(DesktopPage::kHome);
}

void MainWindowController::ShowToast(const std::string& message, bool success) {
  toast_dismiss_.stop();
  // The old toast is deleted only when control returns to the event loop; the new one is raised
  // above it meanwhile.
  if (toast_) toast_->deleteLater();
  QLabel* mark = ProductText(success ? "✓" : "!", 14, QFont::Bold,
                             success ? palette::Mint() : palette::Orange());
  mark->setWordWrap(false);
  QLabel* text = ProductText(message, 12, QFont::Medium);
  // Without wrapping, the size hint that PlaceToast uses is that of a single line.
  text->setWordWrap(false);
  auto* card = new ProductSurface(palette::Toast(), 12);
  ProductPin(ProductStack({mark, text}, false, 12), card, 14);
  // Made a child of body_ outside any layout, so it floats over the page and must be positioned by
  // hand. A child added this way stays hidden until show().
  card->setParent(body_);
  toast_ = card;
  PlaceToast();
  card->show();
  card->raise();
  // Starting the timer anew gives a replacement its full 3 seconds, even if the toast before it
  // had 1 second left.
  toast_dismiss_.start(kToastShown);
}

void MainWindowController::PlaceToast() {
  if (!toast_) return;
  const QSize wanted = toast_->sizeHint();
  // Keeps the toast in the bottom right corner and no wider than the body. In a body of 900 by
  // 600, a hint of 300 by 46 lands at (600, 554); a hint 1000 wide is cut to 900 and starts at 0.
  const int width = std::min(wanted.width(), body_->width());
  toast_->setGeometry(body_->width() - width, body_->height() - wanted.height(), width,
                      wanted.height());
}

void MainWindowController::FadeToast() {
  if (!toast_) return;
  auto* effect = new QGraphicsOpacityEffect(toast_);
  toast_->setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", toast_);
  fade->setDuration(ReducedMotion() ? 0 : kToastFadeMilliseconds);
  fade->setStartValue(1.0);
  fade->setEndValue(0.0);
  // Captures this toast rather than reading toast_ later, so a toast shown during the fade is not
  // deleted in its place.
  QPointer<QWidget> card(toast_);
  // Connected before start(), because with reduced motion the duration is 0 and the animation
  // finishes inside start() itself.
  QObject::connect(fade, &QPropertyAnimation::finished, this, [card] {
    if (card) card->deleteLater();
  });
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

bool MainWindowController::eventFilter(QObject* watched, QEvent* event) {
  // No layout places the toast, so it has to follow each resize of the body. The event is passed
  // on and not consumed.
  if (watched == body_ && event->type() == QEvent::Resize) PlaceToast();
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace tovik::menu
