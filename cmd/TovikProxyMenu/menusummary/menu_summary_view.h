// The card at the top of the status menu: the connection state, the route, the allowance, the
// devices and the two transfer totals at a glance, on a rounded card that follows the light or
// dark palette. It keeps nothing but its labels; the controller pushes fresh texts, already
// translated, on every refresh.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QWidget>

#include "cmd/TovikProxyMenu/controller/menu_controller.h"

namespace tovik::menu {

class MenuSummaryView : public QWidget {
  Q_OBJECT

 public:
  explicit MenuSummaryView(QWidget* parent = nullptr);

  void Update(const SummaryCard& card);

  // Whether the card is drawn for a dark palette.
  bool Dark() const { return dark_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void UpdateColors();

  QLabel* state_;
  QLabel* route_;
  QLabel* quota_;
  QLabel* devices_;
  QLabel* upload_;
  QLabel* download_;
  QFrame* card_;
  // The colour role of the state line: warning, connected or neither.
  bool warning_ = false;
  bool connected_ = false;
  bool dark_ = false;
};

}  // namespace tovik::menu
