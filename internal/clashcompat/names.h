// The proxy applications of other makers that the system recognises, by bundle identifier or by
// executable name: one table for the running-application scanner and the command-line tool.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tovik::clashcompat {

// The one application whose settings the system edits.
inline constexpr std::string_view kSupportedBundle = "io.github.clash-verge-rev.clash-verge-rev";

// Bundle identifiers that the scanner matches, compared exactly.
extern const std::array<std::string_view, 6> kRecognisedBundles;
// Executable names that the scanner matches once lower-cased.
extern const std::array<std::string_view, 12> kRecognisedExecutables;

struct ApplicationKind {
  std::string name;  // the display name, empty for an application not recognised
  bool supported = false;

  friend bool operator==(const ApplicationKind&, const ApplicationKind&) = default;
};

// By the exact bundle identifier first; only when none matches, by the executable name in lower
// case.
ApplicationKind ApplicationName(std::string_view bundle, std::string_view executable);

// What the scanner lists: a recognised bundle identifier, or else a recognised executable name.
bool Recognised(std::string_view bundle, std::string_view executable);

// ASCII letters in lower case.
std::string LowerAscii(std::string_view text);

}  // namespace tovik::clashcompat
