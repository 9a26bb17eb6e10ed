// The two widgets of the home page's connection card: the orb, a large round button coloured by
// the connection state whose ring spins while something is in progress and which pulses once
// when a connection comes up; and the row of three steps (check, prepare, connect).
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::menu {

class ConnectionOrb : public QAbstractButton {
  Q_OBJECT

 public:
  ConnectionOrb();

  void SetHandler(std::function<void()> handler) { handler_ = std::move(handler); }
  // Applies colour, ring, symbol and animations; nothing when both equal the previous call.
  void Update(std::string_view state, bool waiting);

  QColor Color() const { return color_; }
  std::string_view Symbol() const { return symbol_; }
  // How much of the ring is drawn: 0.72 while waiting, a full circle otherwise.
  double RingEnd() const { return ring_end_; }
  bool Spinning() const { return spin_.state() == QAbstractAnimation::Running; }
  bool Pulsing() const { return pulse_.state() == QAbstractAnimation::Running; }

  QSize sizeHint() const override { return {132, 132}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The whole round face takes clicks, the symbol included.
  bool hitButton(const QPoint& position) const override;

 private:
  std::function<void()> handler_;
  std::string current_state_;
  QColor color_;
  std::string symbol_;
  double ring_end_ = 1;
  double angle_ = 0;
  double scale_ = 1;
  QVariantAnimation spin_;
  QVariantAnimation pulse_;
};

class ConnectionSteps : public QWidget {
  Q_OBJECT

 public:
  ConnectionSteps();

  // `stage` is the current step (0 to 2; 3 when all are done, negative when none has begun);
  // `warning` colours the current step orange.
  void Update(int stage, bool warning);

  const std::vector<QLabel*>& Labels() const { return labels_; }
  const std::vector<QLabel*>& Icons() const { return icons_; }

 private:
  std::vector<QLabel*> labels_;
  std::vector<QLabel*> icons_;
};

}  // namespace tovik::menu
