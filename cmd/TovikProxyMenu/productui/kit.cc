/*
 * Provides the fonts, labels, layouts, card, spinner and button that the window's pages are put
 * together from. The factory functions return widgets without a parent; placing them in a stack, a
 * pin or a scroll area hands them to that container. Sizing and painting share the same helpers,
 * so a button given its size hint has room for its whole title. Setters that change a button's
 * measurements call updateGeometry() as well as update(), while those that change only its look
 * just repaint. For a prominent button, UpdateFill() owns the background and the tint.
 */
#include "cmd/TovikProxyMenu/productui/kit.h"

#include <QEnterEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace tovik::menu {
namespace {

constexpr int kMinimumButtonHeight = 34;
constexpr int kSpinnerSize = 16;
constexpr int kSpinnerTicks = 12;
constexpr std::chrono::milliseconds kSpinnerTick{80};

// Read and set on the GUI thread only.
bool reduced_motion = false;

// Drawn in place of the platform's symbol images; every name the window uses has one.
const std::map<std::string, QString, std::less<>>& Glyphs() {
  // Allocated once and never freed, so the map stays valid for widgets that still paint while the
  // program shuts down. The transparent std::less<> lets find() take a string_view without
  // building a std::string.
  static const auto* const kGlyphs = new std::map<std::string, QString, std::less<>>{
      {"power", QStringLiteral("⚡")},
      {"square.grid.2x2", QStringLiteral("▦")},
      {"iphone", QStringLiteral("▯")},
      {"creditcard", QStringLiteral("▭")},
      {"point.3.connected.trianglepath.dotted", QStringLiteral("⋔")},
      {"waveform.path.ecg", QStringLiteral("∿")},
      {"slider.horizontal.3", QStringLiteral("≡")},
      {"chevron.right", QStringLiteral("›")},
      {"xmark", QStringLiteral("✕")},
      {"arrow.clockwise", QStringLiteral("↻")},
      {"arrow.up.right", QStringLiteral("↗")},
      {"checkmark.shield.fill", QStringLiteral("✔")},
      {"network", QStringLiteral("⌁")},
      {"exclamationmark.shield", QStringLiteral("!")},
      {"checkmark.circle.fill", QStringLiteral("✔")},
      {"globe.asia.australia", QStringLiteral("◍")},
      {"doc.badge.plus", QStringLiteral("⊕")},
      {"doc.on.doc", QStringLiteral("❐")},
      {"square.and.arrow.down", QStringLiteral("↓")},
      {"chevron.down", QStringLiteral("▾")},
      {"chevron.up", QStringLiteral("▴")},
      {"xmark.shield", QStringLiteral("⊘")},
  };
  return *kGlyphs;
}

// A title's line height: the CJK family's own ascent and descent are taller than a line of
// interface text, and buttons are measured to the line, not to the font's extremes.
int TitleHeight(const QFont& font) {
  // A 13 pixel font gives 16.25, rounded up to 17; a 14 pixel font gives 17.5, rounded up to 18.
  return static_cast<int>(std::ceil(QFontInfo(font).pixelSize() * 1.25));
}

int TitleWidth(const QString& title, const QFont& font) {
  // Rounded up, because a width even a fraction too small would make the title end in an ellipsis.
  return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(title)));
}

// The cast is unchecked, so the widget must carry a QBoxLayout, as those made by ProductStack()
// do.
QBoxLayout* StackLayout(QWidget* stack) { return static_cast<QBoxLayout*>(stack->layout()); }

}  // namespace

QString ToQt(std::string_view text) {
  // The length is passed along because a string_view need not end in a null character.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QFont ProductFont(int size, QFont::Weight weight, bool monospaced_digits) {
  QFont font;
  // The first family that has a character draws it, so the monospaced variant takes its digits
  // from DejaVu Sans Mono and leaves Chinese text to the CJK family.
  font.setFamilies(monospaced_digits ? QStringList{"DejaVu Sans Mono", "Noto Sans CJK SC"}
                                     : QStringList{"Noto Sans CJK SC", "DejaVu Sans"});
  font.setPixelSize(size);
  font.setWeight(weight);
  return font;
}

QString SymbolGlyph(std::string_view symbol) {
  const auto found = Glyphs().find(symbol);
  // An unknown name is not an error: the empty text makes ActionButton reserve no room and draw no
  // icon.
  return found == Glyphs().end() ? QString() : found->second;
}

