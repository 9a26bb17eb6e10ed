// The phone page: asks the service for a temporary phone configuration, copies its download
// address, saves the configuration file, counts down its validity, refreshes and disables it.
// Each server operation is one run of the command-line tool handed in as `run`; only the first
// access of the list is shown. At most one run or download is in flight, and a completion that
// was started before a newer start or a cancellation changes nothing. GUI thread only.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/TovikProxyMenu/controller/state.h"
#include "cmd/TovikProxyMenu/models/snapshot.h"
#include "cmd/TovikProxyMenu/phone/phone_profile.h"
#include "cmd/TovikProxyMenu/phone/phone_state.h"
#include "cmd/TovikProxyMenu/productui/kit.h"
#include "cmd/TovikProxyMenu/runner/tool_runner.h"

namespace tovik::menu {

// The public page a phone opens to see which exit address its traffic uses.
inline constexpr std::string_view kPhoneCheckUrl = "https://ping0.cc";
inline constexpr std::chrono::seconds kPhoneRefreshInterval{20};

class MobileAccessPanel : public QWidget {
  Q_OBJECT

 public:
  using Run =
      std::function<void(std::vector<std::string> arguments, ToolRunner::Completion completion)>;
  using DestinationChosen = std::function<void(std::optional<std::string> path)>;
  using ChooseDestination = std::function<void(QWidget* window, DestinationChosen chosen)>;
  using WriteClipboard = std::function<bool(const std::string& text)>;
  // A modal question with the accepting button first and "取消" second; true when accepted.
  using Confirm = std::function<bool(const std::string& message, const std::string& detail,
                                     const std::string& accept)>;

  struct Options {
    ProfileConfiguration profile_configuration;
    // The panel's own save dialog when unset.
    ChooseDestination choose_destination;
    // The system clipboard when unset.
    WriteClipboard copy_to_clipboard;
    // A message box when unset.
    Confirm confirm;
    Run run;
  };

  // Views that the owner's tests read.
  struct PageViews {
    QLabel* notice = nullptr;
    QLabel* countdown = nullptr;
    QLabel* expiry = nullptr;
    QLabel* binding = nullptr;
    ActionButton* create = nullptr;
    ActionButton* copy_profile = nullptr;
    ActionButton* regenerate = nullptr;
    ActionButton* save = nullptr;
    ActionButton* more = nullptr;
    ActionButton* check = nullptr;
    ActionButton* reload = nullptr;
    ActionButton* revoke = nullptr;
    QWidget* extra_actions = nullptr;
    ActivityIndicator* create_activity = nullptr;
    ActivityIndicator* refresh_activity = nullptr;
    ActivityIndicator* revoke_activity = nullptr;
    ActivityIndicator* download_activity = nullptr;
  };

  explicit MobileAccessPanel(Options options);
  ~MobileAccessPanel() override;

  // Both optional, set by the owner: a short message with its success flag, and the way to the
  // account page.
  std::function<void(const std::string& text, bool success)> toast;
  std::function<void()> activate;

  // Lists the phone access now; the owner calls it whenever the page is shown.
  void Refresh();
  void UpdateContext(const DesktopSnapshot& snapshot);

  // The actions of the page's buttons.
  void Generate();
  void CopyProfileAddress(bool just_generated);
  void SaveProfile();
  void Revoke();
  void CopyCheckUrl();
  void ToggleMore();

  // The first access can be used now, the account is active and nothing waits for a refresh.
  bool Usable() const;
  bool Busy() const { return busy_; }
  const std::optional<std::string>& Operation() const { return operation_; }
  bool NeedsRefresh() const { return needs_refresh_; }
  const std::optional<PhoneState>& State() const { return state_; }
  const std::string& BoundRoute() const { return bound_route_; }
  const PageViews& Views() const { return views_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void BuildPage();
  QWidget* BuildSetupCard();
  QWidget* BuildValidityCard();
  void Perform(std::vector<std::string> arguments, bool copy_result);
  void RunFinished(const std::vector<std::string>& arguments, const std::string& route,
                   bool copy_result, const ToolResult& result);
  void MarkRefreshNeeded(const std::vector<std::string>& arguments);
  void ShowFailure(const std::string& text);
  void Render();
  void RenderControls();
  void RenderTime();
  void Tick();
  bool SameAccess(const PhoneAccess& copy) const;
  bool CanUseProfile() const;
  void DownloadTo(const PhoneAccess& copy, const QUrl& url, const std::string& destination);
  void DownloadFinished(const PhoneAccess& copy, const std::string& destination,
                        std::optional<std::string> profile);
  void DropDownload();
  void Toast(std::string_view text, bool success) const;

  Options options_;
  PageViews views_;
  std::optional<PhoneState> state_;
  bool busy_ = false;
  std::optional<std::string> operation_;
  std::uint64_t generation_ = 0;
  QTimer timer_;
  Moment last_refresh_ = kDistantPast;
  bool subscription_active_ = false;
  bool subscription_known_ = false;
  std::string selected_route_;
  std::string bound_route_;
  bool needs_refresh_ = false;
  bool show_more_ = false;
  std::unique_ptr<PhoneProfileDownload> profile_download_;
};

}  // namespace tovik::menu
