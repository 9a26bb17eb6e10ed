// The account page: the account's state in a headline, the data left in large type, a usage
// bar with used and total amounts, the expiry and the devices online. It only formats what each
// snapshot carries and keeps nothing of its own.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QWidget>

#include "cmd/TovikProxyMenu/models/snapshot.h"
#include "cmd/TovikProxyMenu/models/time_texts.h"

namespace tovik::menu {

class SubscriptionPanel : public QWidget {
  Q_OBJECT

 public:
  SubscriptionPanel();
  void Update(const DesktopSnapshot& snapshot, Moment now);

  QLabel* Title() const { return title_; }
  QLabel* Detail() const { return detail_; }
  QLabel* Remaining() const { return remaining_; }
  QLabel* Usage() const { return usage_; }
  QLabel* Expiry() const { return expiry_; }
  QLabel* Devices() const { return devices_; }
  // The bar's share of used data, between 0 and 1.
  double Progress() const;

 private:
  QLabel* title_;
  QLabel* detail_;
  QLabel* remaining_;
  QProgressBar* progress_;
  QLabel* usage_;
  QLabel* expiry_;
  QLabel* devices_;
};

}  // namespace tovik::menu