bool ReducedMotion() { return reduced_motion; }
void SetReducedMotion(bool reduced) { reduced_motion = reduced; }

QLabel* ProductText(std::string_view text, int size, QFont::Weight weight, const QColor& color) {
  auto* label = new QLabel(ToQt(text));
  // Without this, QLabel guesses the format and would render text that looks like markup as rich
  // text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(ProductFont(size, weight));
  SetTextColor(label, color);
  return label;
}

void SetTextColor(QLabel* label, const QColor& color) {
  // Inside a button a label would otherwise draw in the button's text colour.
  label->setForegroundRole(QPalette::WindowText);
  // Works on a copy of the label's palette so that its other colours stay as they are.
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

void LimitLines(QLabel* label, int lines) {
  // The limit is computed from the font the label has now, so set the font first; a later font
  // change does not adjust it.
  label->setMaximumHeight(lines * label->fontMetrics().lineSpacing());
}

ElidingLabel::ElidingLabel(const QString& text) : QLabel(text) {
  setTextFormat(Qt::PlainText);
  // The Ignored policy keeps the text's length from claiming width in a layout. Together with the
  // zero minimum width it lets the label shrink below its text, which is when the ellipsis
  // appears.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidingLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ElidingLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  const QRect area = contentsRect();
  painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

QWidget* ProductStack(std::initializer_list<QWidget*> views, bool vertical, int spacing) {
  auto* stack = new QWidget;
  auto* layout = new QBoxLayout(vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  // A row counts as spaced when one of its views has an Expanding horizontal policy, which is how
  // ProductSpacer() makes itself known here.
  const bool spaced = std::any_of(views.begin(), views.end(), [](const QWidget* view) {
    return view->sizePolicy().horizontalPolicy() == QSizePolicy::Expanding;
  });
  for (QWidget* view : views) {
    const bool fills = vertical && qobject_cast<QLabel*>(view) != nullptr;
    // In a row with a spacer, texts take the room the fixed controls leave, and the spacer only
    // pushes those controls to the trailing edge.
    const bool grows =
        !vertical && spaced && view->sizePolicy().horizontalPolicy() == QSizePolicy::Preferred;
    // In a row of label, spacer and button, the label gets stretch 1 and the other two 0, so the
    // spare width goes to the label. In a column, an empty alignment lets a label fill the width,
    // while other views keep their own width at the left.
    layout->addWidget(view, grows ? 1 : 0,
                      fills ? Qt::Alignment() : (vertical ? Qt::AlignLeft : Qt::AlignVCenter));
  }
  // A row without a spacer packs its views at the leading edge.
  if (!vertical && !spaced) layout->addStretch(1);
  stack->setLayout(layout);
  return stack;
}

// Clearing the alignment makes the layout give the view its whole cell. It works only on a view
// placed directly in this stack, not on one nested deeper.
void FillStack(QWidget* stack, QWidget* view) { StackLayout(stack)->setAlignment(view, {}); }

QWidget* ProductSpacer() {
  auto* spacer = new QWidget;
  // ProductStack() looks for this Expanding policy; with another one the row would be packed at
  // its leading edge.
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  return spacer;
}

QWidget* ProductGap(int height) {
  auto* gap = new QWidget;
  gap->setFixedHeight(height);
  return gap;
}

void ProductPin(QWidget* view, QWidget* container, int inset) {
  // The container must not have a layout yet, since a widget accepts only one.
  auto* layout = new QGridLayout(container);
  layout->setContentsMargins(inset, inset, inset, inset);
  layout->setSpacing(0);
  layout->addWidget(view, 0, 0);
}

QScrollArea* ProductScroll(QWidget* content) {
  // A thin handle without arrows, drawn over the dark window.
  static const QString kScrollBarStyle =
      QStringLiteral(
          "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
          "QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 24px; }"
          "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
          "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
          .arg(palette::White(0.18).name(QColor::HexArgb));
  auto* document = new QWidget;
  auto* layout = new QVBoxLayout(document);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  // The stretch takes up the spare height, so content shorter than the viewport stays at the top
  // instead of being spread out.
  layout->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Makes the document follow the viewport's width, so labels wrap to it; with the horizontal bar
  // switched off, wider content could not be reached by scrolling.
  scroll->setWidgetResizable(true);
  scroll->setWidget(document);
  scroll->verticalScrollBar()->setStyleSheet(kScrollBarStyle);
  scroll->viewport()->setAutoFillBackground(false);
  // Has to come after setWidget(), which turns the widget's background filling on.
  document->setAutoFillBackground(false);
  return scroll;
}

ProductSurface::ProductSurface(QColor color, int radius) : color_(color), radius_(radius) {}

void ProductSurface::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(palette::White(0.07), 1));
  painter.setBrush(color_);
  // The half pixel inset centres the one pixel border on whole pixels, so it stays sharp and is
  // not clipped at the widget's edge.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
}

ActivityIndicator::ActivityIndicator(const QString& identifier, const QString& label) {
  setObjectName(identifier);
  setAccessibleName(label);
  setFixedSize(kSpinnerSize, kSpinnerSize);
  setVisible(false);
  timer_.setInterval(kSpinnerTick);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    // Twelve steps of 80 ms make one turn in 960 ms.
    step_ = (step_ + 1) % kSpinnerTicks;
    update();
  });
}

