// Phone access: the links through which the account's phones reach the relay, as the control API
// lists them. The service passes the list on exactly as it came.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/controlrecords/time.h"

namespace tovik::mobileaccess {

namespace json = base::json;

struct Access {
  std::string id;
  std::string label;
  controlrecords::Time expires_at;  // always written; the zero time when the API gave none
  std::string status;  // the control API's word: "ready", "online", "revoked", "expired", ...
  std::string node_url;
  std::string profile_url;
  friend bool operator==(const Access&, const Access&) = default;
};

struct State {
  bool configured = false;
  bool available = false;
  std::optional<std::vector<Access>> items;  // written as null when the answer carried no list
  friend bool operator==(const State&, const State&) = default;
};

// Strict decoders of the control API's answers (unknown keys refused, keys matched without regard
// to letter case).
base::Status Decode(const json::Value& v, Access& out);
base::Status Decode(const json::Value& v, State& out);

void Write(json::Writer& w, const Access& access);
void Write(json::Writer& w, const State& state);

}  // namespace tovik::mobileaccess
