#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/testing/qt_testing.h"

namespace tovik::menu {
namespace {

using testing::ContainsHan;

// The mark before the captions of a preview build, shown as written in both languages.
constexpr std::string_view kPreviewMark = "交互预览 · 演示数据  /  ";

TEST(AppLanguage, DecidesFromTheStoredChoiceThenTheFirstPreferredLanguage) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> preferred;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, {"zh-Hant-TW", "en-US"}, "zh"},
      {std::nullopt, {"zh-CN"}, "zh"},
      {std::nullopt, {"en-GB", "zh-CN"}, "en"},
      {std::nullopt, {"ja-JP"}, "en"},
      {std::nullopt, {}, "en"},
      {"en", {"zh-CN"}, "en"},
      {"zh", {"en-US"}, "zh"},
      {"fr", {"zh-CN"}, "zh"},
      {"fr", {"de-DE"}, "en"},
      {"", {"zh"}, "zh"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppLanguage::Decide(c.stored, c.preferred), c.want)
        << c.stored.value_or("(none)") << " "
        << (c.preferred.empty() ? "(none)" : c.preferred.front());
  }
}

TEST(AppLanguage, SelectStoresOnlyTheTwoCodes) {
  AppLanguage::Select("en");
  EXPECT_EQ(AppLanguage::Current(), "en");
  AppLanguage::Select("fr");
  EXPECT_EQ(AppLanguage::Current(), "en");
  AppLanguage::Select("zh");
  EXPECT_EQ(AppLanguage::Current(), "zh");
}

TEST(Localize, LooksUpRowsThenTheSuffixRule) {
  struct Case {
    std::string text, english;
  };
  const Case cases[] = {
      {"开始加速", "Start acceleration"},
      // In both tables: the messages table is consulted first.
      {"生成手机配置", "Generate phone configuration"},
      {"正在保存…", "Saving…"},
      {"Clash Verge Rev 系统代理需要添加绕过", "Clash Verge Rev needs a system-proxy bypass"},
      {"系统代理需要添加绕过", "Add a system-proxy bypass"},
      {"系统代理需要添加绕过 ", "系统代理需要添加绕过 "},
      {"香港 01", "香港 01"},
      {"开始加速 ", "开始加速 "},
  };
  AppLanguage::Select("en");
  for (const Case& c : cases) EXPECT_EQ(L(c.text), c.english) << c.text;
  AppLanguage::Select("zh");
  for (const Case& c : cases) EXPECT_EQ(L(c.text), c.text) << c.text;
}

TEST(Localize, FormatsInOrderInEitherLanguage) {
  AppLanguage::Select("zh");
  EXPECT_EQ(LF("在线设备：%d / %d", {std::int64_t{2}, std::int64_t{5}}), "在线设备：2 / 5");
  EXPECT_EQ(LF("线路：%@", {std::string("东京")}), "线路：东京");
  EXPECT_EQ(LF("%d%%", {std::int64_t{7}}), "7%");
  EXPECT_EQ(LF("已选择 %d / %d 个网站", {std::int64_t{3}}), "已选择 3 / %d 个网站");
  AppLanguage::Select("en");
  EXPECT_EQ(LF("在线设备：%d / %d", {std::int64_t{2}, std::int64_t{5}}), "Devices: 2 / 5");
  EXPECT_EQ(LF("已选择 %d / %d 个网站", {std::int64_t{3}, std::int64_t{5}}),
            "3 of 5 websites selected");
  EXPECT_EQ(LF("剩余流量：%@ / %@%@", {std::string("1 GB"), std::string("2 GB"), std::string("")}),
            "Remaining: 1 GB / 2 GB");
  EXPECT_EQ(LF("Tovik · %@", {1.5}), "Tovik · 1.5");
  EXPECT_EQ(FormattingLocale("en"), "en_US");
  EXPECT_EQ(FormattingLocale("zh"), "zh_CN");
  AppLanguage::Select("zh");
}

std::vector<std::string> Directives(const std::string& text) {
  static const std::regex kDirective("%[d@]");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kDirective);
       it != std::sregex_iterator(); ++it) {
    found.push_back(it->str());
  }
  return found;
}

// Both tables are whole: every Chinese text has one English row that is English, with the same
// directives in the same order.
TEST(Localize, TablesAreComplete) {
  const std::set<std::string> names_of_languages = {"语言 / Language", "简体中文"};
  for (auto [table, rows] : {std::pair{Table::kMessages, 289}, {Table::kProductMessages, 210}}) {
    const auto& entries = TableRows(table);
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(rows));
    std::set<std::string> keys;
    for (const auto& [chinese, english] : entries) {
      EXPECT_TRUE(keys.insert(chinese).second) << "twice: " << chinese;
      EXPECT_FALSE(english.empty()) << chinese;
      EXPECT_EQ(Directives(chinese), Directives(english)) << chinese;
      if (!names_of_languages.contains(chinese)) {
        EXPECT_FALSE(ContainsHan(english)) << chinese;
      }
    }
  }
}

// Every Chinese text written in the application's sources (the texts it can show: its own and the
// tool's allowed sentences) finds an English row, so nothing is left in Chinese in English.
TEST(Localize, EveryTextOfTheProgramHasARow) {
  // Not texts to translate: words looked for inside the service's problem texts, the date
  // pattern of the Chinese locale, the preview build's name (never translated), and the one note
  // whose English stands beside it in the code.
  const std::set<std::string> not_shown = {
      "订阅", "流量", "设备", "yyyy年M月d日 HH:mm", "Tovik 预览", "账户确认后显示可用状态"};
  static const std::regex kLiteral(R"re("((?:[^"\\\n]|\\.)*)")re");
  const std::filesystem::path root = std::filesystem::path(TOVIK_SOURCE_DIR) / "cmd/TovikProxyMenu";
  std::size_t texts = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (!(name.ends_with(".cc") || name.ends_with(".h")) || name.ends_with("_test.cc")) continue;
    std::ifstream file(entry.path());
    std::string text;
    for (std::string line; std::getline(file, line);) {
      const std::size_t start = line.find_first_not_of(' ');
      if (start != std::string::npos && line.compare(start, 2, "//") == 0) continue;
      text += line + "\n";
    }
    // Literals that only a line break separates are one text, as the compiler reads them.
    text = std::regex_replace(text, std::regex(R"re("\n *")re"), "");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kLiteral);
         it != std::sregex_iterator(); ++it) {
      const std::string literal = std::regex_replace((*it)[1].str(), std::regex(R"(\\n)"), "\n");
      if (!ContainsHan(literal) || not_shown.contains(literal) || literal == kPreviewMark) continue;
      ++texts;
      EXPECT_TRUE(EnglishRow(literal)) << name << ": " << literal;
    }
  }
  EXPECT_GT(texts, 100u);
}

}  // namespace
}  // namespace tovik::menu