void ActivityIndicator::SetRunning(bool running) {
  // A repeated call changes nothing, so a running timer is not restarted and the spin does not
  // stutter.
  if (running == is_running_) return;
  is_running_ = running;
  setVisible(running);
  if (running) {
    timer_.start();
  } else {
    timer_.stop();
  }
}

void ActivityIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(width() / 2.0, height() / 2.0);
  for (int tick = 0; tick < kSpinnerTicks; ++tick) {
    // Age counts how many steps ago a tick was the leading one; adding the tick count keeps the
    // remainder from going negative. With step_ at 2, tick 2 has age 0 and full white, tick 0 has
    // age 2 and alpha 0.86, and tick 3 has age 11 and alpha 0.23.
    const int age = (step_ - tick + kSpinnerTicks) % kSpinnerTicks;
    painter.setPen(QPen(palette::White(1.0 - 0.07 * age), 1.6, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(0, -3.5), QPointF(0, -7));
    painter.rotate(360.0 / kSpinnerTicks);
  }
}

ActionButton::ActionButton(const QString& title, std::string_view symbol,
                           std::function<void()> handler)
    : handler_(std::move(handler)), glyph_(SymbolGlyph(symbol)) {
  setText(title);
  setFont(ProductFont(13, QFont::Medium));
  // With a Fixed policy in both directions, layouts keep the button at its size hint unless a
  // caller changes the policy.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  // The handler is looked up at click time, so SetHandler() may replace it later, and a button
  // without one simply does nothing.
  QObject::connect(this, &QAbstractButton::clicked, this, [this] {
    if (handler_) handler_();
  });
}

void ActionButton::MakeProminent() {
  prominent_ = true;
  borderless_ = true;
  SetButtonFont(ProductFont(14, QFont::DemiBold));
  tint_ = palette::White();
  UpdateFill();
}

void ActionButton::SetSymbol(std::string_view symbol) {
  glyph_ = SymbolGlyph(symbol);
  // The icon is part of the size hint, so the layout has to measure the button again.
  updateGeometry();
  update();
}

void ActionButton::SetBorderless(bool borderless) {
  borderless_ = borderless;
  update();
}

void ActionButton::SetContentTint(std::optional<QColor> tint) {
  tint_ = tint;
  update();
}

void ActionButton::SetLayerBackground(QColor color, int radius) {
  layer_background_ = color;
  layer_radius_ = radius;
  update();
}

void ActionButton::SetLeftAligned(bool left) {
  left_aligned_ = left;
  update();
}

void ActionButton::SetButtonFont(const QFont& font) {
  setFont(font);
  updateGeometry();
  update();
}

// Runs on hover and enabled changes and overwrites background, radius and tint, so for a prominent
// button values set through SetLayerBackground() or SetContentTint() last only until the next such
// change. Other buttons return at once and keep theirs.
void ActionButton::UpdateFill() {
  if (!prominent_) return;
  if (!isEnabled()) {
    layer_background_ = palette::White(0.08);
  } else {
    layer_background_ = hovering_ ? palette::Rgb(0.22, 0.49, 0.96) : palette::Rgb(0.15, 0.40, 0.96);
  }
  layer_radius_ = 11;
  tint_ = isEnabled() ? palette::White() : palette::SecondaryLabel();
  update();
}

