// The two records of one control-socket exchange as the tool sees them: the request it writes and
// the reply it reads, whose values stay the bytes the service sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tovik::cli {

// Every key is always written, in this order, so that the service never has to guess.
struct ControlRequest {
  std::string action;
  std::string current_version;
  bool enabled = false;
  std::string item_id;
  std::optional<std::vector<std::string>> item_ids;  // null on the wire when absent
  std::string route_id;
};

// The compact JSON object and its newline.
std::string EncodeRequest(const ControlRequest& request);

// The values are views of the reply's own text, exactly as written; an absent key is empty, a key
// given as null holds "null".
struct ControlReply {
  std::string_view mobile;
  std::string_view status;
  std::string_view routes;
  std::string_view acceleration;
  std::string_view site_info;
  std::string error;
};

// Reads the one JSON object at the start of `text`; other keys are ignored and of a key given twice
// the last one counts. `text` must outlive the reply.
base::Result<ControlReply> DecodeReply(std::string_view text);

}  // namespace tovik::cli
