#include "internal/mobileaccess/access.h"

#include "internal/controlrecords/records.h"

namespace tovik::mobileaccess {

using json::Fields;
using json::KeyMatch;
using json::Unknown;

base::Status Decode(const json::Value& v, Access& out) {
  Fields f(v, Unknown::refuse, KeyMatch::fold_case);
  f.get("id", out.id)
      .get("label", out.label)
      .get("status", out.status)
      .get("node_url", out.node_url)
      .get("profile_url", out.profile_url);
  if (const json::Value* at = f.raw("expires_at")) {
    f.keep(controlclient::DecodeTime(*at, out.expires_at, "expires_at"));
  }
  return f.done();
}

base::Status Decode(const json::Value& v, State& out) {
  Fields f(v, Unknown::refuse, KeyMatch::fold_case);
  f.get("configured", out.configured).get("available", out.available);
  if (const json::Value* items = f.raw("items"); items && !items->is_null()) {
    std::vector<Access> list;
    f.array("items", [&](const json::Value& element, std::size_t) {
      Access access;
      auto s = Decode(element, access);
      if (s) list.push_back(std::move(access));
      return s;
    });
    out.items = std::move(list);
  }
  return f.done();
}

void Write(json::Writer& w, const Access& access) {
  w.begin_object()
      .field("id", access.id)
      .field("label", access.label)
      .field("expires_at", controlclient::FormatTime(access.expires_at))
      .field("status", access.status)
      .field_if_not_empty("node_url", access.node_url)
      .field_if_not_empty("profile_url", access.profile_url)
      .end_object();
}

void Write(json::Writer& w, const State& state) {
  w.begin_object().field("configured", state.configured).field("available", state.available);
  w.key("items");
  if (!state.items) {
    w.null();
  } else {
    w.begin_array();
    for (const Access& access : *state.items) Write(w, access);
    w.end_array();
  }
  w.end_object();
}

}  // namespace tovik::mobileaccess
