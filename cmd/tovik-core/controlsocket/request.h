// One control request and its reply: the wire records of the control socket and the action each
// request performs on the controller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tovik-core/controller/controller.h"
#include "cmd/tovik-core/controller/status.h"
#include "internal/accelchoice/accelchoice.h"
#include "internal/base/error.h"
#include "internal/controlrecords/records.h"
#include "internal/mobileaccess/access.h"
#include "internal/publiccontent/content.h"

namespace tovik::core {

// The most a request may take, whatever follows it.
inline constexpr std::size_t kMaxRequestBytes = 8192;

struct ControlRequest {
  std::string action;
  std::string route_id;
  std::string item_id;  // also the label of a new phone access, or the ID of one to revoke
  std::vector<std::string> item_ids;
  bool enabled = false;
  std::string current_version;
};

// The first JSON value of `text`; what follows it is ignored. Keys match without regard to letter
// case, unknown keys are ignored, absent and null keys read as empty; a value of the wrong type is
// an error. base::json::kErrUnexpectedEnd while the value is incomplete.
base::Result<ControlRequest> DecodeRequest(std::string_view text);

struct ControlReply {
  std::optional<mobileaccess::State> mobile;
  ControlStatus status;
  std::vector<controlrecords::Route> routes;
  std::vector<accelchoice::SelectedItem> acceleration;
  std::optional<publiccontent::SiteInfo> site_info;
  std::string error;
};

// The reply as one compact JSON object and a line feed; empty lists and texts are left out.
std::string ReplyLine(const ControlReply& reply);

inline constexpr std::string_view kInvalidRequest = "invalid control request";

// Performs the request's action; every failure is a user sentence in `error`.
ControlReply Perform(CoreController& controller, const ControlRequest& request);

}  // namespace tovik::core
