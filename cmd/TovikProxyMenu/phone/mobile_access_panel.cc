/*
 * Builds the phone page and runs its operations one at a time. A button or the one-second tick
 * ends in Perform or DownloadTo, which set busy_ and operation_, take a new generation_ number and
 * redraw; the completion compares that number with generation_ before it touches anything. A
 * finished run replaces state_, and Render with its two parts derives the widgets from state_,
 * busy_, operation_, needs_refresh_ and the account flags. UpdateContext feeds in the account and
 * the route. Handlers hold a QPointer to the panel, because a run or an open sheet can outlive it.
 */
#include "cmd/TovikProxyMenu/phone/mobile_access_panel.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <cmath>

#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/productui/palette.h"

namespace tovik::menu {
namespace {

// Serves both as the first command-line argument and as the operation_ value that rendering
// compares against, so the two uses must stay the same string.
constexpr std::string_view kList = "mobile-list";
constexpr std::string_view kCreate = "mobile-create";
constexpr std::string_view kRevoke = "mobile-revoke";
// Not a tool command: DownloadTo stores it in operation_ so that rendering and UpdateContext can
// tell a download from a run.
constexpr std::string_view kDownload = "profile-download";
// At most this many seconds left turns the countdown orange.
constexpr double kWarningSeconds = 900;

Moment Now() { return std::chrono::system_clock::now(); }

// Success means the text was read back and matches, so a clipboard that silently refuses the write
// counts as a failure and the caller can say so.
bool SystemClipboard(const std::string& text) {
  QClipboard* clipboard = QApplication::clipboard();
  if (clipboard == nullptr) return false;
  clipboard->clear();
  clipboard->setText(ToQt(text));
  return clipboard->text() == ToQt(text);
}

bool MessageBoxConfirm(const std::string& message, const std::string& detail,
                       const std::string& accept) {
  // exec() runs a nested event loop, so timers and run completions are still delivered while the
  // question is open.
  QMessageBox box;
  box.setText(ToQt(message));
  box.setInformativeText(ToQt(detail));
  QPushButton* first = box.addButton(ToQt(accept), QMessageBox::AcceptRole);
  box.addButton(ToQt(L("取消")), QMessageBox::RejectRole);
  box.setDefaultButton(first);
  box.exec();
  // Whatever else ends the box, such as the cancel button or the Escape key, counts as a refusal.
  return box.clickedButton() == first;
}

// A save sheet on `window`, named after the default file name; no file types imposed.
void SaveSheet(QWidget* window, const MobileAccessPanel::DestinationChosen& chosen) {
  auto* dialog = new QFileDialog(window);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->selectFile(ToQt(L("手机临时配置.conf")));
  // The dialog frees itself after closing; nobody keeps a pointer to it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // finished comes for acceptance and for cancelling, so `chosen` gets an answer either way. It is
  // captured by value because SaveSheet has long returned by then.
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen](int result) {
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty()) {
      chosen(files.front().toStdString());
    } else {
      chosen(std::nullopt);
    }
  });
  dialog->open();
}

QLabel* SecondaryText(int size) {
  return ProductText("", size, QFont::Normal, palette::SecondaryLabel());
}

// Callers pass the Chinese source string; L translates it here, once.
ActionButton* Borderless(std::string_view title, std::string_view symbol,
                         std::function<void()> handler, const char* identifier,
                         QColor tint = palette::SecondaryLabel()) {
  auto* button = new ActionButton(ToQt(L(title)), symbol, std::move(handler));
  button->setObjectName(identifier);
  button->SetBorderless(true);
  button->SetContentTint(tint);
  return button;
}

ActionButton* Prominent(std::string_view title, std::string_view symbol,
                        std::function<void()> handler, const char* identifier) {
  auto* button = new ActionButton(ToQt(L(title)), symbol, std::move(handler));
  button->setObjectName(identifier);
  button->MakeProminent();
  button->setFixedHeight(40);
  return button;
}

