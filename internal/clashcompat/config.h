// The proxy application's settings file ("verge.yaml") as the bypass editor sees it: a narrow,
// safe subset of YAML whose four managed top-level keys each stand on a line of their own, edited
// by replacing whole lines so that every other byte of the user's file survives.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/clashcompat/names.h"

namespace tovik::clashcompat {

// The custom bypass list: one string of entries separated by ",".
inline constexpr std::string_view kKeyBypass = "system_proxy_bypass";
// Whether the application adds its default list to the custom one.
inline constexpr std::string_view kKeyDefaultBypass = "use_default_bypass";
// Whether it publishes a proxy auto-configuration script instead of a plain proxy.
inline constexpr std::string_view kKeyAutoConfig = "proxy_auto_config";
// Whether it runs as a virtual network interface.
inline constexpr std::string_view kKeyTunMode = "enable_tun_mode";
inline constexpr std::array<std::string_view, 4> kManagedKeys{kKeyBypass, kKeyDefaultBypass,
                                                              kKeyAutoConfig, kKeyTunMode};

inline constexpr std::string_view kSeparator = ",";
// The list the application uses when its default list is on.
inline constexpr std::string_view kDefaults =
    "127.0.0.1,192.168.0.0/16,10.0.0.0/8,172.16.0.0/12,localhost,*.local,*.crashlytics.com,"
    "<local>";

inline constexpr std::size_t kMaxSettingsBytes = 1 << 20;
inline constexpr std::size_t kMaxBypassBytes = 8000;
inline constexpr std::size_t kMaxBypassEntries = 512;

// Where a managed key stands.
struct Field {
  bool present = false;
  // The string of the bypass list, "true" or "false" for the Boolean keys, empty for a null.
  std::string value;
  // Index of the key's line in Document::Lines().
  std::size_t line = 0;
  // That whole line, its ending included.
  std::string raw;

  friend bool operator==(const Field&, const Field&) = default;
};

// The new line of a managed key for Document::Replace, or nothing to remove the key's line.
using LineEdits = std::map<std::string_view, std::optional<std::string>>;

// The entries of a bypass list: split at every ",", each trimmed of white space, empty ones left
// out.
std::vector<std::string_view> BypassEntries(std::string_view list);

class Document {
 public:
  // Reads the file's bytes; kErrUnsafe for anything outside the subset.
  static base::Result<Document> Parse(std::string_view raw);

  const std::string& Raw() const { return raw_; }
  // Raw() cut after every "\n", each line keeping it; a final part without one (possibly empty)
  // is a line too, so that joining the lines gives Raw() back.
  const std::vector<std::string>& Lines() const { return lines_; }
  // The managed key's field; an absent key is a field that is not present, with an empty value.
  const Field& Get(std::string_view key) const;
  // Whether the bypass list and the default-list switch stand the same here as in `other`.
  bool SameBypass(const Document& other) const;

  // The file with the managed keys' lines replaced (an absent key's line appended), in the file's
  // own line ending ("\r\n" when the file holds one anywhere); kErrUnsafe when the result would
  // not read back.
  base::Result<std::string> Replace(const LineEdits& edits) const;

  // The list the application uses now: the custom list alone when the default list is off and the
  // custom list is not blank, otherwise the defaults followed by the custom list.
  std::string ListInEffect() const;

  struct Merge {
    std::string list;
    std::vector<std::string> added;
  };
  // The list the application will use once `domains` are added to the one in use now.
  base::Result<Merge> Merged(const std::vector<std::string>& domains) const;

  // The file with `list` as the custom bypass list and the default list switched off.
  base::Result<std::string> WithBypass(std::string_view list) const;

 private:
  std::string raw_;
  std::vector<std::string> lines_;
  std::map<std::string, Field, std::less<>> fields_;
};

}  // namespace tovik::clashcompat
