// The application's own preferences, stored per user under the application's identifier. Keys
// may hold any text (a website address among them): they are percent-encoded before they reach
// the settings store, which would read "/" as a group separator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik::menu {

inline constexpr std::string_view kApplicationId = "local.tovik.proxy.menu";

// The text stored under `key`, or nothing when the key holds no text.
std::optional<std::string> ReadPreference(std::string_view key);
void WritePreference(std::string_view key, std::string_view value);

}  // namespace tovik::menu