// A numbered step: a round badge with the digit, the title beside it, the detail below.
QWidget* Instruction(std::string_view digit, std::string_view title, std::string_view detail) {
  auto* badge = new ProductSurface(palette::Blue(0.16), 12);
  badge->setFixedSize(24, 24);
  QLabel* number = ProductText(digit, 12, QFont::DemiBold, palette::Blue());
  number->setAlignment(Qt::AlignCenter);
  ProductPin(number, badge, 0);
  // The flag of ProductStack picks the axis: false puts the badge and the title side by side, true
  // puts the detail under them.
  QWidget* row = ProductStack({badge, ProductText(L(title), 14, QFont::DemiBold)}, false, 8);
  QWidget* block = ProductStack(
      {row, ProductText(L(detail), 13, QFont::Normal, palette::SecondaryLabel())}, true, 8);
  block->setObjectName(ToQt("phone-instruction-" + std::string(digit)));
  return block;
}

QString CheckHost() { return QUrl(ToQt(kPhoneCheckUrl)).host(); }

}  // namespace

// Unset options get the panel's own versions, apart from `run`, which has no fallback: the owner
// must supply it before the first Refresh or tick.
MobileAccessPanel::MobileAccessPanel(Options options) : options_(std::move(options)) {
  if (!options_.choose_destination) options_.choose_destination = SaveSheet;
  if (!options_.copy_to_clipboard) options_.copy_to_clipboard = SystemClipboard;
  if (!options_.confirm) options_.confirm = MessageBoxConfirm;
  timer_.setInterval(std::chrono::seconds(1));
  connect(&timer_, &QTimer::timeout, this, &MobileAccessPanel::Tick);
  // Must come before Render, which dereferences the views_ pointers that are null until the page
  // is built.
  BuildPage();
  Render();
}

MobileAccessPanel::~MobileAccessPanel() = default;

// The labels and activity indicators are created first because the two card builders place them in
// their rows.
void MobileAccessPanel::BuildPage() {
  views_.notice = SecondaryText(12);
  views_.notice->setObjectName("phone-notice");
  views_.countdown = ProductText("", 26, QFont::DemiBold, palette::Blue());
  // Digits of equal width keep the countdown from shifting sideways as it changes each second.
  views_.countdown->setFont(ProductFont(26, QFont::DemiBold, /*monospaced_digits=*/true));
  views_.expiry = SecondaryText(11);
  views_.binding = SecondaryText(11);
  views_.create_activity = new ActivityIndicator("phone-generating", ToQt(L("正在生成…")));
  views_.refresh_activity = new ActivityIndicator("phone-refreshing", ToQt(L("正在刷新…")));
  views_.revoke_activity = new ActivityIndicator("phone-revoking", ToQt(L("正在停用…")));
  views_.download_activity = new ActivityIndicator("phone-downloading", ToQt(L("正在下载…")));

  QWidget* setup = BuildSetupCard();
  QWidget* validity = BuildValidityCard();
  QLabel* note = ProductText(L("重新生成后旧地址失效，手机需重新导入。"), 12, QFont::Normal,
                             palette::SecondaryLabel());
  QWidget* page = ProductStack({setup, views_.notice, validity, views_.binding, note}, true, 16);
  for (QWidget* view : {setup, static_cast<QWidget*>(views_.notice), validity,
                        static_cast<QWidget*>(views_.binding), static_cast<QWidget*>(note)}) {
    FillStack(page, view);
  }
  ProductPin(ProductScroll(page), this, 0);
}

