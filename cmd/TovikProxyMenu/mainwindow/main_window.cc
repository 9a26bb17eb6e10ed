/*
 * Builds the window's sidebar, page area and settings page, and switches between pages that are
 * created the first time they are selected. Rebuild makes the widgets and ends in Select, which
 * takes the page from `pages_` or has BuildPage make it, shows it alone and then runs Update with
 * the stored snapshot. The current page and the snapshot survive a Rebuild; the pointers to the
 * old widgets do not. Clicks leave as strings through Send. The window's frame is written on
 * closing, or on destruction while still shown, and the constructor reads it back.
 */
#include "cmd/TovikProxyMenu/mainwindow/main_window.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/preferences/preferences.h"
#include "cmd/TovikProxyMenu/productui/palette.h"

namespace tovik::menu {
namespace {

// Equals the navigation button's width plus the sidebar's two side margins: 170 + 18 + 18 = 206.
// Changing one of them means changing the others.
constexpr int kSidebarWidth = 206;
constexpr int kNavigationWidth = 170;
constexpr int kNavigationHeight = 44;
// Where the window's position and size are kept between launches.
constexpr std::string_view kFrameKey = "TovikMainWindowCompact";
// Before every caption of a preview build, whose window shows sample data; never translated.
constexpr std::string_view kPreviewMark = "交互预览 · 演示数据  /  ";
// The application's identifier names a preview build with this part.
constexpr QStringView kPreviewIdentifierPart = u".productpreview.";

// A plain view whose children are laid out by hand.
QWidget* Container(QWidget* parent) {
  auto* view = new QWidget(parent);
  view->setAttribute(Qt::WA_TranslucentBackground);
  return view;
}

// A settings row: a title over a sentence, and the row's control at the trailing edge.
QWidget* SettingsRow(std::string_view title, std::string_view text, QWidget* control) {
  // Title and text arrive as source strings and are looked up here, so callers pass them without
  // L.
  QWidget* texts =
      ProductStack({ProductText(L(title), 14, QFont::DemiBold),
                    ProductText(L(text), 12, QFont::Normal, palette::SecondaryLabel())},
                   true, 7);
  QWidget* row = ProductStack({texts, ProductSpacer(), control}, false, 12);
  auto* card = new ProductSurface;
  ProductPin(row, card, 22);
  return card;
}

}  // namespace

MainWindowController::MainWindowController(std::string version) : version_(std::move(version)) {
  setWindowTitle("Tovik");
  resize(kDefaultContentSize);
  setMinimumSize(kMinimumContentSize);
  QPalette dark = palette();
  dark.setColor(QPalette::Window, palette::WindowBackground());
  dark.setColor(QPalette::WindowText, palette::Label());
  dark.setColor(QPalette::Base, palette::Card());
  dark.setColor(QPalette::Text, palette::Label());
  dark.setColor(QPalette::Button, palette::Card());
  dark.setColor(QPalette::ButtonText, palette::Label());
  dark.setColor(QPalette::PlaceholderText, palette::SecondaryLabel());
  dark.setColor(QPalette::Highlight, palette::Blue());
  setPalette(dark);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // On a 1920x1080 area starting at 0,0 the centres are (959, 539) and (499, 359), so a 1000x720
    // window moves to (460, 180).
    move(screen->availableGeometry().center() - rect().center());
  }
  // Comes after centring so that a stored frame wins; with nothing stored, the centred position
  // stays.
  if (const auto frame = ReadPreference(kFrameKey)) {
    restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*frame)));
  }
  toast_dismiss_.setSingleShot(true);
  QObject::connect(&toast_dismiss_, &QTimer::timeout, this, [this] { FadeToast(); });
  // Neither `action` nor `content_provider` is installed yet. That is fine here because the first
  // page is home, which the window builds itself.
  Rebuild();
}

MainWindowController::~MainWindowController() {
  // A window that was closed is hidden and wrote its frame in closeEvent, so only a visible one is
  // written here.
  if (isVisible()) SaveFrame();
}

void MainWindowController::SaveFrame() {
  // The geometry is binary; base64 makes it text that fits a string preference, and the
  // constructor decodes it.
  WritePreference(kFrameKey, saveGeometry().toBase64().toStdString());
}

void MainWindowController::Send(const std::string& text) const {
  // An empty std::function throws when called, and `action` is empty until the controller sets it.
  if (action) action(text);
}

