// The small kit every page of the main window is built from: labels, stacks, pinning, a
// vertical scroll wrapper, the rounded card, the spinner and the padded button. All of it is
// created and used on the GUI thread only.
#pragma once

#include <QAbstractButton>
#include <QBoxLayout>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QRect>
#include <QScrollArea>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "cmd/TovikProxyMenu/productui/palette.h"

namespace tovik::menu {

QString ToQt(std::string_view text);

// The window's font at a pixel size and weight; the CJK family carries the Latin letters too, so
// Chinese and English texts share one look.
QFont ProductFont(int size, QFont::Weight weight = QFont::Normal, bool monospaced_digits = false);

// The glyph that stands for a symbol name, or an empty text for a name without one.
QString SymbolGlyph(std::string_view symbol);

// Whether the user asks for as little motion as possible: no spin, no pulse, no fade. Qt offers
// no desktop-wide wish of this kind here, so it is off until the application sets it.
bool ReducedMotion();
void SetReducedMotion(bool reduced);

// A wrapping label that always shows its text as plain text.
QLabel* ProductText(std::string_view text, int size = 13, QFont::Weight weight = QFont::Normal,
                    const QColor& color = palette::Label());
void SetTextColor(QLabel* label, const QColor& color);
// A wrapping label never grows beyond `lines` lines of its font; what does not fit is cut.
void LimitLines(QLabel* label, int lines);

// A one-line label that cuts its text at the tail with an ellipsis when it is too narrow.
class ElidingLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidingLabel(const QString& text);
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A vertical stack aligns its views at the leading edge (labels take its whole width, so they
// wrap there); a horizontal one centres them vertically.
QWidget* ProductStack(std::initializer_list<QWidget*> views, bool vertical = true,
                      int spacing = 12);
// Makes `view`, an arranged view of a stack, as wide (or, in a horizontal stack, as high) as the
// stack.
void FillStack(QWidget* stack, QWidget* view);
// An empty view that takes the space left in a stack.
QWidget* ProductSpacer();
// An empty view of a fixed height.
QWidget* ProductGap(int height);

// Places `view` over the whole of `container`, `inset` inside each edge.
void ProductPin(QWidget* view, QWidget* container, int inset = 0);

// Content that scrolls only vertically, starts at the top and always spans the visible width.
QScrollArea* ProductScroll(QWidget* content);

// A rounded card with a faint white border.
class ProductSurface : public QWidget {
  Q_OBJECT

 public:
  explicit ProductSurface(QColor color = palette::Card(), int radius = 18);
  QColor Color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  int radius_;
};

// A 16 × 16 spinner, hidden while it is stopped.
class ActivityIndicator : public QWidget {
  Q_OBJECT

 public:
  ActivityIndicator(const QString& identifier, const QString& label);
  void SetRunning(bool running);
  bool IsRunning() const { return is_running_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool is_running_ = false;
  int step_ = 0;
  QTimer timer_;
};

// Where a button's content was last drawn, in the button's own coordinates.
struct ButtonContentFrames {
  QRect bounds;
  QRect title;
  std::optional<QRect> image;
  int natural_title_width = 0;
};

// A padded button with a white-tinted bezel, an optional symbol before the title, hover
// tracking, and a filled primary style once made prominent.
class ActionButton : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int kHorizontalPadding = 14;
  static constexpr int kVerticalPadding = 8;
  static constexpr int kIconSize = 16;
  static constexpr int kIconGap = 10;

  ActionButton(const QString& title, std::string_view symbol = {},
               std::function<void()> handler = {});

  void SetHandler(std::function<void()> handler) { handler_ = std::move(handler); }
  void MakeProminent();
  // The symbol drawn before the title; none for an empty name.
  void SetSymbol(std::string_view symbol);
  void SetBorderless(bool borderless);
  // The colour of the title and symbol; the label colour when unset.
  void SetContentTint(std::optional<QColor> tint);
  // A filled rounded background drawn under a borderless button.
  void SetLayerBackground(QColor color, int radius);
  void SetLeftAligned(bool left);
  void SetButtonFont(const QFont& font);

  bool Prominent() const { return prominent_; }
  bool Hovering() const { return hovering_; }
  const std::optional<ButtonContentFrames>& LastDrawnContent() const { return last_drawn_; }
  std::optional<QColor> ContentTint() const { return tint_; }
  QColor LayerBackground() const { return layer_background_; }
  // The bezel's fill alpha for the button's current state (bordered buttons only).
  double BezelFillAlpha() const;
  const QString& Glyph() const { return glyph_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void UpdateFill();
  int IconExtent() const;
  QColor TitleColor() const;

  std::function<void()> handler_;
  bool prominent_ = false;
  bool hovering_ = false;
  bool borderless_ = false;
  bool left_aligned_ = false;
  QString glyph_;
  std::optional<QColor> tint_;
  QColor layer_background_ = Qt::transparent;
  int layer_radius_ = 0;
  std::optional<ButtonContentFrames> last_drawn_;
};

}  // namespace tovik::menu
