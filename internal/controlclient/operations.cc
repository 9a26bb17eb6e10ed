#include <fmt/format.h>

#include <set>

#include "internal/base/ip.h"
#include "internal/clientmessage/message.h"
#include "internal/controlclient/client.h"
#include "internal/controlclient/pem.h"
#include "internal/controlrecords/text.h"

namespace tovik::controlclient {
namespace {

using json::Fields;
using json::KeyMatch;
using json::Unknown;
using json::Value;

constexpr std::size_t kMaxRouteCAPEM = 16384;

template <class T = void>
std::expected<T, base::Error> Fail(std::string_view text) {
  return std::unexpected(base::Error(std::string(text)));
}

// An answer {key: [record, ...]}: `listed` tells whether the key held a list (absent and null do
// not).
template <class T>
Decoder ListAnswer(std::string_view key, std::vector<T>& out, bool& listed) {
  return [key = std::string(key), &out, &listed](const Value& v) {
    Fields f(v, Unknown::kRefuse, KeyMatch::kFoldCase);
    const Value* list = f.Raw(key);
    listed = list != nullptr && list->is_array();
    f.Array(key, [&](const Value& element, std::size_t) {
      T item;
      auto s = controlrecords::Decode(element, item);
      if (s) out.push_back(std::move(item));
      return s;
    });
    return f.Done();
  };
}

// "host:port" or "[host]:port", with neither part empty and no bracket but those around the host.
bool ValidRelayAddress(std::string_view address) {
  auto split = base::SplitHostPort(address);
  if (!split) return false;
  const auto& [host, port] = *split;
  return !host.empty() && !port.empty() && host.find_first_of("[]") == std::string::npos &&
         port.find_first_of("[]") == std::string::npos;
}

bool ValidRoute(const Route& route) {
  return ValidRelayAddress(route.relay_address) && !controlrecords::TrimSpace(route.name).empty() &&
         route.relay_ca_pem.size() <= kMaxRouteCAPEM &&
         route.relay_ca_pem.find("PRIVATE KEY") == std::string::npos &&
         (route.relay_ca_pem.empty() || !CertificateBlocks(route.relay_ca_pem).empty());
}

base::Status CheckToken(std::string_view token) {
  return controlrecords::ValidDeviceToken(token) ? base::Status{}
                                                 : Fail("invalid device credential");
}

template <class T>
Decoder Record(T& out) {
  return [&out](const Value& v) { return controlrecords::Decode(v, out); };
}

std::string CreationBody(std::string_view label, const std::vector<std::string>& route_ids) {
  json::Writer w;
  w.BeginObject()
      .Field("label", label)
      .Field("route_id", route_ids.empty() ? std::string() : route_ids.front())
      .EndObject();
  return w.Take();
}

base::Status CheckPublished(const publiccontent::Content& content) {
  for (const auto& notice : content.notices) {
    if (!notice.published || notice.revision <= 0 || !notice.published_at) {
      return Fail("invalid public notice");
    }
  }
  for (const auto& release : content.releases) {
    if (!release.published) return Fail("unpublished release returned");
  }
  return {};
}

}  // namespace

base::Result<std::vector<Route>> Client::Routes(const base::Context& ctx) const {
  std::vector<Route> routes;
  bool listed = false;
  if (auto s = Get(ctx, "/v1/client/routes", {{"schema", {"2"}}}, "",
                   ListAnswer("routes", routes, listed));
      !s) {
    return std::unexpected(s.error());
  }
  if (!listed || routes.size() > controlrecords::kMaxRoutes) {
    return Fail<std::vector<Route>>("invalid client route catalog");
  }
  std::set<std::string_view> seen;
  for (const Route& route : routes) {
    if (!controlrecords::ValidRouteID(route.route_id) || !seen.insert(route.route_id).second ||
        !ValidRoute(route)) {
      return Fail<std::vector<Route>>("invalid client route catalog entry");
    }
  }
  return routes;
}

base::Result<Route> Client::RouteByID(const base::Context& ctx, std::string_view route_id) const {
  if (!controlrecords::ValidRouteID(route_id)) return Fail<Route>("invalid route ID");
  auto routes = Routes(ctx);
  if (!routes) return std::unexpected(routes.error());
  for (Route& route : *routes) {
    if (route.route_id == route_id) return std::move(route);
  }
  return Fail<Route>("selected Relay route is unavailable");
}

base::Result<std::vector<RouteStatus>> Client::RouteStatuses(const base::Context& ctx,
                                                             std::string_view token) const {
  if (auto s = CheckToken(token); !s) return std::unexpected(s.error());
  std::vector<RouteStatus> statuses;
  bool listed = false;
  if (auto s =
          Get(ctx, "/v1/client/route-status", {}, token, ListAnswer("routes", statuses, listed));
      !s) {
    return std::unexpected(s.error());
  }
  if (!listed || statuses.size() > controlrecords::kMaxRoutes) {
    return Fail<std::vector<RouteStatus>>("invalid route status");
  }
  std::set<std::string_view> seen;
  for (const RouteStatus& status : statuses) {
    if (!controlrecords::ValidRouteID(status.route_id) || !seen.insert(status.route_id).second) {
      return Fail<std::vector<RouteStatus>>("invalid route status");
    }
  }
  return statuses;
}

base::Result<AccelerationCatalog> Client::GetAccelerationCatalog(const base::Context& ctx,
                                                                 std::string_view token) const {
  if (auto s = CheckToken(token); !s) return std::unexpected(s.error());
  AccelerationCatalog catalog;
  bool listed = false;
  auto decode = [&](const Value& v) {
    Fields probe(v, Unknown::kIgnore, KeyMatch::kFoldCase);
    const Value* items = probe.Raw("items");
    listed = items != nullptr && items->is_array();
    return controlrecords::Decode(v, catalog);
  };
  if (auto s = Get(ctx, "/v1/client/acceleration-catalog", {}, token, decode); !s) {
    return std::unexpected(s.error());
  }
  if (!listed) return Fail<AccelerationCatalog>("invalid acceleration catalog");
  if (auto s = controlrecords::ValidateCatalog(catalog); !s) return std::unexpected(s.error());
  return catalog;
}

base::Result<Subscription> Client::GetSubscription(const base::Context& ctx,
                                                   std::string_view token) const {
  if (auto s = CheckToken(token); !s) return std::unexpected(s.error());
  Subscription subscription;
  if (auto s = Get(ctx, "/v1/client/subscription", {}, token, Record(subscription)); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = controlrecords::ValidateSubscription(subscription); !s) {
    return std::unexpected(s.error());
  }
  return subscription;
}

base::Result<mobileaccess::State> Client::MobileAccess(const base::Context& ctx,
                                                       std::string_view token) const {
  mobileaccess::State state;
  auto decode = [&](const Value& v) { return mobileaccess::Decode(v, state); };
  if (auto s = Get(ctx, kMobileAccessPath, {}, token, decode); !s) {
    return std::unexpected(s.error());
  }
  return state;
}

base::Result<mobileaccess::Access> Client::CreateMobileAccess(
    const base::Context& ctx, std::string_view token, std::string_view label,
    const std::vector<std::string>& route_ids) const {
  mobileaccess::Access access;
  const Decoder decode = [&](const Value& v) { return mobileaccess::Decode(v, access); };
  if (auto s = Call(ctx, "POST", kMobileAccessPath, token, CreationBody(label, route_ids), &decode);
      !s) {
    return std::unexpected(s.error());
  }
  return access;
}

base::Status Client::RevokeMobileAccess(const base::Context& ctx, std::string_view token,
                                        std::string_view access_id) const {
  if (!controlrecords::IsLowerHex(access_id, 16)) return Fail("invalid mobile access ID");
  const Decoder decode = [](const Value& v) {
    bool revoked = false;
    Fields f(v, Unknown::kRefuse, KeyMatch::kFoldCase);
    f.Get("revoked", revoked);
    return f.Done();
  };
  return Call(ctx, "DELETE", fmt::format("{}/{}", kMobileAccessPath, access_id), token,
              std::nullopt, &decode);
}

base::Result<SiteInfo> Client::SiteInfoForProduct(const base::Context& ctx,
                                                  std::string_view current_version,
                                                  std::string_view product) const {
  if (!publiccontent::ValidProduct(product) || !publiccontent::ValidVersion(current_version)) {
    return Fail<SiteInfo>("invalid current version");
  }
  SiteInfo info;
  auto decode = [&](const Value& v) { return publiccontent::Decode(v, info.content); };
  if (auto s = Get(ctx, "/v1/public/content", {{"product", {std::string(product)}}}, "", decode);
      !s) {
    return std::unexpected(s.error());
  }
  if (!publiccontent::Validate(info.content)) return Fail<SiteInfo>("invalid website metadata");
  if (auto s = CheckPublished(info.content); !s) return std::unexpected(s.error());
  if (info.content.website_url.empty()) info.content.website_url = BaseText();
  info.current_version = current_version;
  for (const auto& release : info.content.releases) {
    if (release.product != product) continue;
    info.latest_version = release.version;
    auto order = publiccontent::CompareVersions(current_version, release.version);
    info.update_available = order && *order < 0;
  }
  return info;
}

base::Result<SiteInfo> Client::GetSiteInfo(const base::Context& ctx,
                                           std::string_view current_version) const {
  return SiteInfoForProduct(ctx, current_version, "tovik-core");
}

base::Result<std::optional<std::vector<std::string>>> RelayRoots(const Route& route) {
  if (route.relay_ca_pem.empty()) return std::nullopt;
  std::vector<std::string> blocks = CertificateBlocks(route.relay_ca_pem);
  if (blocks.empty()) {
    return Fail<std::optional<std::vector<std::string>>>("invalid Relay certificate");
  }
  return blocks;
}

std::string MobileError(const base::Error& error) {
  if (error.Is(kErrUnauthorized)) return std::string(clientmessage::kAccountExpired);
  if (const StatusError* status = error.As<StatusError>()) {
    switch (status->status) {
      case 403:
        return "订阅已停用或流量已用尽";
      case 404:
      case 503:
        return "手机入口暂不可用，请联系管理员或稍后重试";
      case 409:
        return "手机链接已达到上限，请先吊销不用的链接";
    }
  }
  return "手机连接操作未完成，请检查网络后重试";
}

}  // namespace tovik::controlclient
