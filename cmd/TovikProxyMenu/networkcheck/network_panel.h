// The network page of the main window: the check's title and detail, the message line, the
// buttons that check again, restore and fix, and the way back. It draws a NetworkPage as the
// controller made it and hands every click to its handlers.
#pragma once

#include <QLabel>
#include <QWidget>
#include <functional>

#include "cmd/TovikProxyMenu/networkcheck/network_check.h"
#include "cmd/TovikProxyMenu/productui/kit.h"

namespace tovik::menu {

struct NetworkPanelHandlers {
  std::function<void()> recheck;
  std::function<void()> restore;
  std::function<void()> apply_fix;
  std::function<void()> close;
};

class NetworkPanel : public QWidget {
  Q_OBJECT

 public:
  explicit NetworkPanel(NetworkPanelHandlers handlers);

  void Show(const NetworkPage& page);

  QLabel* Title() const { return title_; }
  QLabel* Description() const { return description_; }
  QLabel* Message() const { return message_; }
  ActionButton* Reload() const { return reload_; }
  ActionButton* Restore() const { return restore_; }
  ActionButton* Action() const { return action_; }
  ActionButton* Back() const { return back_; }
  ActivityIndicator* Activity() const { return activity_; }

 private:
  QLabel* title_;
  QLabel* description_;
  QLabel* message_;
  ActionButton* reload_;
  ActivityIndicator* activity_;
  ActionButton* restore_;
  ActionButton* action_;
  ActionButton* back_;
};

}  // namespace tovik::menu
