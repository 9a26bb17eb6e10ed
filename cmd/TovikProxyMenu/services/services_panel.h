// The services page: the acceleration services as a searchable list of cards, each with its
// switch, its state line and its domains to unfold. It holds no choices of its own: the
// controller hands it the list and the progress on every desktop update and receives the user's
// requests through three callbacks. GUI thread only.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/TovikProxyMenu/models/acceleration.h"
#include "cmd/TovikProxyMenu/productui/kit.h"

namespace tovik::menu {

class ServiceCard : public QWidget {
  Q_OBJECT

 public:
  explicit ServiceCard(const AccelerationService& service);

  // The user flipped the switch; true when it is now on.
  std::function<void(bool on)> change;
  std::function<void()> expand;

  // Shows `service` with its pending request, if any, and whether switching is allowed now.
  void Show(const AccelerationService& service, std::optional<bool> pending, bool allowed,
            bool expanded);

  QLabel* Name() const { return name_; }
  QLabel* Condition() const { return condition_; }
  QLabel* Domains() const { return domains_; }
  QCheckBox* Toggle() const { return toggle_; }
  ActivityIndicator* Activity() const { return activity_; }
  ActionButton* Details() const { return details_; }

 private:
  QLabel* name_;
  QLabel* condition_;
  QLabel* domains_;
  QCheckBox* toggle_;
  ActivityIndicator* activity_;
  ActionButton* details_;
};

class ServicesPanel : public QWidget {
  Q_OBJECT

 public:
  ServicesPanel();

  std::function<void()> activate;
  std::function<void(const AccelerationService& service, bool on)> change;
  std::function<void()> refresh;

  void Update(const std::vector<AccelerationChoice>& choices, bool loading,
              const std::map<std::string, bool>& pending, const std::string& message,
              bool activated, bool editable);
  // Rebuilds the list; with `reset_scroll` it returns to the top, else it keeps its place.
  void Render(bool reset_scroll);
  // A view in the list carries this service name.
  bool ContainsVisibleService(const std::string& name) const;

  QLineEdit* Search() const { return search_; }
  QLabel* Summary() const { return summary_; }
  QLabel* Message() const { return message_; }
  ActionButton* Reload() const { return reload_; }
  ActivityIndicator* Activity() const { return activity_; }
  QScrollArea* Scroll() const { return scroll_; }
  // The views of the list in order.
  std::vector<QWidget*> ListViews() const;
  ServiceCard* Card(const std::string& service_id) const;

 private:
  bool Visible(const AccelerationService& service, const QString& text) const;
  QWidget* LockedNotice();
  QLabel* EmptyText();
  void InstallCallbacks(ServiceCard& card, const AccelerationService& service);
  void Arrange(const std::vector<QWidget*>& views);

  QLineEdit* search_;
  QWidget* list_;
  QLabel* summary_;
  QLabel* message_;
  ActionButton* reload_;
  ActivityIndicator* activity_;
  QScrollArea* scroll_;
  QWidget* message_gap_;
  std::map<std::string, ServiceCard*> cards_;
  std::vector<AccelerationService> services_;
  bool loading_ = false;
  std::map<std::string, bool> pending_;
  std::set<std::string> expanded_;
  bool activated_ = true;
  bool editable_ = true;
};

}  // namespace tovik::menu
