// The public website content of the control API: notices to users and the latest release of each
// program of the product family, with the checks it must pass before it is shown or compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/controlrecords/time.h"

namespace tovik::publiccontent {

struct Notice {
  std::string id;
  std::string title;
  std::string body;
  bool published = false;
  std::int64_t revision = 0;
  std::optional<controlrecords::Time> published_at;
  friend bool operator==(const Notice&, const Notice&) = default;
};

struct Release {
  std::string product;
  std::string version;
  std::string notes;
  std::string download_url;
  bool published = false;
  friend bool operator==(const Release&, const Release&) = default;
};

struct Content {
  std::int64_t version = 0;
  std::string website_url;
  std::vector<Notice> notices;
  std::vector<Release> releases;
  friend bool operator==(const Content&, const Content&) = default;
};

// Content with the update result for the caller's own product.
struct SiteInfo {
  Content content;
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  friend bool operator==(const SiteInfo&, const SiteInfo&) = default;
};

inline constexpr std::size_t kMaxNotices = 100;
inline constexpr std::size_t kMaxReleases = 6;

// Three dot-separated decimal parts, each 0 or 1 to 9 digits without a leading zero.
bool ValidVersion(std::string_view text);
// One of the six product identifiers of the family.
bool ValidProduct(std::string_view text);
// -1, 0 or 1 as `a` is lower than, equal to or higher than `b`; "invalid release version" when
// either fails ValidVersion.
base::Result<int> CompareVersions(std::string_view a, std::string_view b);
// An https address with a host, without user information, fragment or opaque part, without control
// characters or blanks, at most 4096 bytes, with a port (if any) from 1 to 65535, and with a query
// (a bare trailing "?" included) only when `query_allowed`.
bool ValidHTTPSURL(std::string_view text, bool query_allowed);
// "invalid public content", "invalid notice" or "invalid release" for the first rule broken.
base::Status Validate(const Content& content);

// Strict decoding of the control API's content answer (unknown keys refused at every depth, keys
// matched without regard to letter case); absent or null lists read as empty.
base::Status Decode(const base::json::Value& v, Content& out);
// The content's keys in order; `Write` of SiteInfo adds the update result after them.
void Write(base::json::Writer& w, const Content& content);
void Write(base::json::Writer& w, const SiteInfo& info);

}  // namespace tovik::publiccontent
