/*
 * Decodes the phone state from JSON and answers whether an access can be used at a given moment.
 * DecodePhoneState checks the required keys, then reads the fields and passes each item to
 * DecodeAccess. Expiry and address are not judged while decoding: Invalidated, Usable and
 * ProfileUrl interpret them at each call.
 */
#include "cmd/TovikProxyMenu/phone/phone_state.h"

#include <initializer_list>

#include "internal/base/json.h"

namespace tovik::menu {
namespace {

using base::json::Fields;
using base::json::Value;

// A null value counts as missing, and the error names the first such key in list order.
base::Status RequireKeys(const Value& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::unexpected(base::Error("phone: not an object"));
  for (std::string_view key : keys) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) {
      return std::unexpected(base::Error("phone: missing " + std::string(key)));
    }
  }
  return {};
}

base::Status DecodeAccess(const Value& value, PhoneAccess& out) {
  // profile_url is not required: an access without one still decodes, but ProfileUrl gives nothing
  // and Usable is false.
  if (auto s = RequireKeys(value, {"id", "label", "expires_at", "status"}); !s) return s;
  Fields f(value, base::json::Unknown::kIgnore);
  f.Get("id", out.id).Get("label", out.label).Get("expires_at", out.expires_at);
  f.Get("status", out.status).Get("profile_url", out.profile_url);
  return f.Done();
}

}  // namespace

// Not the opposite of Usable: an unlisted status with a future expiry is neither. An unreadable
// date counts as expired, and so does an expiry equal to now.
bool PhoneAccess::Invalidated(Moment now) const {
  if (status == "revoked" || status == "expired") return true;
  const std::optional<Moment> expiry = ProductDate(expires_at);
  return !expiry || *expiry <= now;
}

std::optional<QUrl> PhoneAccess::ProfileUrl() const {
  if (!profile_url) return std::nullopt;
  // QUrl lower-cases the scheme, so the exact word is checked on the raw text.
  if (!profile_url->starts_with("https:")) return std::nullopt;
  const QUrl url(QString::fromStdString(*profile_url), QUrl::StrictMode);
  // An address carrying a user name or password is refused, as is one without a host.
  if (!url.isValid() || url.host().isEmpty() || !url.userName().isEmpty() ||
      !url.password().isEmpty()) {
    return std::nullopt;
  }
  return url;
}

bool PhoneAccess::Usable(Moment now) const {
  if (status != "ready" && status != "online") return false;
  const std::optional<Moment> expiry = ProductDate(expires_at);
  return expiry && *expiry > now && ProfileUrl().has_value();
}

base::Result<PhoneState> DecodePhoneState(std::string_view json) {
  auto value = base::json::ReadOne(json);
  if (!value) return std::unexpected(value.error());
  if (auto s = RequireKeys(*value, {"configured", "available", "items"}); !s) {
    return std::unexpected(s.error());
  }
  PhoneState state;
  Fields f(*value, base::json::Unknown::kIgnore);
  f.Get("configured", state.configured).Get("available", state.available);
  f.Array("items", [&](const Value& element, std::size_t) {
    PhoneAccess access;
    auto s = DecodeAccess(element, access);
    // Appended even when decoding failed; an error from Done below discards the whole state.
    state.items.push_back(std::move(access));
    return s;
  });
  if (auto s = f.Done(); !s) return std::unexpected(s.error());
  return state;
}

}  // namespace tovik::menu