// Drops every pointer into the old content before setCentralWidget deletes it. `home_` holds raw
// pointers, which would otherwise dangle.
void MainWindowController::Rebuild() {
  CloseRoutePopover();
  route_picker_ = nullptr;
  subscription_panel_ = nullptr;
  protection_ = nullptr;
  language_ = nullptr;
  home_ = {};
  // The provider keeps the pages it built; they must outlive this content.
  for (auto& [page, view] : pages_) {
    // Taking the view out of the old tree saves it from being deleted with that tree. Without a
    // parent it counts as a window of its own, so it is hidden. A view its owner has already
    // deleted reads as null and is skipped.
    if (provided_.contains(page) && view) {
      view->hide();
      view->setParent(nullptr);
    }
  }
  provided_.clear();
  pages_.clear();
  navigation_.clear();

  auto* root = new ProductSurface(palette::WindowBackground(), 0);
  auto* sidebar = new ProductSurface(palette::Sidebar(), 0);
  sidebar->setFixedWidth(kSidebarWidth);
  body_ = Container(nullptr);
  body_->installEventFilter(this);
  auto* columns = new QHBoxLayout(root);
  columns->setContentsMargins(0, 0, 0, 0);
  // At the default width of 1000 the body gets 1000 - 206 - 26 - 26 = 742 pixels.
  columns->setSpacing(26);
  columns->addWidget(sidebar);
  auto* body_column = new QVBoxLayout;
  body_column->setContentsMargins(0, 44, 26, 24);
  body_column->addWidget(body_);
  columns->addLayout(body_column, 1);

  QWidget* brand =
      ProductStack({ProductText("Tovik", 32, QFont::ExtraBold),
                    ProductText("YOUR AI, CONNECTED", 9, QFont::DemiBold, palette::Teal())},
                   true, 5);
  auto* top = new QVBoxLayout;
  top->setSpacing(8);
  top->addWidget(brand);
  top->addSpacing(22);
  for (DesktopPage page : kPrimaryPages) top->addWidget(MakeNavigation(page));
  auto* bottom = new QVBoxLayout;
  bottom->setSpacing(16);
  bottom->addWidget(MakeNavigation(DesktopPage::kSettings));
  bottom->addWidget(ProductText("Tovik " + version_, 10, QFont::Normal, palette::TertiaryLabel()));
  auto* side = new QVBoxLayout(sidebar);
  side->setContentsMargins(18, 54, 18, 24);
  side->addLayout(top);
  side->addStretch(1);
  side->addLayout(bottom);

  header_ = ProductText("", 27, QFont::Bold);
  caption_ = ProductText("", 12, QFont::Normal, palette::SecondaryLabel());
  content_host_ = Container(nullptr);
  // Pages share the single cell (0, 0) of this grid, and Select keeps one of them visible.
  auto* host_layout = new QGridLayout(content_host_);
  host_layout->setContentsMargins(0, 0, 0, 0);
  auto* body_layout = new QVBoxLayout(body_);
  body_layout->setContentsMargins(0, 0, 0, 0);
  body_layout->setSpacing(0);
  body_layout->addWidget(ProductStack({header_, caption_}, true, 7));
  body_layout->addSpacing(20);
  body_layout->addWidget(content_host_, 1);

  setCentralWidget(root);  // deletes the previous content
  // `pages_` is empty now, so this builds the current page only; the others follow when they are
  // next selected.
  Select(current_page_);
}

ActionButton* MainWindowController::MakeNavigation(DesktopPage page) {
  auto* button = new ActionButton(ToQt(PageTitle(page)), PageSymbol(page), [this, page] {
    // Selecting first means the receiver of the action already finds the new page current.
    Select(page);
    Send("page:" + std::string(RawValue(page)));
  });
  button->SetBorderless(true);
  button->SetLeftAligned(true);
  button->setFixedSize(kNavigationWidth, kNavigationHeight);
  button->setObjectName(ToQt("navigation-" + std::string(RawValue(page))));
  navigation_[page] = button;
  return button;
}

// The routes page lights Home and the network page lights Settings, so the sidebar still shows
// where the user is.
bool MainWindowController::IsNavigationSelected(DesktopPage page) const {
  if (page == current_page_) return true;
  return (page == DesktopPage::kHome && current_page_ == DesktopPage::kRoutes) ||
         (page == DesktopPage::kSettings && current_page_ == DesktopPage::kNetwork);
}

// Safe to call for the page already shown: it refreshes the sidebar, the title and the data
// without building anything twice.
void MainWindowController::Select(DesktopPage page) {
  current_page_ = page;
  for (auto& [button_page, button] : navigation_) {
    const bool selected = IsNavigationSelected(button_page);
    button->SetContentTint(selected ? palette::White() : palette::SecondaryLabel());
    button->SetLayerBackground(selected ? palette::Blue(0.18) : QColor(Qt::transparent), 11);
  }
  header_->setText(ToQt(PageTitle(page)));
  // The dots around the part make it match a whole component, as in
  // "local.tovik.productpreview.menu".
  const bool preview = QGuiApplication::desktopFileName().contains(kPreviewIdentifierPart);
  caption_->setText(
      ToQt((preview ? std::string(kPreviewMark) : std::string()) + PageCaption(page)));
  auto found = pages_.find(page);
  // The entry is a QPointer, so a page deleted elsewhere reads as null and is built again.
  QWidget* view = found != pages_.end() ? found->second.data() : nullptr;
  if (view == nullptr) {
    view = BuildPage(page);
    pages_[page] = view;
  } else if (page == DesktopPage::kRoutes) {
    // `route_picker_` may meanwhile have pointed at the popup's picker; this points it back at the
    // page. The cast relies on BuildPage storing nothing but a RoutePickerView under kRoutes.
    route_picker_ = static_cast<RoutePickerView*>(view);
  }
  if (view->parentWidget() != content_host_) {
    static_cast<QGridLayout*>(content_host_->layout())->addWidget(view, 0, 0);
  }
  for (auto& [built, built_view] : pages_) {
    if (built_view) built_view->setVisible(built_view == view);
  }
  // A new page has no data yet, so the last snapshot is applied at the end, once the page is in
  // place.
  Update(snapshot_);
}