QWidget* MobileAccessPanel::BuildSetupCard() {
  QPointer<MobileAccessPanel> self(this);
  // Turns a member function into a click handler that does nothing once the panel is gone. data()
  // is needed because QPointer has no ->* operator.
  auto weak = [self](void (MobileAccessPanel::*action)()) {
    return [self, action] {
      if (self) (self.data()->*action)();
    };
  };
  views_.create = Prominent("生成并复制配置", "doc.badge.plus", weak(&MobileAccessPanel::Generate),
                            "phone-create");
  views_.copy_profile = Prominent(
      "复制配置地址", "doc.on.doc",
      [self] {
        if (self) self->CopyProfileAddress(false);
      },
      "phone-copy-profile");
  views_.regenerate = Borderless("重新生成并复制", "arrow.clockwise",
                                 weak(&MobileAccessPanel::Generate), "phone-regenerate");
  views_.save = Borderless("保存配置文件", "square.and.arrow.down",
                           weak(&MobileAccessPanel::SaveProfile), "phone-export");
  views_.more =
      Borderless("更多操作", "chevron.down", weak(&MobileAccessPanel::ToggleMore), "phone-more");
  views_.more->SetButtonFont(ProductFont(12));
  views_.check = Borderless("复制 IP 检查网址", "doc.on.doc",
                            weak(&MobileAccessPanel::CopyCheckUrl), "phone-copy-ip");
  views_.check->SetButtonFont(ProductFont(12));
  views_.check->setToolTip(ToQt(LF("在手机打开 %@，可选检查出口 IP。检查网站需包含在加速规则中。",
                                   {CheckHost().toStdString()})));

  QWidget* titles = ProductStack(
      {ProductText(L("导入到 Shadowrocket"), 18, QFont::DemiBold),
       ProductText(L("节点与加速规则，一次导入。"), 12, QFont::Normal, palette::SecondaryLabel())},
      true, 6);
  // The create and copy buttons share this end of the header; RenderControls shows one and hides
  // the other.
  QWidget* header = ProductStack(
      {titles, ProductSpacer(), views_.create_activity, views_.create, views_.copy_profile}, false,
      12);
  QWidget* steps = ProductStack(
      {Instruction("1", "下载并使用配置",
                   "打开 Shadowrocket「配置」，点右上角「＋」，粘贴地址，下载后选择「使用配置」。"),
       Instruction("2", "开启手机连接", "返回首页，将「全局路由」设为「配置」，再打开连接开关。")},
      false, 24);
  // Relies on ProductStack using a QBoxLayout. Equal stretch gives both steps the same width, and
  // each item has to be a widget, since widget() is null for a spacer.
  auto* steps_layout = static_cast<QBoxLayout*>(steps->layout());
  for (int i = 0; i < steps_layout->count(); ++i) {
    steps_layout->setStretch(i, 1);
    steps_layout->setAlignment(steps_layout->itemAt(i)->widget(), Qt::AlignTop);
  }
  QWidget* tools = ProductStack(
      {views_.more, views_.download_activity, ProductSpacer(), views_.check}, false, 8);
  tools->setFixedHeight(34);
  // One container for both buttons lets RenderControls fold them by hiding a single widget.
  views_.extra_actions = ProductStack({views_.regenerate, views_.save, ProductSpacer()}, false, 8);
  views_.extra_actions->setFixedHeight(34);
  QWidget* content = ProductStack({header, steps, tools, views_.extra_actions}, true, 18);
  for (QWidget* row : {header, steps, tools, views_.extra_actions}) FillStack(content, row);
  auto* card = new ProductSurface();
  card->setObjectName("phone-setup");
  ProductPin(content, card, 22);
  return card;
}

QWidget* MobileAccessPanel::BuildValidityCard() {
  QPointer<MobileAccessPanel> self(this);
  views_.reload = new ActionButton(ToQt(L("刷新状态")), "arrow.clockwise", [self] {
    if (self) self->Perform({std::string(kList)}, false);
  });
  views_.reload->setObjectName("phone-refresh");
  views_.reload->setToolTip(ToQt(L("更新有效期与配置状态")));
  views_.revoke = Borderless(
      "停用配置", "xmark.shield",
      [self] {
        if (self) self->Revoke();
      },
      "phone-revoke", palette::Orange());
  QWidget* times =
      ProductStack({ProductText(L("剩余使用时间"), 10, QFont::Medium, palette::SecondaryLabel()),
                    views_.countdown, views_.expiry},
                   true, 6);
  QWidget* actions = ProductStack(
      {views_.refresh_activity, views_.reload, views_.revoke_activity, views_.revoke}, false, 8);
  QWidget* row = ProductStack({times, ProductSpacer(), actions}, false, 12);
  auto* card = new ProductSurface();
  card->setObjectName("phone-validity");
  ProductPin(row, card, 18);
  return card;
}

// Reads the clock on each call, so the answer can turn false without any new server answer. True
// implies that state_ holds a first access, which CanUseProfile relies on.
bool MobileAccessPanel::Usable() const {
  const PhoneAccess* first = state_ ? state_->First() : nullptr;
  return subscription_active_ && first != nullptr && first->Usable(Now()) && !needs_refresh_;
}