double ActionButton::BezelFillAlpha() const {
  // The order sets the priority: disabled wins over pressed, and pressed over hovering.
  if (!isEnabled()) return 0.025;
  if (isDown()) return 0.14;
  return hovering_ ? 0.095 : 0.055;
}

int ActionButton::IconExtent() const {
  if (glyph_.isEmpty()) return 0;
  // The gap counts only when a title follows: 26 pixels with a title, 16 for an icon alone.
  return text().isEmpty() ? kIconSize : kIconSize + kIconGap;
}

QColor ActionButton::TitleColor() const {
  // A disabled ordinary button ignores its tint. A prominent one keeps using it, because
  // UpdateFill() has already switched it to the secondary colour.
  if (!isEnabled() && !prominent_) return palette::DisabledText();
  return tint_.value_or(palette::Label());
}

QSize ActionButton::sizeHint() const {
  const int title_width = TitleWidth(text(), font());
  const int icon_height = glyph_.isEmpty() ? 0 : kIconSize;
  const int content_height =
      text().isEmpty() ? icon_height : std::max(TitleHeight(font()), icon_height);
  // A 50 pixel title with an icon gives 50 + 26 + 28 = 104 wide. At 13 pixels the height is 17 +
  // 16 = 33, which the minimum raises to 34.
  return {title_width + IconExtent() + 2 * kHorizontalPadding,
          std::max(kMinimumButtonHeight, content_height + 2 * kVerticalPadding)};
}

QSize ActionButton::minimumSizeHint() const { return sizeHint(); }

void ActionButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF frame = QRectF(rect());
  if (layer_background_.alpha() > 0) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(layer_background_);
    painter.drawRoundedRect(frame, layer_radius_, layer_radius_);
  }
  if (!borderless_) {
    const double stroke_alpha = isEnabled() ? 0.1 : 0.04;
    painter.setPen(QPen(palette::White(stroke_alpha), 1));
    painter.setBrush(palette::White(BezelFillAlpha()));
    painter.drawRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
  }
  const QRect content =
      rect().adjusted(kHorizontalPadding, kVerticalPadding, -kHorizontalPadding, -kVerticalPadding);
  const QFontMetricsF metrics(font());
  const int natural = TitleWidth(text(), font());
  // The title gets what the icon leaves, but never more than its natural width, so short titles
  // stay centred; the lower bound of 0 covers a button narrower than its padding.
  const int title_width = std::min(std::max(content.width() - IconExtent(), 0), natural);
  const int total = IconExtent() + title_width;
  // QRect::center() rounds down on even sizes, hence the + 1. In a 120 pixel button the content
  // spans 14 to 105 and its centre reads 59; content filling all 92 pixels then starts at 60 - 46
  // = 14, exactly the left padding.
  const int start = left_aligned_ ? content.left() : content.center().x() + 1 - total / 2;
  const int mid_y = rect().center().y() + 1;
  painter.setPen(TitleColor());
  std::optional<QRect> image;
  if (!glyph_.isEmpty()) {
    image = QRect(start, mid_y - kIconSize / 2, kIconSize, kIconSize);
    painter.setFont(ProductFont(kIconSize - 2, QFont::Medium));
    painter.drawText(*image, Qt::AlignCenter, glyph_);
  }
  painter.setFont(font());
  const int title_height = TitleHeight(font());
  const QRect title(start + IconExtent(), mid_y - title_height / 2, title_width, title_height);
  painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                   metrics.elidedText(text(), Qt::ElideRight, title_width));
  // Recorded at each paint, so LastDrawnContent() is empty until the first one and afterwards
  // describes the last paint, not changes still waiting to be drawn.
  last_drawn_ = ButtonContentFrames{rect(), title, image, natural};
}

void ActionButton::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  UpdateFill();
  // UpdateFill() does nothing for ordinary buttons, so this call is what repaints their bezel in
  // the hover shade.
  update();
  QAbstractButton::enterEvent(event);
}

void ActionButton::leaveEvent(QEvent* event) {
  hovering_ = false;
  UpdateFill();
  update();
  QAbstractButton::leaveEvent(event);
}

void ActionButton::changeEvent(QEvent* event) {
  // Enabling or disabling does not pass through the button's own setters, so the prominent fill is
  // brought up to date here.
  if (event->type() == QEvent::EnabledChange) UpdateFill();
  QAbstractButton::changeEvent(event);
}

}  // namespace tovik::menu
