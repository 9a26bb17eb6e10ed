/*
 * Holds one table of proxy applications and answers lookups on it by bundle identifier or
 * executable name. The two public lists are gathered from the same table, so a new row reaches
 * both the scanner's lists and the name lookup. Executable names are lower-cased before they are
 * compared, so the table must spell them in lower case.
 */
#include "internal/clashcompat/names.h"

#include <algorithm>

namespace tovik::clashcompat {
namespace {

struct Row {
  std::string_view bundle;  // empty: recognised by executable name only
  std::array<std::string_view, 4> executables;
  std::string_view name;
  bool supported;
};

constexpr Row kRows[] = {
    {kSupportedBundle, {}, "Clash Verge Rev", true},
    {"io.github.clash-verge-rev.clash-verge-rev.dev", {}, "Clash Verge Rev 开发版", false},
    {"top.gydi.clashverge",
     {"clashverge", "clash verge", "clash-verge", "clash verge rev"},
     "Clash Verge",
     false},
    {"com.west2online.ClashX", {"clashx"}, "ClashX", false},
    {"com.west2online.ClashXPro", {"clashxpro", "clashx pro"}, "ClashX Pro", false},
    {"com.lbyczf.clashwin", {"cfw", "clash for windows"}, "Clash For Windows", false},
    {"", {"flclash"}, "FlClash", false},
    {"", {"mihomo party", "mihomo-party"}, "Mihomo Party", false},
};

template <std::size_t N, class Pick>
std::array<std::string_view, N> Gather(Pick pick) {
  std::array<std::string_view, N> out{};
  std::size_t n = 0;
  // N must equal the number of items picked: one item more makes at() throw, one fewer leaves an
  // empty entry that Recognised would match against an empty argument.
  for (const Row& row : kRows) pick(row, [&](std::string_view item) { out.at(n++) = item; });
  return out;
}

}  // namespace

const std::array<std::string_view, 6> kRecognisedBundles = Gather<6>([](const Row& row, auto add) {
  if (!row.bundle.empty()) add(row.bundle);
});

const std::array<std::string_view, 12> kRecognisedExecutables =
    Gather<12>([](const Row& row, auto add) {
      for (std::string_view executable : row.executables) {
        if (!executable.empty()) add(executable);
      }
    });

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

ApplicationKind ApplicationName(std::string_view bundle, std::string_view executable) {
  for (const Row& row : kRows) {
    // Rows without a bundle are skipped, or an empty identifier would be taken for the first of
    // them, FlClash.
    if (!row.bundle.empty() && row.bundle == bundle) return {std::string(row.name), row.supported};
  }
  const std::string lower = LowerAscii(executable);
  for (const Row& row : kRows) {
    // Unused slots are empty strings, so without the last test an empty name would match the first
    // row.
    if (std::ranges::find(row.executables, lower) != row.executables.end() && !lower.empty()) {
      return {std::string(row.name), false};
    }
  }
  return {};
}

bool Recognised(std::string_view bundle, std::string_view executable) {
  return std::ranges::find(kRecognisedBundles, bundle) != kRecognisedBundles.end() ||
         std::ranges::find(kRecognisedExecutables, LowerAscii(executable)) !=
             kRecognisedExecutables.end();
}

}  // namespace tovik::clashcompat