// Asks whatever the account state is; while something is in flight the request is dropped, not
// queued.
void MobileAccessPanel::Refresh() { Perform({std::string(kList)}, false); }

// Starts every tool run. The state is set before `run` is called, so even a completion delivered
// from inside that call finds it in order. For {"mobile-revoke", id}, operation_ becomes
// "mobile-revoke".
void MobileAccessPanel::Perform(std::vector<std::string> arguments, bool copy_result) {
  if (busy_) return;
  busy_ = true;
  operation_ = arguments.empty() ? std::nullopt : std::optional(arguments.front());
  const std::uint64_t generation = ++generation_;
  // Stamped at the start of any run, also one that later fails, so the tick does not retry every
  // second. A create started 15 seconds after a list puts off the next automatic list to about
  // second 35.
  last_refresh_ = Now();
  Render();
  QPointer<MobileAccessPanel> self(this);
  // The route is captured as it is now; RunFinished compares it with the route selected at the
  // end.
  options_.run(arguments, [self, generation, arguments, route = selected_route_,
                           copy_result](ToolResult result) {
    if (!self || self->generation_ != generation) return;
    self->RunFinished(arguments, route, copy_result, result);
  });
}

// busy_ is cleared first because CopyProfileAddress at the end would otherwise refuse, and because
// each redraw below reads it.
void MobileAccessPanel::RunFinished(const std::vector<std::string>& arguments,
                                    const std::string& route, bool copy_result,
                                    const ToolResult& result) {
  busy_ = false;
  operation_.reset();
  if (result.message) {
    // Set before ShowFailure, whose redraw already depends on needs_refresh_.
    MarkRefreshNeeded(arguments);
    ShowFailure(L(*result.message));
    return;
  }
  // An answer without data and one that cannot be decoded end the same way, and state_ keeps the
  // last good answer in both.
  auto decoded = result.data ? DecodePhoneState(*result.data)
                             : base::Result<PhoneState>(std::unexpected(base::Error("no data")));
  if (!decoded) {
    MarkRefreshNeeded(arguments);
    ShowFailure(L("手机连接操作未完成，请检查网络后重试"));
    return;
  }
  const PhoneAccess* old_first = state_ ? state_->First() : nullptr;
  // The id is copied out because replacing state_ below leaves old_first dangling.
  const std::optional<std::string> old_id = old_first ? std::optional(old_first->id) : std::nullopt;
  state_ = std::move(*decoded);
  needs_refresh_ = false;
  const PhoneAccess* first = state_->First();
  // A create binds its route if the computer's route is the same at start and end: "A" then "A"
  // stores "A", "A" then "B" stores an empty string. After other runs the binding is dropped once
  // the first access has gone or has another id.
  if (!arguments.empty() && arguments.front() == kCreate) {
    bound_route_ = selected_route_ == route ? route : std::string();
  } else if (old_id && (first == nullptr || first->id != *old_id)) {
    bound_route_.clear();
  }
  if (!copy_result) {
    Render();
  } else if (Usable()) {
    Render();
    CopyProfileAddress(true);
  } else {
    // The run itself succeeded, yet without a usable access the outcome is unclear, so it is
    // treated like a failed change.
    needs_refresh_ = true;
    ShowFailure(L("未取得可用的配置地址，请刷新状态。"));
  }
}

// A flag that is already set stays set after a failed list, as the result of the earlier change is
// still unknown.
void MobileAccessPanel::MarkRefreshNeeded(const std::vector<std::string>& arguments) {
  // A failed list never blocks the other actions; a failed change does until a list succeeds.
  if (!needs_refresh_ && !arguments.empty() && arguments.front() == kList) return;
  needs_refresh_ = true;
}

// Render resets the notice's text, colour and visibility, so the failure has to be written after
// it. The text lasts until the next Render, for example at the start of the next list.
void MobileAccessPanel::ShowFailure(const std::string& text) {
  Render();
  views_.notice->setVisible(true);
  views_.notice->setText(ToQt(text));
  SetTextColor(views_.notice, palette::Orange());
}

