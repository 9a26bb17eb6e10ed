// Every text the application shows is written as its Chinese sentence and passed through L (or
// LF for a format) when it is shown; with English chosen they return the English row of the
// built-in tables. A text without a row (a route or domain name, a version) comes back unchanged.
// Safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovik::menu {

std::string L(std::string_view text);

// One argument of a format: an integer for %d, a text or a number for %@.
using FormatArgument = std::variant<std::int64_t, std::string, double>;

// Translates `format` with L, then fills its directives %d and %@ with the arguments in order:
// integers in decimal, texts as they are, numbers in the formatting locale ("en_US" for English,
// "zh_CN" otherwise). "%%" gives "%"; a directive left without an argument stays as written.
std::string LF(std::string_view format, std::span<const FormatArgument> arguments);
std::string LF(std::string_view format, std::initializer_list<FormatArgument> arguments);

// The locale LF formats numbers in for `language`.
std::string_view FormattingLocale(std::string_view language);

// The rows of one table in table order, for the tests that walk them.
enum class Table { kMessages, kProductMessages };
const std::vector<std::pair<std::string, std::string>>& TableRows(Table table);

// The English row of `text` in the tables, or nothing: exact match, the messages table first,
// then the product table, then the one suffix rule for software names.
std::optional<std::string> EnglishRow(std::string_view text);

}  // namespace tovik::menu
