/*
 * Decides whether public content may be accepted and orders release versions. Validate checks the
 * top-level values first, then each notice and release in turn, and stops at the first failure
 * with an error naming only the kind of record. The address check takes the text apart from left
 * to right and passes host, port and path to small helpers, each of which relies on the splitting
 * done before it. Nothing here changes or normalises its input.
 */
#include "internal/publiccontent/content.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "internal/controlrecords/text.h"

namespace tovik::publiccontent {
namespace {

using controlrecords::CodePoints;
using controlrecords::TrimSpace;

base::Error Failure(std::string_view text) { return base::Error(std::string(text)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Nine digits at most keeps a part below 2^32, which VersionParts needs. Leading zeros are
// refused, so "0" passes and "01" does not, and each version has one spelling.
bool ValidVersionPart(std::string_view part) {
  if (part.empty() || part.size() > 9 || !std::ranges::all_of(part, IsDigit)) return false;
  return part == "0" || part[0] != '0';
}

// 1 to 64 characters of ASCII letters, digits, ".", "_" and "-".
bool ValidIdentifier(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::ranges::all_of(text, [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '.' || c == '_' || c == '-';
  });
}

// Needs text that passed ValidVersion, as parse results are not checked. "1.20.3" gives {1, 20,
// 3}.
std::array<std::uint32_t, 3> VersionParts(std::string_view text) {
  std::array<std::uint32_t, 3> parts{};
  for (std::uint32_t& part : parts) {
    // The last part has no dot, so find returns npos and the min turns that into the end of the
    // text.
    const std::size_t end = std::min(text.find('.'), text.size());
    std::from_chars(text.data(), text.data() + end, part);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return parts;
}

// Percent signs must start a two-digit hexadecimal escape.
bool ValidEscapes(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    // "%41" at the end of the text passes, while "%4" fails because its second digit would lie
    // past the end.
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
  }
  return true;
}

// Characters an address may carry in its host name unescaped (non-ASCII bytes included).
bool ValidHostChar(char c) {
  static constexpr std::string_view kExtra = "-._~!$&'()*+,;=:[]<>\"%";
  return static_cast<unsigned char>(c) >= 0x80 || IsAlpha(c) || IsDigit(c) ||
         kExtra.find(c) != std::string_view::npos;
}

bool ValidPort(std::string_view port) {
  if (port.empty()) return true;
  // Leading zeros are allowed, so "0000000443" is port 443. Ten digits can exceed 32 bits, hence
  // the 64-bit value.
  if (port.size() > 10 || !std::ranges::all_of(port, IsDigit)) return false;
  std::uint64_t value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  return value >= 1 && value <= 65535;
}

// "host[:port]" or "[v6 literal][:port]": a non-empty host, a valid port when present.
bool ValidAuthority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return false;  // user information
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:8443" gives host "::1" and port "8443".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  return !host.empty() && std::ranges::all_of(host, ValidHostChar) && ValidEscapes(host) &&
         ValidPort(port);
}

bool HasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and then every non-ASCII byte would compare as less than 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool ValidNotice(const Notice& notice) {
  // Trimming serves only to refuse a blank title; the limit of 120 counts the untrimmed text, in
  // code points and not bytes.
  const auto title = TrimSpace(notice.title);
  return ValidIdentifier(notice.id) && !title.empty() && CodePoints(notice.title) <= 120 &&
         notice.title.find_first_of("\r\n") == std::string::npos &&
         !TrimSpace(notice.body).empty() && CodePoints(notice.body) <= 6000;
}

bool ValidRelease(const Release& release) {
  // A release that is not published may leave out its download address; a published one must have
  // it.
  return ValidProduct(release.product) && ValidVersion(release.version) &&
         CodePoints(release.notes) <= 6000 &&
         (release.download_url.empty() || ValidHTTPSURL(release.download_url, true)) &&
         (!release.published || !release.download_url.empty());
}

}  // namespace

bool ValidVersion(std::string_view text) {
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return false;
    if (!ValidVersionPart(text.substr(0, dot))) return false;
    text.remove_prefix(last ? text.size() : dot + 1);
  }
  return true;
}

bool ValidProduct(std::string_view text) {
  static constexpr std::string_view kProducts[] = {
      "tovik-core-windows-amd64", "tovik-core-windows-arm64", "tovik-core",
      "tovik-exit-macos",         "tovik-exit-windows-amd64", "tovik-exit-windows-arm64",
  };
  return std::ranges::find(kProducts, text) != std::end(kProducts);
}

base::Result<int> CompareVersions(std::string_view a, std::string_view b) {
  if (!ValidVersion(a) || !ValidVersion(b)) {
    return std::unexpected(Failure("invalid release version"));
  }
  const auto left = VersionParts(a);
  const auto right = VersionParts(b);
  // The arrays compare part by part as numbers, so 1.10.0 is newer than 1.9.9, which a text
  // comparison would get wrong.
  if (left == right) return 0;
  return left < right ? -1 : 1;
}

bool ValidHTTPSURL(std::string_view text, bool query_allowed) {
  if (text.empty() || text.size() > 4096 || text.find_first_of("\\ \t\r\n") != std::string::npos ||
      HasControlCharacter(text) || text.find('#') != std::string_view::npos) {
    return false;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(text.substr(0, colon));
  // Setting bit 0x20 lowers ASCII letters. Other characters change as well, but only "H" and "h"
  // can become "h", and likewise for the other letters, so the comparison with "https" stays
  // exact.
  std::ranges::transform(scheme, scheme.begin(), [](char c) { return c | 0x20; });
  std::string_view rest = text.substr(colon + 1);
  if (scheme != "https" || !rest.starts_with("//")) return false;  // no host, or opaque
  rest.remove_prefix(2);
  const std::size_t query = rest.find('?');
  if (query != std::string_view::npos && !query_allowed) return false;
  const std::string_view before_query = rest.substr(0, query);
  const std::size_t slash = before_query.find('/');
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view() : before_query.substr(slash);
  // Without a slash, substr takes everything before the query as the authority, and the empty path
  // passes.
  return ValidAuthority(before_query.substr(0, slash)) && ValidEscapes(path);
}

base::Status Validate(const Content& content) {
  if (content.version <= 0 ||
      (!content.website_url.empty() && !ValidHTTPSURL(content.website_url, false)) ||
      content.notices.size() > kMaxNotices || content.releases.size() > kMaxReleases) {
    return std::unexpected(Failure("invalid public content"));
  }
  // Holds views into the content, not copies, which works because the content stays unchanged
  // during the call.
  std::set<std::string_view> seen;
  for (const Notice& notice : content.notices) {
    // insert reports false for an ID already present, so a duplicate fails like a malformed
    // notice.
    if (!ValidNotice(notice) || !seen.insert(notice.id).second) {
      return std::unexpected(Failure("invalid notice"));
    }
  }
  // Notice IDs and product names are separate sets of names: a notice with the ID "tovik-core"
  // must not block the release of that product.
  seen.clear();
  for (const Release& release : content.releases) {
    // The product is the key, so each product can have one release at most, whatever the versions.
    if (!ValidRelease(release) || !seen.insert(release.product).second) {
      return std::unexpected(Failure("invalid release"));
    }
  }
  return {};
}

}  // namespace tovik::publiccontent