// Serves both the create and the regenerate button. With an inactive account it leads to the
// account page instead, even while something is in flight.
void MobileAccessPanel::Generate() {
  if (!subscription_active_) {
    if (activate) activate();
    return;
  }
  if (busy_ || needs_refresh_) return;
  const PhoneAccess* first = state_ ? state_->First() : nullptr;
  // Asks just when a live configuration would be cut off; an expired or revoked one is replaced
  // without a question.
  if (first != nullptr && !first->Invalidated(Now()) &&
      !options_.confirm(L("重新生成手机配置？"),
                        L("当前手机连接会断开，旧配置地址立即失效。新配置有效期为 6 "
                          "小时，手机需重新导入。"),
                        L("重新生成"))) {
    return;
  }
  show_more_ = false;
  Perform({std::string(kCreate)}, true);
}

// Usable() stands before the dereference of state_ and guards it. Callers may dereference
// ProfileUrl() after a true result.
bool MobileAccessPanel::CanUseProfile() const {
  return !busy_ && Usable() && state_->First()->ProfileUrl().has_value();
}

void MobileAccessPanel::CopyProfileAddress(bool just_generated) {
  if (!CanUseProfile()) return;
  const QUrl url = *state_->First()->ProfileUrl();
  // Full encoding yields plain ASCII text to paste; a space in the path becomes %20.
  const bool ok = options_.copy_to_clipboard(url.toString(QUrl::FullyEncoded).toStdString());
  if (ok) {
    Toast("配置地址已复制，在手机中下载并使用。", true);
  } else if (just_generated) {
    Toast("配置已生成，复制失败，请点击复制配置地址。", false);
  } else {
    Toast("复制失败，请重试。", false);
  }
}

void MobileAccessPanel::Revoke() {
  const PhoneAccess* first = state_ ? state_->First() : nullptr;
  if (busy_ || needs_refresh_ || first == nullptr) return;
  // Copied before asking, since a list that finishes behind the open question replaces state_ and
  // would invalidate `first`. The command also keeps naming the access the question was about.
  const std::string id = first->id;
  if (options_.confirm(L("停用这份手机配置？"),
                       L("手机连接会断开，设备名额会释放，原配置地址将失效。"), L("停用配置"))) {
    Perform({std::string(kRevoke), id}, false);
  }
}

void MobileAccessPanel::CopyCheckUrl() {
  const bool ok = options_.copy_to_clipboard(std::string(kPhoneCheckUrl));
  Toast(ok ? "已复制检查网址" : "复制失败，请重试。", ok);
}

// Redraws the controls alone, so a failure text in the notice survives folding and unfolding.
void MobileAccessPanel::ToggleMore() {
  show_more_ = !show_more_;
  RenderControls();
}

void MobileAccessPanel::Render() {
  SetTextColor(views_.notice, palette::SecondaryLabel());
  // An empty operation_ compares unequal to any name, so both flags are false when idle.
  const bool listing = operation_ == kList;
  const bool revoking = operation_ == kRevoke;
  views_.refresh_activity->SetRunning(listing);
  views_.revoke_activity->SetRunning(revoking);
  views_.reload->setText(ToQt(L(listing ? "正在刷新…" : "刷新状态")));
  views_.revoke->setText(ToQt(L(revoking ? "正在停用…" : "停用配置")));
  // Stays enabled while needs_refresh_ is set, because a successful list is the way out of that
  // state.
  views_.reload->setEnabled(!busy_ && subscription_active_);

  // The first matching reason wins: account, pending refresh, nothing listed yet, not configured,
  // offline.
  std::string_view notice;
  if (!subscription_active_) {
    notice = subscription_known_ ? "订阅暂不可用，处理后即可生成手机配置。"
                                 : "开通订阅后即可使用电脑加速和手机临时连接。";
  } else if (needs_refresh_) {
    notice = "请刷新状态，确认当前配置后再继续。";
  } else if (!state_) {
    notice = "正在准备手机连接信息。";
  } else if (!state_->configured) {
    notice = "手机入口尚未配置，请联系管理员。";
  } else if (!state_->available) {
    notice = "手机入口暂时离线，请稍后刷新。";
  }
  views_.notice->setText(notice.empty() ? QString() : ToQt(L(notice)));
  views_.notice->setVisible(!notice.empty());

  views_.binding->setText(ToQt(bound_route_.empty() ? L("手机沿用生成时的线路，不随电脑切换。")
                                                    : LF("当前手机配置线路：%@", {bound_route_})));
  RenderControls();
  RenderTime();
}

