/*
 * Builds the network page once and redraws it from a NetworkPage. The constructor creates the
 * labels, buttons and activity indicator with starting texts and stacks them; Show then copies the
 * page's fields to the widgets and decides nothing but the title's colour. Clicks go straight to
 * the handlers, so the panel keeps no state of the check.
 */
#include "cmd/TovikProxyMenu/networkcheck/network_panel.h"

#include <QVBoxLayout>

#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/productui/palette.h"

namespace tovik::menu {
namespace {

QColor ToneColor(NetworkPage::Tone tone) {
  switch (tone) {
    case NetworkPage::Tone::kAttention:
      return palette::Orange();
    case NetworkPage::Tone::kPassed:
      return palette::Mint();
    case NetworkPage::Tone::kStandard:
      break;
  }
  return palette::Label();
}

// A handler left empty does nothing.
std::function<void()> Safe(std::function<void()> handler) {
  // The closure owns its copy of the handler. The test is needed because calling an empty
  // std::function throws.
  return [handler = std::move(handler)] {
    if (handler) handler();
  };
}

}  // namespace

NetworkPanel::NetworkPanel(NetworkPanelHandlers handlers)
    : title_(ProductText(L("正在检查系统代理…"), 22, QFont::DemiBold)),
      description_(ProductText(L("请稍候。"), 14)),
      message_(ProductText("", 12, QFont::Normal, palette::SecondaryLabel())),
      reload_(new ActionButton(ToQt(L("重新检测")), {}, Safe(handlers.recheck))),
      activity_(new ActivityIndicator("network-working", ToQt(L("正在处理…")))),
      restore_(new ActionButton(ToQt(L("恢复设置…")), {}, Safe(handlers.restore))),
      action_(new ActionButton("", {}, Safe(handlers.apply_fix))),
      back_(new ActionButton(ToQt(L("返回概览")), {}, Safe(handlers.close))) {
  action_->MakeProminent();
  QWidget* buttons =
      ProductStack({reload_, activity_, restore_, ProductSpacer(), action_}, false, 10);
  QLabel* note = ProductText(
      L("此处检查系统代理及网站绕过设置。TUN 模式保持现有配置，不据此判断 Relay 链路是否直连。"),
      12, QFont::Normal, palette::SecondaryLabel());
  QWidget* stack = ProductStack({title_, description_, message_, buttons, note, back_}, true, 26);
  // The casts give the braced list a single element type, without which the loop would not
  // compile.
  for (QWidget* view : {static_cast<QWidget*>(title_), static_cast<QWidget*>(description_),
                        static_cast<QWidget*>(message_), buttons, static_cast<QWidget*>(note)}) {
    FillStack(stack, view);
  }
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 28, 20, 0);
  layout->addWidget(stack);
  // The stretch takes the spare height and keeps the stack at the top.
  layout->addStretch(1);
}

void NetworkPanel::Show(const NetworkPage& page) {
  title_->setText(ToQt(page.title));
  SetTextColor(title_, ToneColor(page.tone));
  description_->setText(ToQt(page.description));
  message_->setText(ToQt(page.message));
  activity_->SetRunning(page.busy);
  // The back button gets a text but is never disabled or hidden here, so the way out stays open
  // during a check.
  back_->setText(ToQt(page.back_title));
  action_->setText(ToQt(page.action_title));
  action_->setHidden(page.action_hidden);
  action_->setEnabled(page.action_enabled);
  reload_->setEnabled(page.reload_enabled);
  restore_->setHidden(page.restore_hidden);
  restore_->setEnabled(page.restore_enabled);
}

}  // namespace tovik::menu
