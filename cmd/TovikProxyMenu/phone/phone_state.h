// The phone-access state that "mobile-list", "mobile-create" and "mobile-revoke" print, and what
// the phone page derives from an access: whether it is dead, its download address, and whether
// it can be used now.
#pragma once

#include <QUrl>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/TovikProxyMenu/models/time_texts.h"
#include "internal/base/error.h"

namespace tovik::menu {

struct PhoneAccess {
  std::string id;
  std::string label;
  std::string expires_at;
  std::string status;
  std::optional<std::string> profile_url;

  // Revoked, expired, an expiry that does not read as a date, or one at or before `now`.
  bool Invalidated(Moment now) const;
  // The download address when it is an "https" address with a host and no user information.
  std::optional<QUrl> ProfileUrl() const;
  // "ready" or "online", an expiry after `now` and a download address.
  bool Usable(Moment now) const;

  friend bool operator==(const PhoneAccess&, const PhoneAccess&) = default;
};

struct PhoneState {
  bool configured = false;
  bool available = false;
  std::vector<PhoneAccess> items;  // only the first is shown

  const PhoneAccess* First() const { return items.empty() ? nullptr : &items.front(); }
};

// Every key above but `profile_url` is required and must not be null; other keys are ignored.
base::Result<PhoneState> DecodePhoneState(std::string_view json);

}  // namespace tovik::menu
