/*
 * Runs the "site-info" tool, keeps the last good answer in the shared controller state, and draws
 * the official-website and update items from it. Refresh allows one run at a time; Loaded ends it
 * and answers the waiting callbacks, among them the one from CheckUpdate, which goes on to an
 * alert in UpdateAnswered. Addresses pass through WebsiteURL before they reach the browser. The
 * highest notice revision seen is stored under the website's own address, so each address has a
 * separate record.
 */
#include "cmd/TovikProxyMenu/siteinfo/site_information.h"

#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/preferences/preferences.h"

namespace tovik::menu {
namespace {

// Compared with the whole parsed host, so "localhost.tovik.net" does not match. QUrl::host() gives
// an IPv6 host without its brackets, hence "::1".
constexpr std::array<std::string_view, 3> kLoopbackHosts = {"127.0.0.1", "localhost", "::1"};
constexpr std::string_view kVersionsFormat = "当前版本：%@\n最新版本：%@";

std::string ReadNoticeKey(const WebsiteInfo& info) {
  return std::string(kReadNoticeKeyPrefix) + info.website_url;
}

// The whole text must be a number: "7" gives 7, while a missing record, "7x" or a value beyond 64
// bits gives 0, which counts as nothing read.
std::int64_t ReadRevision(const WebsiteInfo& info) {
  const std::string text = ReadPreference(ReadNoticeKey(info)).value_or("");
  std::int64_t revision = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), revision);
  return error == std::errc() && end == text.data() + text.size() ? revision : 0;
}

std::int64_t HighestRevision(const WebsiteInfo& info) {
  std::int64_t highest = 0;
  for (const WebsiteNotice& notice : info.notices) highest = std::max(highest, notice.revision);
  return highest;
}

}  // namespace

std::optional<std::string> WebsiteURL(const WebsiteInfo& info,
                                      std::optional<std::string_view> page) {
  const std::string& raw = info.website_url;
  // The scheme is judged on the text as published, before any parser could normalise it.
  const bool https = raw.starts_with("https://");
  if (!https && !raw.starts_with("http://")) return std::nullopt;
  QUrl url(QString::fromStdString(raw), QUrl::StrictMode);
  if (!url.isValid() || !url.userInfo().isEmpty() || url.host().isEmpty()) return std::nullopt;
  if (!https &&
      std::ranges::find(kLoopbackHosts, url.host().toStdString()) == kLoopbackHosts.end()) {
    return std::nullopt;
  }
  if (page) {
    // The slash makes `page` a component of its own: an empty path becomes "/notices", and "/cn"
    // becomes "/cn/notices", not "/cnnotices".
    QString path = url.path();
    if (!path.endsWith('/')) path += '/';
    url.setPath(path + QString::fromUtf8(page->data(), static_cast<qsizetype>(page->size())));
  }
  return url.toString(QUrl::FullyEncoded).toStdString();
}

bool HasUnreadNotice(const WebsiteInfo& info) {
  return !info.notices.empty() && HighestRevision(info) > ReadRevision(info);
}

SiteInformation::SiteInformation(ControllerState& state, StatusMenuItems& items, ToolRunner& runner,
                                 SiteInformationHooks hooks, Clock clock,
                                 std::string current_version)
    : state_(state),
      items_(items),
      runner_(runner),
      hooks_(std::move(hooks)),
      clock_(std::move(clock)),
      current_version_(std::move(current_version)) {}

void SiteInformation::Refresh(Callback completion) {
  if (completion) callbacks_.push_back(std::move(completion));
  if (state_.website_pending) return;
  state_.website_pending = true;
  // context_ is a member, so this pointer turns null when the object is destroyed, and a late
  // result is dropped without touching `this`.
  QPointer<QObject> alive(&context_);
  runner_.RunTool({"site-info", current_version_}, std::nullopt, kToolTimeLimit,
                  [this, alive](ToolResult result) {
                    if (alive) Loaded(result);
                  });
}

