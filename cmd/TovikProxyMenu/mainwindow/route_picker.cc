/*
 * Draws a searchable list of route cards from the view's public fields. The host fills those
 * fields and calls Render, which throws the old cards away and builds new ones through MakeCard; a
 * change in the search text does the same. Choices flow the other way, from a card's click to
 * on_select with the route's ID, and from the reload button to on_refresh. Nothing here writes
 * selected_id, pending_id or busy, so a click changes the drawn selection only after the host has
 * updated them and rendered again.
 */
#include "cmd/TovikProxyMenu/mainwindow/route_picker.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStringList>
#include <utility>

#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/productui/palette.h"

namespace tovik::menu {
namespace {

constexpr int kCardHeight = 76;
constexpr int kCardRadius = 16;
constexpr int kIconBox = 28;

// The text is only a view, so it must point at storage that outlives the struct; the string
// literals used below do.
struct StateLine {
  std::string_view text;
  QColor color;
};

// The first match wins: a pending switch, then the connection state for the selected route, then
// readiness. A selected route with state "offline" reads "正在重新连接" even if it is ready, while a
// state not listed here falls through to readiness.
StateLine RouteStateLine(const DesktopRoute& route, bool selected, bool pending,
                         std::string_view state) {
  if (pending) return {"正在切换线路…", palette::Blue()};
  if (selected && state == "connected") return {"已连接", palette::Mint()};
  if (selected && (state == "checking" || state == "starting" || state == "protecting")) {
    return {"连接中", palette::Blue()};
  }
  if (selected && state == "offline") return {"正在重新连接", palette::Orange()};
  // An unset readiness gets its own wording, and this test must come before the dereference below.
  if (!route.ready) return {"状态待确认", palette::SecondaryLabel()};
  return *route.ready ? StateLine{"可用", palette::Mint()}
                      : StateLine{"暂不可用", palette::Orange()};
}

std::string_view TrailingText(bool selected, bool pending) {
  if (pending) return "正在切换…";
  return selected ? "当前线路" : "选择此线路";
}

}  // namespace

RouteCardButton::RouteCardButton(QColor background, QColor border, std::function<void()> handler)
    : background_(background), border_(border) {
  setFixedHeight(kCardHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  // With the card as context object, the connection ends when the card is destroyed.
  QObject::connect(this, &QAbstractButton::clicked, this, std::move(handler));
}

QSize RouteCardButton::sizeHint() const {
  return {QAbstractButton::sizeHint().width(), kCardHeight};
}

void RouteCardButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(border_, 1));
  painter.setBrush(background_);
  // A pen one unit wide is centred on its path, so half of it would fall outside the widget. With
  // the inset, a 76-high card has its path from 0.5 to 75.5 and its border from 0 to 76.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius, kCardRadius);
}

// Members are initialised in the order the class declares them, so list_ must stay ahead of
// list_layout_ and scroll_, which both use it. No cards exist until the first Render.
RoutePickerView::RoutePickerView()
    : search_(new QLineEdit),
      list_(new QWidget),
      list_layout_(new QVBoxLayout(list_)),
      info_(ProductText("", 12, QFont::Normal, palette::SecondaryLabel())),
      reload_(new ActionButton(ToQt(L("刷新")), "arrow.clockwise")),
      activity_(new ActivityIndicator("routes-loading", ToQt(L("正在获取线路…")))),
      scroll_(ProductScroll(list_)) {
  search_->setPlaceholderText(ToQt(L("搜索线路")));
  search_->setFixedHeight(36);
  search_->setFont(ProductFont(13));
  search_->setStyleSheet(
      "QLineEdit { background: rgba(255,255,255,14); color: rgba(255,255,255,217);"
      " border: 1px solid rgba(255,255,255,26); border-radius: 8px; padding: 0 10px; }");
  QObject::connect(search_, &QLineEdit::textChanged, this, [this] { Render(); });
  QPointer<RoutePickerView> self(this);
  // The guarded pointer turns null once the view is gone, and the callback is tested because
  // calling an empty std::function throws.
  reload_->SetHandler([self] {
    if (self && self->on_refresh) self->on_refresh();
  });
  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  header->addWidget(search_, 1);
  header->addWidget(activity_, 0, Qt::AlignVCenter);
  header->addWidget(reload_, 0, Qt::AlignVCenter);

  list_layout_->setContentsMargins(0, 0, 0, 0);
  list_layout_->setSpacing(10);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addLayout(header);
  column->addSpacing(14);
  column->addWidget(info_);
  column->addSpacing(18);
  column->addWidget(scroll_, 1);
}

