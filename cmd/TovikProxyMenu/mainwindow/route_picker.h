// The list the user chooses the relay route from: a search field, a refresh button and a
// scrolling column of route cards. It runs nothing: a chosen route ID and a refresh request
// leave through two callbacks, and it draws whatever route state its host pushes into it.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/TovikProxyMenu/mainwindow/desktop_page.h"
#include "cmd/TovikProxyMenu/productui/kit.h"

namespace tovik::menu {

// One route's card; a click anywhere on it chooses the route.
class RouteCardButton : public QAbstractButton {
  Q_OBJECT

 public:
  RouteCardButton(QColor background, QColor border, std::function<void()> handler);
  QColor Background() const { return background_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  QSize sizeHint() const override;

 private:
  QColor background_;
  QColor border_;
};

class RoutePickerView : public QWidget {
  Q_OBJECT

 public:
  RoutePickerView();

  std::function<void(const std::string&)> on_select;
  std::function<void()> on_refresh;

  // What the host pushes; Render draws it.
  std::vector<DesktopRoute> routes;
  std::string selected_id;
  std::optional<std::string> pending_id;
  std::string state;
  bool busy = false;
  bool refreshing = false;

  // Rebuilds the cards from the fields, keeping the scroll position.
  void Render();
  const std::string& RenderKey() const { return render_key_; }

  QLineEdit* Search() const { return search_; }
  QLabel* Info() const { return info_; }
  ActionButton* Reload() const { return reload_; }
  ActivityIndicator* Activity() const { return activity_; }
  QWidget* List() const { return list_; }

 private:
  QWidget* MakeCard(const DesktopRoute& route);

  QLineEdit* search_;
  QWidget* list_;
  QVBoxLayout* list_layout_;
  QLabel* info_;
  ActionButton* reload_;
  ActivityIndicator* activity_;
  QScrollArea* scroll_;
  std::string render_key_;
};

}  // namespace tovik::menu
