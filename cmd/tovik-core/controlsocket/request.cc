#include "cmd/tovik-core/controlsocket/request.h"

#include <chrono>

#include "internal/base/json.h"
#include "internal/clientmessage/message.h"
#include "internal/controlclient/client.h"

namespace tovik::core {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

constexpr auto kCatalogLimit = 8s;
constexpr auto kMobileLimit = 15s;
constexpr auto kProxyRepairLimit = 25s;
constexpr auto kCleanupLimit = 30s;
constexpr std::string_view kSiteUnavailable = "官网信息暂时无法读取，请稍后重试";

// A time limit of the action's own, apart from the connection, so an action goes on when the
// client goes away.
base::Context Limit(std::chrono::seconds limit) {
  return base::WithTimeout(base::Context::Background(), limit).first;
}

// The user sentence of a failed action; empty on success.
template <class T>
std::string ErrorOf(std::string_view action, const base::Result<T>& result) {
  return result ? "" : clientmessage::ActionError(action, result.error().Text());
}

ControlReply DisableProtection(CoreController& controller) {
  auto [status, result] = controller.StopProtection(Limit(kCleanupLimit), true);
  ControlReply reply{.status = std::move(status)};
  if (reply.status.state == "stopping") reply.error = "Core cleanup is still running";
  if (reply.status.state == "error") reply.error = reply.status.last_error;
  return reply;
}

ControlReply Acceleration(CoreController& controller, const ControlRequest& request) {
  const base::Context ctx = Limit(kCatalogLimit);
  auto items = request.action == "acceleration" ? controller.ListAcceleration(ctx)
               : request.action == "set-acceleration"
                   ? controller.SetAccelerations(ctx, {request.item_id}, request.enabled)
                   : controller.SetAccelerations(ctx, request.item_ids, request.enabled);
  ControlReply reply{.error = ErrorOf(request.action, items)};
  if (items) reply.acceleration = std::move(*items);
  reply.status = controller.Snapshot();
  return reply;
}

ControlReply SiteInfo(CoreController& controller, const ControlRequest& request) {
  ControlReply reply{.status = controller.Snapshot()};
  auto client = controlclient::Client::New(controller.ControlAPI());
  auto info = client ? client->SiteInfoForProduct(Limit(kCatalogLimit), request.current_version,
                                                  "tovik-core")
                     : base::Result<publiccontent::SiteInfo>(std::unexpected(client.error()));
  if (info) {
    reply.site_info = std::move(*info);
  } else {
    reply.error = kSiteUnavailable;
  }
  return reply;
}

ControlReply Mobile(CoreController& controller, const ControlRequest& request) {
  auto state = controller.MobileAccess(Limit(kMobileLimit), request.action, request.item_id);
  ControlReply reply;
  if (state) {
    reply.mobile = std::move(*state);
  } else {
    reply.error = controlclient::MobileError(state.error());
  }
  reply.status = controller.Snapshot();
  return reply;
}

ControlReply Routes(CoreController& controller, const ControlRequest& request) {
  auto routes = controller.ListRoutes(Limit(kCatalogLimit));
  ControlReply reply{.error = ErrorOf(request.action, routes)};
  if (routes) reply.routes = std::move(*routes);
  reply.status = controller.Snapshot();
  return reply;
}

ControlReply SelectRoute(CoreController& controller, const ControlRequest& request) {
  auto [status, result] = controller.SelectRoute(Limit(kCatalogLimit), request.route_id);
  return {.status = std::move(status), .error = ErrorOf(request.action, result)};
}

ControlReply RepairProxy(CoreController& controller, const ControlRequest& request) {
  const bool restore = request.action == "proxy-bypass-restore";
  auto repaired = controller.RepairProxy(Limit(kProxyRepairLimit), restore);
  return {.status = controller.Snapshot(), .error = ErrorOf(request.action, repaired)};
}

}  // namespace

base::Result<ControlRequest> DecodeRequest(std::string_view text) {
  auto first = json::ReadFirst(text, json::Members::kLenient);
  if (!first) return std::unexpected(first.error());
  ControlRequest request;
  json::Fields fields(first->value, json::Unknown::kIgnore, json::KeyMatch::kFoldCase);
  fields.Get("action", request.action)
      .Get("route_id", request.route_id)
      .Get("item_id", request.item_id)
      .Get("item_ids", request.item_ids)
      .Get("enabled", request.enabled)
      .Get("current_version", request.current_version);
  if (auto done = fields.Done(); !done) return std::unexpected(done.error());
  return request;
}

std::string ReplyLine(const ControlReply& reply) {
  json::Writer w;
  w.BeginObject();
  if (reply.mobile) {
    w.Key("mobile");
    mobileaccess::Write(w, *reply.mobile);
  }
  w.Key("status");
  Write(w, reply.status);
  if (!reply.routes.empty()) {
    w.Key("routes").BeginArray();
    for (const controlrecords::Route& route : reply.routes) controlrecords::Write(w, route);
    w.EndArray();
  }
  if (!reply.acceleration.empty()) {
    w.Key("acceleration");
    accelchoice::Write(w, reply.acceleration);
  }
  if (reply.site_info) {
    w.Key("site_info");
    publiccontent::Write(w, *reply.site_info);
  }
  w.FieldIfNotEmpty("error", reply.error).EndObject();
  return w.Take() + "\n";
}

ControlReply Perform(CoreController& controller, const ControlRequest& request) {
  const std::string& action = request.action;
  if (action == "status") return {.status = controller.Snapshot()};
  // Connecting launches a run that must not end with the connection.
  if (action == "connect") return {.status = controller.Connect(base::Context::Background())};
  if (action == "disconnect") return {.status = controller.Disconnect()};
  if (action == "disable-protection") return DisableProtection(controller);
  if (action == "routes") return Routes(controller, request);
  if (action == "select-route") return SelectRoute(controller, request);
  if (action == "acceleration" || action == "set-acceleration" || action == "set-accelerations") {
    return Acceleration(controller, request);
  }
  if (action == "refresh-subscription") {
    controller.RefreshSubscription(Limit(kCatalogLimit));
    return {.status = controller.Snapshot()};
  }
  if (action == "site-info") return SiteInfo(controller, request);
  if (action == "mobile-list" || action == "mobile-create" || action == "mobile-revoke") {
    return Mobile(controller, request);
  }
  if (action == "proxy-bypass" || action == "proxy-bypass-restore") {
    return RepairProxy(controller, request);
  }
  return {.status = controller.Snapshot(), .error = "unknown action"};
}

}  // namespace tovik::core