// Kept apart from Render so that ToggleMore and RenderTime can update the buttons without
// resetting the notice. It must not call RenderTime, which calls back into it.
void MobileAccessPanel::RenderControls() {
  const bool creating = operation_ == kCreate;
  const bool in_change = creating || operation_ == kRevoke;
  const bool usable = Usable();
  // A list or download leaves the copy button in place but disabled; a create or revoke swaps in
  // the create button, whose title shows the progress.
  const bool ready = usable && !in_change;
  const PhoneAccess* first = state_ ? state_->First() : nullptr;

  views_.create->setVisible(!ready);
  views_.copy_profile->setVisible(ready);
  std::string_view create_title = "生成并复制配置";
  if (creating) {
    create_title = "正在生成…";
  } else if (operation_ == kRevoke) {
    create_title = "正在停用…";
  } else if (!subscription_active_) {
    create_title = "查看我的订阅";
  } else if (needs_refresh_) {
    create_title = "请先刷新状态";
  } else if (first != nullptr) {
    create_title = "重新生成并复制配置";
  }
  views_.create->setText(ToQt(L(create_title)));
  bool create_enabled = false;
  if (!busy_ && !needs_refresh_) {
    // With an inactive account the button stays clickable because it then opens the account page;
    // otherwise the server must be known to be configured and online.
    create_enabled = !subscription_active_ || (state_ && state_->configured && state_->available);
  }
  views_.create->setEnabled(create_enabled);
  views_.create_activity->SetRunning(creating);

  const bool profile_enabled = usable && !busy_;
  views_.copy_profile->setEnabled(profile_enabled);
  views_.regenerate->setEnabled(profile_enabled);
  views_.save->setEnabled(profile_enabled);
  views_.more->setVisible(ready);
  views_.more->setEnabled(!busy_);
  views_.more->setText(ToQt(L(show_more_ ? "收起" : "更多操作")));
  views_.more->SetSymbol(show_more_ ? "chevron.up" : "chevron.down");
  views_.extra_actions->setVisible(show_more_ && ready);
  const bool downloading = operation_ == kDownload;
  views_.download_activity->SetRunning(downloading);
  views_.save->setText(ToQt(L(downloading ? "正在下载…" : "保存配置文件")));
  // Asks for an access that is not yet invalidated rather than a usable one, so an inactive
  // account or an unfamiliar status can still be disabled.
  views_.revoke->setEnabled(!busy_ && !needs_refresh_ && first != nullptr &&
                            !first->Invalidated(Now()));
}

void MobileAccessPanel::RenderTime() {
  const PhoneAccess* first = state_ ? state_->First() : nullptr;
  // No access and an expiry that cannot be parsed both give an empty value and the same "not
  // started" text.
  const std::optional<Moment> expiry =
      first ? ProductDate(first->expires_at) : std::optional<Moment>();
  if (!expiry) {
    views_.countdown->setText(ToQt(L("未开始计时")));
    SetTextColor(views_.countdown, palette::SecondaryLabel());
    views_.expiry->setText(ToQt(L("生成后开始计时。")));
    return;
  }
  const double remaining = std::chrono::duration<double>(*expiry - Now()).count();
  // Rounds down and stops at zero: 59.7 seconds count as 59, and -3 as 0.
  views_.countdown->setText(ToQt(ProductDuration(std::max(std::floor(remaining), 0.0))));
  SetTextColor(views_.countdown, remaining > kWarningSeconds ? palette::Blue() : palette::Orange());
  views_.expiry->setText(ToQt(LF("有效期至 %@", {ProductDateLabel(*expiry)})));
  // Overrides the countdown just written. The controls are redrawn because expiry changes Usable()
  // without any run, and the copy button has to give way to the create button.
  if (first->Invalidated(Now())) {
    views_.countdown->setText(ToQt(L(first->status == "revoked" ? "已停用" : "已到期")));
    SetTextColor(views_.countdown, palette::Orange());
    RenderControls();
  }
}

// The timer runs just while the page is visible, so a hidden page sends no automatic lists.
void MobileAccessPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  timer_.start();
}

