// The service's only HTTP client: a small client of the control API, an HTTPS service that answers
// JSON under "/v1/". Requests have size caps, strict decoding and a fixed mapping of statuses; the
// device token travels only in the Authorization header of each request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/controlrecords/records.h"
#include "internal/mobileaccess/access.h"
#include "internal/publiccontent/content.h"

namespace tovik::controlclient {

namespace json = base::json;
using controlrecords::AccelerationCatalog;
using controlrecords::Route;
using controlrecords::RouteStatus;
using controlrecords::Subscription;
using publiccontent::SiteInfo;

// The control API refused the request's credential (401, and 403 for a GET).
inline const base::Error kErrUnauthorized{"Control API credential rejected"};
// Carried by the error of a request that the client refused to redirect.
inline const base::Error kErrRedirect{"Control API redirects are not allowed"};

// An HTTP status the caller may read back: found with `error.as<StatusError>()`. The error's text
// is "Control API returned HTTP %d"; `message` is the `error` member of the answer, when there was
// one.
struct StatusError {
  int status = 0;
  std::string message;
};
base::Error MakeStatusError(int status, std::string message);

// Query values; keys are encoded in sorted order, each value as key=value.
using Values = std::map<std::string, std::vector<std::string>>;
// Fills the destination record from the decoded answer.
using Decoder = std::function<base::Status(const json::Value&)>;

// Answer caps of the two request kinds.
inline constexpr std::size_t kResponseCap = 65536;
inline constexpr std::size_t kMobileAccessResponseCap = 262144;
inline constexpr std::size_t kRequestBodyCap = 16384;
inline constexpr std::string_view kMobileAccessPath = "/v1/client/mobile-access";

class Client {
 public:
  // The extra trust roots come from the file named by TOVIK_CONTROL_API_CA, when it is set.
  static base::Result<Client> New(std::string_view base_url);
  // `ca_pem` (possibly empty) adds trust roots to the system's; only for an https base URL.
  static base::Result<Client> NewWithCAPEM(std::string_view base_url, std::string_view ca_pem);

  // Drops idle connections; the client makes a fresh connection for every request, so there are
  // none to drop, and requests may still follow.
  void Close() {}

  // GET of `path` (which begins with "/v1/"); a 200 answer is decoded strictly into `into`.
  base::Status Get(const base::Context& ctx, std::string_view path, const Values& query,
                   std::string_view token, const Decoder& into) const;
  // POST or DELETE of `path` with `body` (already compact JSON) or an empty body; a 2xx answer is
  // decoded strictly into `into` when one is given.
  base::Status Call(const base::Context& ctx, std::string_view method, std::string_view path,
                    std::string_view token, const std::optional<std::string>& body,
                    const Decoder* into) const;

  // The base URL as text with trailing "/" removed.
  std::string BaseText() const;

  // The relay routes, checked entry by entry.
  base::Result<std::vector<Route>> Routes(const base::Context& ctx) const;
  // The route with this ID: "invalid route ID" (no request) or "selected Relay route is
  // unavailable".
  base::Result<Route> RouteByID(const base::Context& ctx, std::string_view route_id) const;
  base::Result<std::vector<RouteStatus>> RouteStatuses(const base::Context& ctx,
                                                       std::string_view token) const;
  base::Result<AccelerationCatalog> GetAccelerationCatalog(const base::Context& ctx,
                                                           std::string_view token) const;
  base::Result<Subscription> GetSubscription(const base::Context& ctx,
                                             std::string_view token) const;
  base::Result<mobileaccess::State> MobileAccess(const base::Context& ctx,
                                                 std::string_view token) const;
  // Creates a phone access for the first route ID (empty text when there is none).
  base::Result<mobileaccess::Access> CreateMobileAccess(
      const base::Context& ctx, std::string_view token, std::string_view label,
      const std::vector<std::string>& route_ids) const;
  base::Status RevokeMobileAccess(const base::Context& ctx, std::string_view token,
                                  std::string_view access_id) const;
  // The public content for `product` with the update result for `current_version`.
  base::Result<SiteInfo> SiteInfoForProduct(const base::Context& ctx,
                                            std::string_view current_version,
                                            std::string_view product) const;
  base::Result<SiteInfo> GetSiteInfo(const base::Context& ctx,
                                     std::string_view current_version) const;

 private:
  struct Shared;
  explicit Client(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::string UrlFor(std::string_view path, const Values& query) const;

  std::shared_ptr<const Shared> shared_;
};

// The trust roots a route asks its relay's certificate to chain to: nothing when the route names
// none (the caller keeps its own settings), otherwise the route's certificates alone, as PEM
// blocks; "invalid Relay certificate" when none of them parses.
base::Result<std::optional<std::vector<std::string>>> RelayRoots(const Route& route);

// The user sentence for a failed phone-access operation.
std::string MobileError(const base::Error& error);

// The standard query encoding: keys sorted, values escaped, pairs joined with "&".
std::string EncodeQuery(const Values& query);

}  // namespace tovik::controlclient
