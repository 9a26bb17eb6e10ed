// What the site publishes through the service: the website's address, the notices with their
// revisions and the latest release. This keeps the site information, decides which addresses may
// be opened in the browser, remembers per website the highest notice revision the user has seen,
// and runs the update check. Whether an update exists is the answer's own word; no version is
// compared here. Main thread only.
#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/TovikProxyMenu/controller/menu_items.h"
#include "cmd/TovikProxyMenu/controller/state.h"
#include "cmd/TovikProxyMenu/runner/tool_runner.h"

namespace tovik::menu {

inline constexpr std::string_view kReadNoticeKeyPrefix = "TovikReadNoticeRevision:";

// The website's address, with `page` as one more path component, when it may be opened: https,
// or http to this machine; never with user information or without a host.
std::optional<std::string> WebsiteURL(const WebsiteInfo& info,
                                      std::optional<std::string_view> page = std::nullopt);
// Whether a notice has a revision above the one stored for the website.
bool HasUnreadNotice(const WebsiteInfo& info);

struct SiteInformationHooks {
  // Opens the address in the desktop's browser; whether it was opened.
  std::function<bool(const std::string& address)> open_address;
  ModalChoice choose;
  // The menu's items changed.
  std::function<void()> update_desktop;
};

class SiteInformation {
 public:
  using Clock = std::function<Moment()>;
  using Callback =
      std::function<void(const std::optional<WebsiteInfo>&, const std::optional<std::string>&)>;

  SiteInformation(ControllerState& state, StatusMenuItems& items, ToolRunner& runner,
                  SiteInformationHooks hooks, Clock clock, std::string current_version);

  // Adds `completion` to the waiters and, unless a run is in flight, runs "site-info".
  void Refresh(Callback completion = {});
  void RenderOfficialItem();
  // The website, or its notices page while a notice is unread.
  void OpenOfficial();
  void CheckUpdate();

 private:
  void Loaded(const ToolResult& result);
  void UpdateAnswered(const std::optional<WebsiteInfo>& info,
                      const std::optional<std::string>& message);

  ControllerState& state_;
  StatusMenuItems& items_;
  ToolRunner& runner_;
  SiteInformationHooks hooks_;
  Clock clock_;
  std::string current_version_;
  std::vector<Callback> callbacks_;
  QObject context_;
};

}  // namespace tovik::menu
