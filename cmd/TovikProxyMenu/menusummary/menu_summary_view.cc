/*
 * Builds a card of fixed size whose labels show dashes until the first Update. Update replaces the
 * texts and stores the warning and connected flags, then UpdateColors picks the colours from those
 * flags and the current palette. Because the flags are kept, changeEvent can recolour the card
 * after a palette or style change without new data from the controller.
 */
#include "cmd/TovikProxyMenu/menusummary/menu_summary_view.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QStringList>
#include <QVBoxLayout>

namespace tovik::menu {
namespace {

constexpr int kWidth = 350;
constexpr int kHeight = 185;
const QColor kBlue(0, 122, 255);
const QColor kTeal(48, 176, 199);
const QColor kOrange(255, 149, 0);
const QColor kGreen(52, 199, 89);

// A label that shows data: never rich text, the given size and weight.
QLabel* Styled(QLabel* label, int points, QFont::Weight weight) {
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPointSize(points);
  font.setWeight(weight);
  label->setFont(font);
  return label;
}

QLabel* DataLabel(const QString& text, int points, QFont::Weight weight, QWidget* parent) {
  return Styled(new QLabel(text, parent), points, weight);
}

// A line cut with an ellipsis at its end when it is longer than the room it has, so that a long
// route name or state never widens the card or runs into its neighbour.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;

  // A minimum width of zero lets a layout squeeze the label below the length of its text; the
  // height stays the normal one.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // This is the palette role SetTextColor writes, so the custom painting follows the colours set
    // there.
    painter.setPen(palette().color(QPalette::WindowText));
    // Only the painted string is shortened; text() stays whole, and Update relies on that for the
    // accessible name.
    painter.drawText(rect(), static_cast<int>(alignment()),
                     fontMetrics().elidedText(text(), Qt::ElideRight, width()));
  }
};

void SetTextColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

// `left`, then `right` at the far end; a right side whose width is ignored takes what is left.
QHBoxLayout* Row(QWidget* left, QWidget* right) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(left);
  const bool fills = right->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored;
  if (!fills) row->addStretch(1);
  row->addWidget(right, fills ? 1 : 0);
  return row;
}

QLabel* ElidedDataLabel(int points, QWidget* parent) {
  QLabel* label = Styled(new ElidedLabel("—", parent), points, QFont::DemiBold);
  // The layout disregards the text's preferred width, so a longer text is cut instead of claiming
  // more room.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

}  // namespace

MenuSummaryView::MenuSummaryView(QWidget* parent) : QWidget(parent) {
  setFixedSize(kWidth, kHeight);
  card_ = new QFrame(this);
  card_->setObjectName("summaryCard");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(8, 7, 8, 7);
  outer->addWidget(card_);

  auto* header = DataLabel("Tovik  /  ACCELERATOR", 11, QFont::Bold, card_);
  SetTextColor(header, kBlue);
  // The title keeps its exact width, leaving the rest of the row to the state text.
  header->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  state_ = ElidedDataLabel(11, card_);
  state_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  route_ = ElidedDataLabel(18, card_);
  route_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  quota_ = DataLabel("—", 12, QFont::Normal, card_);
  devices_ = DataLabel("—", 12, QFont::Normal, card_);
  upload_ = DataLabel("↑ —", 12, QFont::Medium, card_);
  download_ = DataLabel("↓ —", 12, QFont::Medium, card_);
  // Only the family changes, keeping size and weight. In a fixed-pitch font, totals with equally
  // many characters take the same width, so changing digits don't jitter.
  for (QLabel* digits : {upload_, download_}) {
    QFont font = digits->font();
    font.setFamily(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    digits->setFont(font);
  }
  SetTextColor(upload_, kTeal);
  SetTextColor(download_, kBlue);

  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(14, 0, 14, 0);
  column->setSpacing(9);
  // Together with the stretch at the end, this centres the rows vertically in the card.
  column->addStretch(1);
  column->addLayout(Row(header, state_));
  column->addWidget(route_);
  column->addWidget(quota_);
  column->addWidget(devices_, 0, Qt::AlignLeft);
  column->addLayout(Row(upload_, download_));
  column->addStretch(1);
  // Must come last, as it uses the card and labels created above.
  UpdateColors();
}

void MenuSummaryView::Update(const SummaryCard& card) {
  state_->setText(QString::fromStdString(card.state));
  route_->setText(QString::fromStdString(card.route));
  quota_->setText(QString::fromStdString(card.quota));
  devices_->setText(QString::fromStdString(card.devices));
  upload_->setText("↑ " + QString::fromStdString(card.upload));
  download_->setText("↓ " + QString::fromStdString(card.download));
  warning_ = card.warning;
  connected_ = card.connected;
  // Read back from the labels, so it includes the arrows and the full text of elided lines.
  setAccessibleName(QStringList{state_->text(), route_->text(), quota_->text(), devices_->text(),
                                upload_->text(), download_->text()}
                        .join(", "));
  UpdateColors();
}

void MenuSummaryView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // UpdateColors restyles only the card and its labels, and those changes are delivered to them,
  // not to this widget. Setting this widget's own palette or style sheet there would bring control
  // back here again.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
    UpdateColors();
  }
}

void MenuSummaryView::UpdateColors() {
  // Lightness runs from 0 to 255, so a window colour of 30 counts as dark and one of 240 as light.
  // The choices below read the result.
  dark_ = palette().color(QPalette::Window).lightness() < 128;
  const int white = dark_ ? 41 : 247;  // 0.16 and 0.97 of full white
  const QColor separator = palette().color(QPalette::Mid);
  // The selector limits the border and background to the frame with this object name, keeping them
  // off the labels inside. One arg call fills all three %1 places, giving rgba(41, 41, 41, 0.96)
  // when dark.
  card_->setStyleSheet(QString("#summaryCard { background: rgba(%1, %1, %1, 0.96); "
                               "border: 1px solid rgba(%2, %3, %4, 0.4); border-radius: 12px; }")
                           .arg(white)
                           .arg(separator.red())
                           .arg(separator.green())
                           .arg(separator.blue()));
  // An alpha of 153 out of 255 is 60 percent opacity.
  const QColor secondary = dark_ ? QColor(235, 235, 245, 153) : QColor(60, 60, 67, 153);
  SetTextColor(quota_, secondary);
  SetTextColor(devices_, secondary);
  SetTextColor(route_, dark_ ? Qt::white : Qt::black);
  // Warning outranks connected: a card with both flags set shows its state in orange.
  SetTextColor(state_, warning_ ? kOrange : (connected_ ? kGreen : secondary));
}

}  // namespace tovik::menu
