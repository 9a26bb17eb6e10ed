/*
 * Draws the connection orb and the row of three steps beneath the same palette and symbol set. The
 * orb's Update() turns a state name and a waiting flag into colour, symbol, ring length and
 * animation; the animations then only change an angle or a scale and ask for a repaint, and
 * paintEvent() draws from those stored values. The steps hold no state of their own beyond their
 * labels: each Update() restyles the whole row from the stage number.
 */
#include "cmd/TovikProxyMenu/productui/connection.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <array>
#include <numbers>

#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/productui/kit.h"
#include "cmd/TovikProxyMenu/productui/palette.h"

namespace tovik::menu {
namespace {

constexpr int kGlowInset = 7;
constexpr int kGlowBorder = 15;
constexpr int kRingInset = 24;
constexpr double kRingWidth = 3;
constexpr double kOpenRing = 0.72;
constexpr int kSymbolSize = 34;
constexpr int kSpinMilliseconds = 1500;
constexpr int kPulseMilliseconds = 400;

constexpr std::array<std::string_view, 3> kStepTitles = {"检查环境", "准备网络", "连接线路"};

bool IsProblem(std::string_view state) { return state == "error" || state == "unavailable"; }

QColor StateColor(std::string_view state) {
  if (state == "connected") return palette::Mint();
  return IsProblem(state) ? palette::Orange() : palette::Blue();
}

// The order decides: "connected" keeps its shield even while waiting, and waiting hides a problem
// symbol, so "error" with waiting gives "network". StateColor() does not look at waiting, so that
// same orb is still orange.
std::string_view StateSymbol(std::string_view state, bool waiting) {
  if (state == "connected") return "checkmark.shield.fill";
  if (waiting) return "network";
  return IsProblem(state) ? "exclamationmark.shield" : "power";
}

}  // namespace

ConnectionOrb::ConnectionOrb() : color_(palette::Blue()), symbol_("power") {
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
  QObject::connect(this, &QAbstractButton::clicked, this, [this] {
    if (handler_) handler_();
  });
  spin_.setStartValue(0.0);
  spin_.setEndValue(360.0);
  spin_.setDuration(kSpinMilliseconds);
  spin_.setLoopCount(-1);
  QObject::connect(&spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    angle_ = value.toDouble();
    update();
  });
  pulse_.setDuration(kPulseMilliseconds);
  // Shrinks to 0.94, overshoots to 1.06 and ends on exactly 1.0, so the orb rests at its normal
  // size without a reset.
  pulse_.setKeyValues({{0.0, 0.94}, {0.5, 1.06}, {1.0, 1.0}});
  QObject::connect(&pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    scale_ = value.toDouble();
    update();
  });
}

void ConnectionOrb::Update(std::string_view state, bool waiting) {
  // State and flag form one key, such as "connectedfalse". The stored key starts out empty, so the
  // first call is always applied; a repeated call returns early and leaves a running spin
  // undisturbed.
  std::string key(state);
  key += waiting ? "true" : "false";
  if (key == current_state_) return;
  // Must be read before the key is replaced. The prefix test ignores the flag, so going from
  // "connectedtrue" to "connectedfalse" does not pulse again.
  const bool was_connected = current_state_.starts_with("connected");
  current_state_ = std::move(key);
  color_ = StateColor(state);
  symbol_ = StateSymbol(state, waiting);
  ring_end_ = waiting ? kOpenRing : 1.0;
  spin_.stop();
  angle_ = 0;
  update();
  // Colour, symbol and ring length are already set here, so with reduced motion a waiting orb
  // still shows its open ring, only at rest.
  if (ReducedMotion()) return;
  if (waiting) {
    spin_.start();
  } else if (state == "connected" && !was_connected) {
    pulse_.start();
  }
}

bool ConnectionOrb::hitButton(const QPoint& position) const { return rect().contains(position); }

void ConnectionOrb::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF center = QRectF(rect()).center();
  painter.translate(center);
  painter.scale(scale_, scale_);
  painter.translate(-center);
  const QRectF glow = QRectF(rect()).adjusted(kGlowInset, kGlowInset, -kGlowInset, -kGlowInset);
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette::WithAlpha(color_, 0.075));
  painter.drawEllipse(glow);
  // A pen is centred on its path, so moving the path in by half the border keeps the stroke's
  // outer edge on the glow's edge.
  const double half_border = kGlowBorder / 2.0;
  painter.setPen(QPen(palette::WithAlpha(color_, 0.055), kGlowBorder));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(glow.adjusted(half_border, half_border, -half_border, -half_border));
  const QRectF ring = QRectF(rect()).adjusted(kRingInset, kRingInset, -kRingInset, -kRingInset);
  painter.setPen(QPen(palette::WithAlpha(color_, 0.75), kRingWidth, Qt::SolidLine, Qt::RoundCap));
  // Angles in sixteenths of a degree, counter-clockwise from three o'clock; the spin turns the
  // open arc round the orb.
  const int start = static_cast<int>((90 - angle_) * 16);
  // The negative span runs clockwise: a full ring is -5760, and the 0.72 ring is -4147 after
  // truncation.
  const int span = static_cast<int>(-360 * ring_end_ * 16);
  painter.drawArc(ring, start, span);
  painter.setPen(color_);
  painter.setFont(ProductFont(kSymbolSize, QFont::Medium));
  painter.drawText(rect(), Qt::AlignCenter, SymbolGlyph(symbol_));
}

ConnectionSteps::ConnectionSteps() {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  for (std::string_view title : kStepTitles) {
    QLabel* mark = ProductText("○", 14, QFont::DemiBold);
    mark->setWordWrap(false);
    QLabel* label = ProductText(L(title), 11, QFont::Medium);
    QWidget* step = ProductStack({mark, label}, /*vertical=*/false, 7);
    row->addWidget(step, 1);
    labels_.push_back(label);
    icons_.push_back(mark);
  }
}

void ConnectionSteps::Update(int stage, bool warning) {
  // With stage 1 and a warning, step 0 is a mint tick, step 1 an orange dot and step 2 an empty
  // circle. Stage 3 ticks all three and a negative stage leaves all three empty, without a special
  // case.
  for (int i = 0; i < static_cast<int>(labels_.size()); ++i) {
    QColor color = palette::TertiaryLabel();
    const char* mark = "○";
    if (i < stage) {
      color = palette::Mint();
      mark = "✓";
    } else if (i == stage) {
      color = warning ? palette::Orange() : palette::Blue();
      mark = "●";
    }
    icons_[i]->setText(QString::fromUtf8(mark));
    SetTextColor(icons_[i], color);
    SetTextColor(labels_[i], color);
  }
}

}  // namespace tovik::menu
