// The interface language: Simplified Chinese ("zh", the language the texts are written in) or
// English ("en"). The user's choice is stored as a preference; before any choice the system's
// first preferred language decides, read again on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::menu {

inline constexpr std::string_view kChinese = "zh";
inline constexpr std::string_view kEnglish = "en";
inline constexpr std::string_view kLanguageKey = "TovikLanguage";

class AppLanguage {
 public:
  // The language in force now.
  static std::string Current();
  // Stores "zh" or "en" as the user's choice; any other code is ignored.
  static void Select(std::string_view code);

  // The rule behind Current: a stored "zh" or "en" wins; otherwise a first preferred language
  // that begins with "zh" (any script or region) gives Chinese, and anything else English.
  static std::string Decide(const std::optional<std::string>& stored,
                            const std::vector<std::string>& preferred);
};

}  // namespace tovik::menu
