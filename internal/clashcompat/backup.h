// The editor's backup file: the user's own settings file, the file as the editor last wrote it and
// as it was just before, with the domains of the last change. JSON, the files in base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/clashcompat/config.h"

namespace tovik::clashcompat {

struct Backup {
  std::string original;   // before the editor first changed the file
  std::string installed;  // as the editor last wrote it
  std::string previous;   // just before the last change; empty when there is none
  std::vector<std::string> domains;
  std::vector<std::string> added;
  std::string created_at;  // RFC 3339, UTC

  // The keys version (1), original, installed, previous (left out when empty), domains, added,
  // created_at, in this order.
  std::string Json() const;
  // kErrUnsafe unless the text is such a record with 1 to 256 domains whose files all read as
  // settings documents.
  static base::Result<Backup> Decode(std::string_view text);

  // Whether `current` still holds the bypass of the user's own file or of one the editor wrote.
  bool Matches(const Document& current) const;
};

// Standard base64 with padding; decoding refuses anything else.
std::string EncodeBase64(std::string_view bytes);
std::optional<std::string> DecodeBase64(std::string_view text);

// Now as RFC 3339 text in UTC.
std::string NowUtc();

}  // namespace tovik::clashcompat
