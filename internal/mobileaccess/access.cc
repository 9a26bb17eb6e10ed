#include "internal/mobileaccess/access.h"

#include "internal/controlrecords/records.h"

namespace tovik::mobileaccess {

using json::Fields;
using json::KeyMatch;
using json::Unknown;

base::Status Decode(const json::Value& v, Access& out) {
  Fields f(v, Unknown::kRefuse, KeyMatch::kFoldCase);
  f.Get("id", out.id)
      .Get("label", out.label)
      .Get("status", out.status)
      .Get("node_url", out.node_url)
      .Get("profile_url", out.profile_url);
  controlrecords::GetTime(f, "expires_at", out.expires_at);
  return f.Done();
}

base::Status Decode(const json::Value& v, State& out) {
  Fields f(v, Unknown::kRefuse, KeyMatch::kFoldCase);
  f.Get("configured", out.configured).Get("available", out.available);
  if (const json::Value* items = f.Raw("items"); items && !items->is_null()) {
    std::vector<Access> list;
    f.Array("items", [&](const json::Value& element, std::size_t) {
      Access access;
      auto s = Decode(element, access);
      if (s) list.push_back(std::move(access));
      return s;
    });
    out.items = std::move(list);
  }
  return f.Done();
}

void Write(json::Writer& w, const Access& access) {
  w.BeginObject()
      .Field("id", access.id)
      .Field("label", access.label)
      .Field("expires_at", controlrecords::FormatTime(access.expires_at))
      .Field("status", access.status)
      .FieldIfNotEmpty("node_url", access.node_url)
      .FieldIfNotEmpty("profile_url", access.profile_url)
      .EndObject();
}

void Write(json::Writer& w, const State& state) {
  w.BeginObject().Field("configured", state.configured).Field("available", state.available);
  w.Key("items");
  if (!state.items) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Access& access : *state.items) Write(w, access);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace tovik::mobileaccess
