/*
 * Works out the interface language from the stored preference and the system's language list.
 * Nothing is cached here: Select writes the preference and the next Current reads it back.
 */
#include "cmd/TovikProxyMenu/l10n/language.h"

#include <QLocale>
#include <QStringList>

#include "cmd/TovikProxyMenu/preferences/preferences.h"

namespace tovik::menu {
namespace {

bool IsLanguageCode(std::string_view code) { return code == kChinese || code == kEnglish; }

std::vector<std::string> PreferredLanguages() {
  std::vector<std::string> languages;
  for (const QString& language : QLocale::system().uiLanguages()) {
    languages.push_back(language.toStdString());
  }
  return languages;
}

}  // namespace

std::string AppLanguage::Decide(const std::optional<std::string>& stored,
                                const std::vector<std::string>& preferred) {
  if (stored && IsLanguageCode(*stored)) return *stored;
  // Later entries are not looked at: "en-GB" followed by "zh-CN" gives "en". A stored "fr" lands
  // here too, as if nothing were stored.
  if (!preferred.empty() && preferred.front().starts_with("zh")) return std::string(kChinese);
  return std::string(kEnglish);
}

std::string AppLanguage::Current() {
  return Decide(ReadPreference(kLanguageKey), PreferredLanguages());
}

void AppLanguage::Select(std::string_view code) {
  if (IsLanguageCode(code)) WritePreference(kLanguageKey, code);
}

}  // namespace tovik::menu
