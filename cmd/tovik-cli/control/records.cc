#include "cmd/tovik-cli/control/records.h"

#include "internal/base/json.h"

namespace tovik::cli {
namespace {

namespace json = base::json;

base::Status DecodeError(std::string_view raw, std::string& out) {
  auto value = json::ReadOne(raw);
  if (!value) return std::unexpected(value.error());
  return json::Decode(*value, out, "error");
}

}  // namespace

std::string EncodeRequest(const ControlRequest& request) {
  json::Writer w;
  w.BeginObject()
      .Field("action", request.action)
      .Field("current_version", request.current_version)
      .Field("enabled", request.enabled)
      .Field("item_id", request.item_id)
      .Key("item_ids");
  if (request.item_ids) {
    w.BeginArray();
    for (const std::string& id : *request.item_ids) w.Value(id);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("route_id", request.route_id).EndObject();
  return w.Take() + "\n";
}

base::Result<ControlReply> DecodeReply(std::string_view text) {
  auto members = json::RawMembers(text);
  if (!members) return std::unexpected(members.error());
  ControlReply reply;
  const std::pair<std::string_view, std::string_view*> raw_keys[] = {
      {"mobile", &reply.mobile},       {"status", &reply.status},
      {"routes", &reply.routes},       {"acceleration", &reply.acceleration},
      {"site_info", &reply.site_info},
  };
  for (const json::RawMember& member : *members) {
    if (member.key == "error") {
      reply.error.clear();
      if (auto s = DecodeError(member.text, reply.error); !s) return std::unexpected(s.error());
      continue;
    }
    for (const auto& [key, target] : raw_keys) {
      if (member.key == key) *target = member.text;
    }
  }
  return reply;
}

}  // namespace tovik::cli