void SiteInformation::Loaded(const ToolResult& result) {
  state_.website_pending = false;
  // Set after a failed run too: it tells when a run last ended, not when the information was last
  // good.
  state_.website_last_loaded = clock_();
  std::optional<WebsiteInfo> info;
  if (!result.message && result.data) {
    if (auto decoded = DecodeWebsiteInfo(*result.data)) info = std::move(*decoded);
  }
  // After a failure the earlier information and its item stay, though the callbacks are given an
  // empty info.
  if (info) {
    state_.website_info = info;
    RenderOfficialItem();
  }
  const std::optional<std::string> message =
      info ? std::nullopt : std::optional(L("检查失败，请重试。"));
  // The list is emptied before the first call, so a callback that calls Refresh appends to the new
  // list and not to the one being walked.
  for (const Callback& callback : std::exchange(callbacks_, {})) callback(info, message);
}

void SiteInformation::RenderOfficialItem() {
  if (!state_.website_info) return;
  const WebsiteInfo& info = *state_.website_info;
  items_.official_item.title =
      L(HasUnreadNotice(info) ? "Tovik加速器官方 · 新通知" : "Tovik加速器官方");
  items_.official_item.enabled = WebsiteURL(info).has_value();
  hooks_.update_desktop();
}

void SiteInformation::OpenOfficial() {
  if (!state_.website_info) return;
  // A copy, so the revision written below belongs to the notices the address was chosen for, even
  // if the state is replaced while the hook runs.
  const WebsiteInfo info = *state_.website_info;
  const bool unread = HasUnreadNotice(info);
  const std::optional<std::string> address =
      unread ? WebsiteURL(info, "notices") : WebsiteURL(info);
  // A failed open returns before the write, so the notice stays unread.
  if (!address || !hooks_.open_address(*address)) return;
  if (!HasUnreadNotice(info)) return;
  WritePreference(ReadNoticeKey(info), std::to_string(HighestRevision(info)));
  RenderOfficialItem();
}

void SiteInformation::CheckUpdate() {
  if (state_.update_pending) return;
  state_.update_pending = true;
  items_.update_item = {.title = L("正在检查更新…"), .enabled = false};
  hooks_.update_desktop();
  QPointer<QObject> alive(&context_);
  Refresh([this, alive](const std::optional<WebsiteInfo>& info,
                        const std::optional<std::string>& message) {
    if (!alive) return;
    // Cleared before the alert is queued; otherwise the retry in UpdateAnswered would find a check
    // pending and do nothing.
    state_.update_pending = false;
    items_.update_item = {.title = L("检查更新…"), .enabled = true};
    hooks_.update_desktop();
    // The alert comes in a later turn, once the item is back.
    QTimer::singleShot(0, &context_, [this, info, message] { UpdateAnswered(info, message); });
  });
}

// In each alert button 0 is the one acted on: after a failure it checks again, with an update it
// opens the download page, and for the lone "好" nothing follows.
void SiteInformation::UpdateAnswered(const std::optional<WebsiteInfo>& info,
                                     const std::optional<std::string>& message) {
  if (state_.quit_requested) return;
  // An empty optional never equals 0, so an alert that yields no choice ends like a refusal.
  std::optional<std::size_t> chosen;
  if (!info) {
    chosen = hooks_.choose(L("检查失败，请重试"),
                           LF("当前版本：%@\n最新版本：未获取\n\n%@",
                              {current_version_, message.value_or(L("请稍后重试。"))}),
                           {L("重试"), L("取消")});
  } else {
    const std::string latest = info->latest_version.empty() ? L("尚未发布") : info->latest_version;
    const std::string versions = LF(kVersionsFormat, {current_version_, latest});
    if (info->update_available) {
      chosen = hooks_.choose(L("发现新版本"), versions, {L("去更新"), L("稍后")});
    } else {
      chosen = hooks_.choose(L(info->latest_version.empty() ? "暂未发布版本" : "已是最新版本"),
                             versions, {L("好")});
    }
  }
  // The alert ran an event loop of its own: quitting may have begun meanwhile.
  if (chosen != 0u || state_.quit_requested) return;
  if (!info) {
    CheckUpdate();
    return;
  }
  if (!info->update_available) return;
  if (auto address = WebsiteURL(*info, "download")) hooks_.open_address(*address);
}

}  // namespace tovik::menu