QWidget* MainWindowController::PageView(DesktopPage page) const {
  const auto found = pages_.find(page);
  return found == pages_.end() ? nullptr : found->second.data();
}

ActionButton* MainWindowController::NavigationButton(DesktopPage page) const {
  const auto found = navigation_.find(page);
  return found == navigation_.end() ? nullptr : found->second;
}

QWidget* MainWindowController::BuildPage(DesktopPage page) {
  switch (page) {
    case DesktopPage::kHome:
      return MakeHome();
    case DesktopPage::kSubscription:
      subscription_panel_ = new SubscriptionPanel;
      return subscription_panel_;
    case DesktopPage::kRoutes:
      route_picker_ = MakeRoutePicker();
      return route_picker_;
    case DesktopPage::kSettings:
      return MakeSettings();
    case DesktopPage::kWebsites:
    case DesktopPage::kMobile:
    case DesktopPage::kNetwork:
      break;
  }
  QWidget* provided = content_provider ? content_provider(page) : nullptr;
  // The empty view is not entered in `provided_`, so it is deleted with the content. It stays
  // cached, and the provider is asked again only after a Rebuild.
  if (provided == nullptr) return new QWidget;
  provided_.insert(page);
  return provided;
}

QWidget* MainWindowController::MakeSettings() {
  language_ = new QComboBox;
  language_->addItems({QStringLiteral("简体中文"), QStringLiteral("English")});
  // The index follows the order of addItems, and the handler below relies on the same order.
  // QComboBox emits `activated` for a user's choice only, so setting the index in code sends
  // nothing.
  language_->setCurrentIndex(AppLanguage::Current() == kChinese ? 0 : 1);
  language_->setFont(ProductFont(13));
  language_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  QObject::connect(language_.data(), &QComboBox::activated, this,
                   [this](int index) { Send(index == 0 ? "language:zh" : "language:en"); });
  auto* check = new ActionButton(ToQt(L("打开检查")), "waveform.path.ecg", [this] {
    // Here the action goes out while settings is still the current page, the reverse of the
    // sidebar buttons.
    Send("page:network");
    Select(DesktopPage::kNetwork);
  });
  auto* update = new ActionButton(ToQt(L("检查更新…")), {}, [this] { Send("update"); });
  auto* help = new ActionButton(ToQt(L("打开帮助")), "arrow.up.right", [this] { Send("website"); });
  protection_ = new ActionButton(ToQt(L("停用规则保护")), {}, [this] { Send("protection"); });
  auto* quit = new ActionButton(ToQt(L("退出 Tovik")), "power", [this] { Send("quit"); });

  QWidget* background =
      ProductStack({ProductText(L("窗口与后台运行"), 14, QFont::DemiBold),
                    ProductText(L("关闭窗口后，加速继续在菜单栏运行。断开连接会保留已选服务的规则保"
                                  "护；退出 Tovik 会清理网络规则。"),
                                12, QFont::Normal, palette::SecondaryLabel()),
                    ProductStack({protection_, ProductSpacer(), quit}, false, 12)},
                   true, 14);
  auto* background_card = new ProductSurface;
  ProductPin(background, background_card, 22);
  QWidget* rows = ProductStack(
      {SettingsRow("显示语言", "更改后立即生效", language_),
       SettingsRow("代理兼容检查", "检查系统代理及服务绕过设置。", check),
       SettingsRow("应用更新", "查看最新版本和发布说明", update),
       SettingsRow("帮助与使用指南", "手机导入、网络设置与常见问题。", help), background_card},
      true, 14);
  for (QWidget* card : rows->findChildren<ProductSurface*>(Qt::FindDirectChildrenOnly)) {
    FillStack(rows, card);
  }
  // Index 2 is the row of buttons, after the title (0) and the text (1). Adding a view before it
  // shifts the index.
  FillStack(background, background->layout()->itemAt(2)->widget());
  return ProductScroll(rows);
}

void MainWindowController::Show(std::optional<DesktopPage> page) {
  if (page) Select(*page);
  // show() alone leaves a minimized window minimized.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void MainWindowController::closeEvent(QCloseEvent* event) {
  // The frame is saved while the window is still shown, and the popup is closed because it would
  // not go away with the page. The window object itself remains, so Show can bring it back.
  SaveFrame();
  CloseRoutePopover();
  if (on_close) on_close();
  QMainWindow::closeEvent(event);
}

}  // namespace tovik::menu
