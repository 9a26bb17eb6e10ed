/*
 * Builds the page once in the constructor and afterwards only rewrites its labels and bar from the
 * snapshot given to Update. Headline chooses the title, and UsedShare turns the account's counters
 * into a fraction that the bar keeps as whole steps and Progress turns back.
 */
#include "cmd/TovikProxyMenu/productui/subscription_panel.h"

#include <algorithm>
#include <string>

#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/models/traffic.h"
#include "cmd/TovikProxyMenu/productui/kit.h"
#include "cmd/TovikProxyMenu/productui/palette.h"

namespace tovik::menu {
namespace {

// The bar counts in steps this fine.
constexpr int kProgressSteps = 1000;

QWidget* Metric(std::string_view caption, QLabel* value) {
  QWidget* column =
      ProductStack({ProductText(L(caption), 11, QFont::Normal, palette::SecondaryLabel()), value},
                   /*vertical=*/true, 8);
  // As wide as its texts: the row's spacer takes the rest.
  column->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  return column;
}

// The reading states come first, so a failed read is announced even when the snapshot still
// carries an account, whose figures Update goes on showing. The account is dereferenced only after
// the check that it exists.
std::string Headline(const DesktopSnapshot& snapshot, Moment now) {
  if (snapshot.state == "loading" || snapshot.state == "loading-subscription") {
    return L("正在读取订阅");
  }
  if (snapshot.state == "subscription-error") return L("订阅读取失败");
  if (!snapshot.subscription) return L("尚未激活订阅");
  return snapshot.subscription->Reason(now);
}

// A quota below 1 gives 0 and avoids a division by zero. Only the upper end is limited here: 5000
// of 1000 gives 1, while -5 of 1000 gives -0.005, which Update raises to 0.
double UsedShare(const DesktopSubscription& account) {
  if (account.quota < 1) return 0;
  return std::min(1.0, static_cast<double>(account.used) / static_cast<double>(account.quota));
}

}  // namespace

SubscriptionPanel::SubscriptionPanel()
    : title_(ProductText("", 23, QFont::DemiBold)),
      detail_(ProductText("", 12, QFont::Normal, palette::SecondaryLabel())),
      remaining_(ProductText(kNoValue, 30, QFont::DemiBold)),
      progress_(new QProgressBar),
      usage_(ProductText("", 12, QFont::Normal, palette::SecondaryLabel())),
      expiry_(ProductText(kNoValue, 14, QFont::Medium)),
      devices_(ProductText(kNoValue, 14, QFont::Medium)) {
  progress_->setRange(0, kProgressSteps);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(6);
  progress_->setStyleSheet(
      "QProgressBar { background: rgba(255,255,255,20); border: none; border-radius: 3px; }"
      "QProgressBar::chunk { background: rgb(10,132,255); border-radius: 3px; }");
  QWidget* metrics =
      ProductStack({Metric("订阅有效期", expiry_), Metric("设备使用", devices_), ProductSpacer()},
                   /*vertical=*/false, 48);
  QWidget* content =
      ProductStack({title_, detail_, remaining_, progress_, usage_, metrics}, true, 12);
  FillStack(content, progress_);
  FillStack(content, metrics);
  auto* card = new ProductSurface(palette::Card(), 18);
  ProductPin(content, card, 24);
  QWidget* page = ProductStack({card}, true, 18);
  FillStack(page, card);
  ProductPin(ProductScroll(page), this, 0);
}

double SubscriptionPanel::Progress() const {
  return static_cast<double>(progress_->value()) / kProgressSteps;
}

void SubscriptionPanel::Update(const DesktopSnapshot& snapshot, Moment now) {
  const auto& account = snapshot.subscription;
  title_->setText(ToQt(Headline(snapshot, now)));
  // The colour depends on the active flag alone, so an active account that has used up its data
  // keeps a mint headline.
  SetTextColor(title_, account && account->active ? palette::Mint() : palette::Label());
  remaining_->setText(ToQt(snapshot.quota));
  // The labels outlive each snapshot, so without an account every account field is reset, or the
  // previous figures would stay on the page.
  if (!account) {
    detail_->setText(ToQt(L("开通订阅后即可使用电脑加速和手机临时连接。")));
    usage_->setText(ToQt(L("订阅生效后显示流量使用与有效期。")));
    expiry_->setText(ToQt(kNoValue));
    devices_->setText(ToQt(kNoValue));
    progress_->setValue(0);
    return;
  }
  detail_->setText(ToQt(L("额度与设备名额由电脑和手机在线共用。")));
  usage_->setText(
      ToQt(LF("已用 %@ / 总计 %@", {ByteCountText(std::max<std::int64_t>(account->used, 0)),
                                    ByteCountText(std::max<std::int64_t>(account->quota, 0))})));
  // QProgressBar ignores values outside its range, so a negative step count would leave the old
  // bar standing. A quarter used becomes 250 steps.
  progress_->setValue(std::max(0, static_cast<int>(UsedShare(*account) * kProgressSteps)));
  expiry_->setText(
      ToQt(account->expires_at ? ProductDateLabel(*account->expires_at) : L("未提供到期时间")));
  devices_->setText(ToQt(LF("%d / %d 台在线", {account->online_devices, account->device_limit})));
}

}  // namespace tovik::menu
