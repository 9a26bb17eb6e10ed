/*
 * Turns the list of acceleration rules into a searchable column of service cards and passes clicks
 * back to the owner. Update groups the rules, stores them with the loading, pending and permission
 * state, and calls Render when something the list depends on has changed. Render filters by the
 * search text, reuses cards by service id, adds a notice where needed and leaves Arrange to bring
 * the layout in line. A click on a switch goes through the callback set by InstallCallbacks, which
 * looks the service up again in services_ before calling change.
 */
#include "cmd/TovikProxyMenu/services/services_panel.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QLocale>
#include <QScrollBar>
#include <algorithm>

#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/productui/palette.h"

namespace tovik::menu {
namespace {

constexpr std::string_view kDomainSeparator = "  ·  ";

// The text is an untranslated string that points at a literal in ConditionOf; Show passes it
// through L before display.
struct CardCondition {
  std::string_view text;
  QColor color;
};

// A pending request wins over the stored state, so a service that is still off already reads
// "正在启用…" once its request waits. Partly enabled services need their own case because Selected()
// is false for them and they would otherwise read as unused.
CardCondition ConditionOf(const AccelerationService& service, std::optional<bool> pending) {
  if (pending) return {*pending ? "正在启用…" : "正在停用…", palette::Blue()};
  if (service.Mixed()) return {"部分启用，开启可补全", palette::SecondaryLabel()};
  if (service.Selected()) return {"通过 Tovik 加速", palette::Mint()};
  return {"使用原有网络", palette::SecondaryLabel()};
}

std::string DomainText(const AccelerationService& service) {
  std::string text;
  for (const AccelerationChoice& rule : service.rules) {
    if (!text.empty()) text += kDomainSeparator;
    text += rule.value;
  }
  return text;
}

bool ContainsText(const std::string& haystack, const QString& needle) {
  return ToQt(haystack).contains(needle, Qt::CaseInsensitive);
}

}  // namespace

// Builds the fixed widget tree; the state line, domains and details text stay blank until the
// first Show. The object names are set only here, and ContainsVisibleService relies on the card's
// own one being the service name.
ServiceCard::ServiceCard(const AccelerationService& service)
    : name_(ProductText(service.name, 16, QFont::DemiBold)),
      condition_(ProductText("", 12)),
      domains_(ProductText("", 11, QFont::Normal, palette::SecondaryLabel())),
      toggle_(new QCheckBox),
      activity_(new ActivityIndicator(ToQt("service-saving-" + service.id), ToQt(L("正在保存…")))),
      details_(new ActionButton(QString())) {
  setObjectName(ToQt(service.name));
  toggle_->setObjectName(ToQt(service.id));
  toggle_->setAccessibleName(ToQt(service.name));
  // clicked fires for a user's click but not for setChecked, so Show can set the switch without
  // sending a request back. The callback is read at click time, so it can be installed after
  // construction.
  connect(toggle_, &QCheckBox::clicked, this, [this](bool on) {
    if (change) change(on);
  });
  details_->setObjectName(ToQt("service-details-" + service.id));
  details_->SetBorderless(true);
  details_->SetContentTint(palette::SecondaryLabel());
  details_->SetHandler([this] {
    if (expand) expand();
  });
  QLabel* mark = ProductText(service.mark, 22, QFont::DemiBold, palette::Blue());
  mark->setAlignment(Qt::AlignCenter);
  mark->setFixedWidth(42);
  QWidget* titles = ProductStack({name_, condition_}, true, 6);
  QWidget* row =
      ProductStack({mark, titles, ProductSpacer(), details_, activity_, toggle_}, false, 14);
  QWidget* column = ProductStack({row, domains_}, true, 12);
  FillStack(column, row);
  FillStack(column, domains_);
  auto* surface = new ProductSurface(palette::Rgb(0.073, 0.093, 0.14), 18);
  ProductPin(column, surface, 18);
  ProductPin(surface, this, 0);
}

void ServiceCard::Show(const AccelerationService& service, std::optional<bool> pending,
                       bool allowed, bool expanded) {
  name_->setText(ToQt(service.name));
  const CardCondition condition = ConditionOf(service, pending);
  condition_->setText(ToQt(L(condition.text)));
  SetTextColor(condition_, condition.color);
  activity_->SetRunning(pending.has_value());
  // While a request waits the switch shows its target, otherwise the stored state. A partly
  // enabled service therefore shows off, and clicking it asks for on.
  toggle_->setChecked(pending.value_or(service.Selected()));
  // Only this service's own request locks the switch; one for another service leaves it usable.
  toggle_->setEnabled(!pending && allowed);
  details_->setText(ToQt(L(expanded ? "收起详情" : "查看域名")));
  details_->SetSymbol(expanded ? "chevron.up" : "chevron.down");
  domains_->setText(ToQt(DomainText(service)));
  domains_->setVisible(expanded);
}

ServicesPanel::ServicesPanel()
    : search_(new QLineEdit),
      list_(ProductStack({}, true, 12)),
      summary_(ProductText("", 13, QFont::Medium)),
      message_(ProductText("", 12, QFont::Normal, palette::SecondaryLabel())),
      reload_(new ActionButton(ToQt(L("刷新")), "arrow.clockwise")),
      activity_(new ActivityIndicator("services-loading", ToQt(L("正在读取加速服务…")))),
      scroll_(ProductScroll(list_)),
      message_gap_(ProductGap(0)) {
  // Translated once, at construction, so after a language change this text needs a new panel.
  search_->setPlaceholderText(ToQt(L("搜索服务或域名")));
  search_->setFixedHeight(36);
  connect(search_, &QLineEdit::textChanged, this, [this] { Render(true); });
  reload_->SetHandler([this] {
    if (refresh) refresh();
  });
  QWidget* header = ProductStack({search_, activity_, reload_}, false, 12);
  static_cast<QBoxLayout*>(header->layout())->setStretchFactor(search_, 1);
  scroll_->setMinimumHeight(160);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(header);
  layout->addSpacing(16);
  layout->addWidget(summary_);
  layout->addSpacing(16);
  // The list takes the spare height, so the message below it stays in view and the list grows when
  // the message goes.
  layout->addWidget(scroll_, 1);
  layout->addWidget(message_gap_);
  layout->addWidget(message_);
  message_->setVisible(false);
}

void ServicesPanel::Update(const std::vector<AccelerationChoice>& choices, bool loading,
                           const std::map<std::string, bool>& pending, const std::string& message,
                           bool activated, bool editable) {
  std::vector<AccelerationService> services = AccelerationService::Group(choices);
  // Compared before the members are overwritten below. The message is left out because it lies
  // outside the list and is set on every call.
  const bool changed = services != services_ || loading != loading_ || pending != pending_ ||
                       activated != activated_ || editable != editable_;
  services_ = std::move(services);
  loading_ = loading;
  pending_ = pending;
  activated_ = activated;
  editable_ = editable;

  reload_->setEnabled(!loading && pending.empty());
  reload_->setText(ToQt(L(loading ? "正在刷新…" : "刷新")));
  activity_->SetRunning(loading);
  message_->setText(ToQt(message));
  message_->setVisible(!message.empty());
  // The layout has no spacing of its own, so the gap above the message must shrink to 0 with it or
  // a blank strip would remain.
  message_gap_->setFixedHeight(message.empty() ? 0 : 12);
  // Counts all services, not just those the search shows. Stored state decides, so a pending
  // request doesn't move the number until the choices themselves change.
  const auto selected =
      std::ranges::count_if(services_, [](const AccelerationService& s) { return s.Selected(); });
  summary_->setText(
      ToQt(LF("已启用 %d / %d 个服务",
              {static_cast<std::int64_t>(selected), static_cast<std::int64_t>(services_.size())})));
  // A first update equal to the member defaults counts as unchanged, yet the list still needs its
  // empty text. Each Render leaves at least one view, so an empty list means none has run.
  if (changed || ListViews().empty()) Render(false);
}

bool ServicesPanel::Visible(const AccelerationService& service, const QString& text) const {
  if (text.isEmpty() || ContainsText(service.name, text)) return true;
  return std::ranges::any_of(service.rules, [&](const AccelerationChoice& rule) {
    return ContainsText(rule.value, text);
  });
}

void ServicesPanel::Render(bool reset_scroll) {
  // Read before the list changes, since a shorter list can pull the bar back.
  const int offset = reset_scroll ? 0 : scroll_->verticalScrollBar()->value();
  const QString text = search_->text().trimmed();
  // These pointers lead into services_, which must not change until the loop over them is done.
  std::vector<const AccelerationService*> visible;
  std::set<std::string> visible_ids;
  for (const AccelerationService& service : services_) {
    if (!Visible(service, text)) continue;
    visible.push_back(&service);
    visible_ids.insert(service.id);
  }
  // A service hidden by the search comes back collapsed, with a fresh card.
  std::erase_if(cards_, [&](const auto& entry) { return !visible_ids.contains(entry.first); });
  std::erase_if(expanded_, [&](const std::string& id) { return !visible_ids.contains(id); });

  std::vector<QWidget*> views;
  if (!activated_) views.push_back(LockedNotice());
  const bool allowed = activated_ && editable_;
  for (const AccelerationService* service : visible) {
    // An unseen id gets a null entry here and then its card. Erasing an entry above does not
    // delete the widget: it is still in the layout, and Arrange removes it because it is no longer
    // among the views.
    ServiceCard*& card = cards_[service->id];
    if (card == nullptr) card = new ServiceCard(*service);
    InstallCallbacks(*card, *service);
    auto pending = pending_.find(service->id);
    card->Show(*service,
               pending == pending_.end() ? std::nullopt : std::optional<bool>(pending->second),
               allowed, expanded_.contains(service->id));
    views.push_back(card);
  }
  // A locked panel already has its notice, so it gets no empty text even when the search matches
  // nothing.
  if (visible.empty() && activated_) views.push_back(EmptyText());
  Arrange(views);

  // The scroll area takes the new document height when it handles the layout requests.
  list_->layout()->activate();
  scroll_->widget()->layout()->activate();
  // Delivers the layout requests now instead of in the next event loop pass; otherwise maximum()
  // below would still describe the old content and the offset would be clamped to the wrong
  // height.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QScrollBar* bar = scroll_->verticalScrollBar();
  bar->setValue(std::clamp(offset, 0, std::max(bar->maximum(), 0)));
}

QWidget* ServicesPanel::LockedNotice() {
  auto* button = new ActionButton(ToQt(L("查看我的订阅")), {}, [this] {
    if (activate) activate();
  });
  QWidget* notice = ProductStack(
      {ProductText(L("订阅可用后即可管理加速服务。"), 14, QFont::Medium), button}, true, 12);
  notice->setObjectName("services-locked");
  return notice;
}

// Loading is tested first, so an empty list during the first load doesn't tell the user to
// refresh. The "no match" text is left for a loaded list that the search filters out completely.
QLabel* ServicesPanel::EmptyText() {
  std::string_view text = "没有匹配的服务";
  if (loading_) {
    text = "正在读取加速服务…";
  } else if (services_.empty()) {
    text = "暂时没有服务，请刷新重试。";
  }
  QLabel* label = ProductText(L(text), 13, QFont::Normal, palette::SecondaryLabel());
  label->setObjectName("services-empty");
  return label;
}

// The callbacks capture the id, not the service, because the next Update replaces services_ and
// would leave a reference dangling. A service that has since gone is ignored.
void ServicesPanel::InstallCallbacks(ServiceCard& card, const AccelerationService& service) {
  card.change = [this, id = service.id](bool on) {
    if (!activated_ || !editable_ || !change) return;
    // The service as it is now, not as the card was built with.
    auto current = std::ranges::find(services_, id, &AccelerationService::id);
    if (current != services_.end()) change(*current, on);
  };
  card.expand = [this, id = service.id] {
    // erase returns 0 when the id was absent, so this flips the unfolded state. It has to come
    // before Render, which reads expanded_.
    if (!expanded_.erase(id)) expanded_.insert(id);
    Render(false);
  };
}

// Makes the layout hold exactly these views in this order while leaving widgets already in place
// untouched.
void ServicesPanel::Arrange(const std::vector<QWidget*>& views) {
  auto* layout = static_cast<QBoxLayout*>(list_->layout());
  for (QWidget* old : ListViews()) {
    if (std::ranges::find(views, old) == views.end()) {
      layout->removeWidget(old);
      old->hide();
      // Deletion waits for the event loop, because a Render can be started from a click on a
      // widget inside the view being removed.
      old->deleteLater();
    }
  }
  for (int i = 0; i < static_cast<int>(views.size()); ++i) {
    // Positions before i are already right. Going from A, C to A, B, C, step 1 finds C and inserts
    // B before it, and step 2 then finds C in place. Past the end itemAt gives null, which also
    // leads to an insert.
    QLayoutItem* item = layout->itemAt(i);
    if (item != nullptr && item->widget() == views[i]) continue;
    layout->removeWidget(views[i]);
    layout->insertWidget(i, views[i]);
    FillStack(list_, views[i]);
    views[i]->show();
  }
}

std::vector<QWidget*> ServicesPanel::ListViews() const {
  std::vector<QWidget*> views;
  QLayout* layout = list_->layout();
  for (int i = 0; i < layout->count(); ++i) {
    // Layout items without a widget, such as spacers, are skipped.
    if (QWidget* w = layout->itemAt(i)->widget()) views.push_back(w);
  }
  return views;
}

// Null for an unknown service and for one the search hides.
ServiceCard* ServicesPanel::Card(const std::string& service_id) const {
  auto it = cards_.find(service_id);
  return it == cards_.end() ? nullptr : it->second;
}

// Being in the list is enough; the card may be scrolled out of sight.
bool ServicesPanel::ContainsVisibleService(const std::string& name) const {
  return std::ranges::any_of(ListViews(),
                             [&](const QWidget* view) { return view->objectName() == ToQt(name); });
}

}  // namespace tovik::menu