void MobileAccessPanel::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_.stop();
}

// last_refresh_ starts in the distant past, so the first tick with an active account lists at
// once.
void MobileAccessPanel::Tick() {
  RenderTime();
  if (Elapsed(last_refresh_, Now(), kPhoneRefreshInterval) && !busy_ && subscription_active_) {
    Perform({std::string(kList)}, false);
  }
}

void MobileAccessPanel::UpdateContext(const DesktopSnapshot& snapshot) {
  const bool known = snapshot.subscription.has_value();
  // Redrawing on account changes alone keeps frequent snapshots from wiping a failure text. A new
  // route needs no redraw, as it is read when a run starts and ends.
  const bool changed = snapshot.activated != subscription_active_ || known != subscription_known_;
  subscription_active_ = snapshot.activated;
  subscription_known_ = known;
  selected_route_ = snapshot.route;
  // Losing the account ends a download without a toast: the new number makes a late completion
  // drop out. Tool runs are left to finish.
  if (!subscription_active_ && operation_ == kDownload) {
    ++generation_;
    DropDownload();
    busy_ = false;
    operation_.reset();
  }
  if (changed) Render();
}

// Status and expiry may differ, for example after "ready" turned into "online"; the id and the
// address decide.
bool MobileAccessPanel::SameAccess(const PhoneAccess& copy) const {
  const PhoneAccess* first = state_ ? state_->First() : nullptr;
  return first != nullptr && first->id == copy.id && first->profile_url == copy.profile_url;
}

void MobileAccessPanel::SaveProfile() {
  if (!CanUseProfile() || !isVisible()) return;
  // A copy, because the sheet answers later and a list can replace state_ in the meantime.
  const PhoneAccess copy = *state_->First();
  const QUrl url = *copy.ProfileUrl();
  QPointer<MobileAccessPanel> self(this);
  options_.choose_destination(window(), [self, copy, url](std::optional<std::string> path) {
    if (!self || !path) return;
    // Lists go on while the sheet is open, so everything is checked again before the download
    // starts.
    if (self->busy_ || !self->Usable() || !self->SameAccess(copy)) {
      self->Toast("配置已变更，请重新保存。", false);
      return;
    }
    self->DownloadTo(copy, url, *path);
  });
}

// The caller has made sure that nothing is in flight. Sharing busy_ and generation_ with Perform
// keeps lists out while the download runs.
void MobileAccessPanel::DownloadTo(const PhoneAccess& copy, const QUrl& url,
                                   const std::string& destination) {
  busy_ = true;
  operation_ = std::string(kDownload);
  const std::uint64_t generation = ++generation_;
  Render();
  QPointer<MobileAccessPanel> self(this);
  profile_download_ = std::make_unique<PhoneProfileDownload>(
      url, options_.profile_configuration,
      [self, generation, copy, destination](std::optional<std::string> profile) {
        if (!self || self->generation_ != generation) return;
        self->DownloadFinished(copy, destination, std::move(profile));
      });
}

void MobileAccessPanel::DownloadFinished(const PhoneAccess& copy, const std::string& destination,
                                         std::optional<std::string> profile) {
  // Goes first, since this runs inside the download's own completion and the object must be
  // detached before anything else happens.
  DropDownload();
  busy_ = false;
  operation_.reset();
  Render();
  if (!profile) {
    Toast("配置下载失败，可以重试或复制配置地址。", false);
  } else if (!Usable() || !SameAccess(copy)) {
    Toast("配置已到期，请重新生成。", false);
  } else if (WritePrivatePhoneProfile(*profile, destination)) {
    Toast("配置已保存，可以通过隔空投送导入手机。", true);
  } else {
    Toast("文件未能保存，请重新选择保存位置。", false);
  }
}

void MobileAccessPanel::DropDownload() {
  // Called from the download's own completion too, so it goes once control has left it.
  if (PhoneProfileDownload* download = profile_download_.release()) {
    download->Cancel();
    download->deleteLater();
  }
}

// Takes the Chinese source string and translates it here.
void MobileAccessPanel::Toast(std::string_view text, bool success) const {
  if (toast) toast(L(text), success);
}

}  // namespace tovik::menu