void RoutePickerView::Render() {
  // Read before the cards go, since a shorter list can pull the scroll bar's value down.
  const int scrolled = scroll_->verticalScrollBar()->value();
  // Recorded for RenderKey() only; nothing here compares it, so each call rebuilds the whole list.
  render_key_ = search_->text().toStdString() + selected_id + state;
  // takeAt hands over the layout item but not its widget, so the two are disposed of separately.
  // Hiding takes the old card off the screen at once, although it lives on until the event loop
  // deletes it.
  while (QLayoutItem* item = list_layout_->takeAt(0)) {
    // Deleted later: the click that led here may still be running in one of these cards.
    if (QWidget* view = item->widget()) {
      view->hide();
      view->deleteLater();
    }
    delete item;
  }
  // Shown at once, so the list is measured with them before the scroll position is put back.
  const auto add = [this](QWidget* view) {
    list_layout_->addWidget(view);
    view->show();
  };
  // Trimming makes a search of blanks count as no search, so it shows all routes; " hk " finds
  // "HK-1".
  const QString query = search_->text().trimmed();
  int shown = 0;
  for (const DesktopRoute& route : routes) {
    if (!query.isEmpty() && !ToQt(route.name).contains(query, Qt::CaseInsensitive)) continue;
    add(MakeCard(route));
    ++shown;
  }
  // An empty list has three causes: routes exist but the search matches none, a refresh is under
  // way, or there is nothing to show.
  if (shown == 0) {
    std::string_view message = "暂无线路，请刷新重试";
    if (!routes.empty()) {
      message = "没有匹配的线路";
    } else if (refreshing) {
      message = "正在获取线路…";
    }
    add(ProductText(L(message), 13, QFont::Normal, palette::SecondaryLabel()));
  }
  list_->adjustSize();
  list_layout_->activate();
  // setValue clamps to the new range: a saved 400 becomes 120 if the filtered list scrolls only
  // that far.
  scroll_->verticalScrollBar()->setValue(scrolled);
}

QWidget* RoutePickerView::MakeCard(const DesktopRoute& route) {
  const bool selected = route.id == selected_id;
  const bool pending = pending_id.has_value() && route.id == *pending_id;
  // While a switch to any route is pending, the connection state is withheld from all cards. With
  // "a" selected, "b" pending and state "connected", card "a" shows its readiness instead of
  // "已连接".
  const std::string_view used_state = pending_id ? std::string_view() : std::string_view(state);
  // Busy takes the highlight from the selected card but not from a pending one; the selected card
  // still keeps its check mark and trailing text.
  const bool highlight = (selected && !busy) || pending;
  double alpha = 0.035;
  if (pending) {
    alpha = 0.2;
  } else if (selected && !busy) {
    alpha = 0.12;
  }
  const QColor background = highlight ? palette::Blue(alpha) : palette::White(alpha);
  const QColor border = highlight ? palette::Blue(0.6) : palette::White(0.08);
  QPointer<RoutePickerView> self(this);
  // The ID is copied into the handler because the host may replace the routes vector while this
  // card still exists.
  auto* card = new RouteCardButton(background, border, [self, id = route.id] {
    if (self && self->on_select) self->on_select(id);
  });
  card->setEnabled(!busy);
  card->setCheckable(true);
  // paintEvent doesn't look at the checked state; the visible highlight comes from the two colours
  // passed in above.
  card->setChecked(selected);
  card->setObjectName(ToQt("route-" + route.id));

  auto* icon = new QLabel(SymbolGlyph(selected ? "checkmark.circle.fill" : "globe.asia.australia"));
  icon->setTextFormat(Qt::PlainText);
  icon->setAlignment(Qt::AlignCenter);
  icon->setFont(ProductFont(20, QFont::Medium));
  SetTextColor(icon, selected ? palette::Blue() : palette::SecondaryLabel());
  icon->setVisible(!pending);
  auto* spinner =
      new ActivityIndicator(ToQt("route-switching-" + route.id), ToQt(L("正在切换线路…")));
  spinner->SetRunning(pending);
  // Icon and spinner share one grid cell in a box of fixed size, so swapping them doesn't shift
  // the texts beside it.
  auto* box = new QWidget;
  box->setFixedSize(kIconBox, kIconBox);
  auto* box_layout = new QGridLayout(box);
  box_layout->setContentsMargins(0, 0, 0, 0);
  box_layout->addWidget(icon, 0, 0);
  box_layout->addWidget(spinner, 0, 0, Qt::AlignCenter);

  auto* name = new ElidingLabel(ToQt(route.name));
  name->setFont(ProductFont(16, QFont::DemiBold));
  SetTextColor(name, palette::Label());
  const StateLine line = RouteStateLine(route, selected, pending, used_state);
  QLabel* state_line = ProductText(L(line.text), 12, QFont::Normal, line.color);
  QWidget* texts = ProductStack({name, state_line}, true, 8);
  FillStack(texts, name);
  QLabel* trailing = ProductText(L(TrailingText(selected, pending)), 11, QFont::Medium,
                                 highlight ? palette::Blue() : palette::SecondaryLabel());
  trailing->setWordWrap(false);

  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(20, 0, 20, 0);
  row->setSpacing(16);
  row->addWidget(box, 0, Qt::AlignVCenter);
  row->addWidget(texts, 1, Qt::AlignVCenter);
  row->addWidget(trailing, 0, Qt::AlignVCenter);
  // Clicks on the labels must reach the card beneath them. The search covers nested children too,
  // but it has to run after the row is filled, because adding widgets to the card's layout is what
  // makes them its children.
  for (QWidget* child : card->findChildren<QWidget*>()) {
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // The button has no text of its own, so its accessible name is joined from the three labels.
  card->setAccessibleName(
      QStringList{name->text(), state_line->text(), trailing->text()}.join(", "));
  return card;
}

}  // namespace tovik::menu
