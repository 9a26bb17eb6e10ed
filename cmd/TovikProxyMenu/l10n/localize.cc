/*
 * Translates Chinese source texts through two JSON tables held as Qt resources, and fills formats.
 * The tables are loaded on the first lookup and indexed by hash maps that view into the loaded
 * rows. L and LF ask AppLanguage for the language on each call and turn to EnglishRow only for
 * English, falling back to the text itself when it finds nothing.
 */
#include "cmd/TovikProxyMenu/l10n/localize.h"

#include <QFile>
#include <QLocale>
#include <QString>
#include <unordered_map>

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "internal/base/json.h"

namespace tovik::menu {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kBypassSuffix = " 系统代理需要添加绕过";
constexpr std::string_view kBypassSuffixEnglish = " needs a system-proxy bypass";

// A table is a JSON array of [Chinese, English] pairs. The files are part of the program, and
// the tests read every row, so a fault here is a build fault: it gives an empty table.
Rows LoadRows(const char* resource) {
  QFile file(QString::fromLatin1(resource));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  auto value = base::json::ReadOne(std::string_view(bytes.constData(), bytes.size()));
  if (!value || !value->is_array()) return {};
  Rows rows;
  for (const base::json::Value& pair : *value) {
    // One malformed pair discards the whole table, rows already read included, so a table is
    // either complete or empty.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return {};
    }
    rows.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return rows;
}

// Member order matters: members are initialised in declaration order, so the rows exist before the
// indexes are built over them. The indexes hold views into the row strings, so copying this struct
// or growing a row vector would leave them pointing at the wrong or freed memory.
struct Tables {
  Rows messages = LoadRows(":/l10n/english_messages.json");
  Rows product_messages = LoadRows(":/l10n/product_english_messages.json");
  std::unordered_map<std::string_view, std::string_view> messages_index = Index(messages);
  std::unordered_map<std::string_view, std::string_view> product_index = Index(product_messages);

  static std::unordered_map<std::string_view, std::string_view> Index(const Rows& rows) {
    std::unordered_map<std::string_view, std::string_view> index;
    // emplace keeps the first row when a Chinese text occurs twice.
    for (const auto& [chinese, english] : rows) index.emplace(chinese, english);
    return index;
  }
};

// Built once, on first use, and never changed afterwards.
const Tables& TheTables() {
  static const Tables kTables;
  return kTables;
}

// Only a double goes through the locale. Integers get no group separators: 1234 stays "1234".
std::string Argument(const FormatArgument& argument, const QLocale& locale) {
  if (const auto* number = std::get_if<std::int64_t>(&argument)) return std::to_string(*number);
  if (const auto* text = std::get_if<std::string>(&argument)) return *text;
  return locale.toString(std::get<double>(argument)).toStdString();
}

}  // namespace

std::optional<std::string> EnglishRow(std::string_view text) {
  const Tables& tables = TheTables();
  for (const auto* index : {&tables.messages_index, &tables.product_index}) {
    if (auto it = index->find(text); it != index->end()) return std::string(it->second);
  }
  // The suffix starts with a space, so the bare sentence without a name does not match and needs
  // its own row. "Clash Verge Rev 系统代理需要添加绕过" keeps "Clash Verge Rev" and gains the English
  // ending.
  if (text.ends_with(kBypassSuffix)) {
    std::string name(text.substr(0, text.size() - kBypassSuffix.size()));
    return name + std::string(kBypassSuffixEnglish);
  }
  return std::nullopt;
}

std::string L(std::string_view text) {
  if (AppLanguage::Current() != kEnglish) return std::string(text);
  return EnglishRow(text).value_or(std::string(text));
}

std::string_view FormattingLocale(std::string_view language) {
  return language == kEnglish ? "en_US" : "zh_CN";
}

std::string LF(std::string_view format, std::span<const FormatArgument> arguments) {
  // Read once, so that the sentence and its number format agree even if the choice changes during
  // the call.
  const std::string language = AppLanguage::Current();
  const std::string translated =
      language == kEnglish ? EnglishRow(format).value_or(std::string(format)) : std::string(format);
  const QLocale locale(QString::fromLatin1(FormattingLocale(language).data()));
  std::string out;
  std::size_t next = 0;
  // Going byte by byte is sound in UTF-8, where '%' never occurs inside a multi-byte character.
  // Inserted arguments go to `out` and are not scanned again, so a "%d" inside a route name stays
  // text. "%d%%" with 7 gives "7%".
  for (std::size_t i = 0; i < translated.size(); ++i) {
    const char c = translated[i];
    const char directive = i + 1 < translated.size() ? translated[i + 1] : '\0';
    if (c == '%' && directive == '%') {
      out += '%';
      ++i;
    } else if (c == '%' && (directive == 'd' || directive == '@') && next < arguments.size()) {
      out += Argument(arguments[next++], locale);
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::string LF(std::string_view format, std::initializer_list<FormatArgument> arguments) {
  return LF(format, std::span<const FormatArgument>(arguments.begin(), arguments.size()));
}

const Rows& TableRows(Table table) {
  return table == Table::kMessages ? TheTables().messages : TheTables().product_messages;
}

}  // namespace tovik::menu
