/*
 * Turns a Backup into versioned JSON and back, with the saved files held as Base64 text. Decode
 * takes a record only when every check passes and reports each refusal as kErrUnsafe. The Base64
 * decoder is strict, so a byte string has one accepted text. Matches parses the stored files again
 * to compare them with a current document.
 */
#include "internal/clashcompat/backup.h"

#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "internal/base/json.h"
#include "internal/clashcompat/clashcompat.h"
#include "internal/clashcompat/editor.h"
#include "internal/controlrecords/time.h"

namespace tovik::clashcompat {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int SextetOf(char c) {
  const std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

void WriteStrings(base::json::Writer& w, std::string_view key,
                  const std::vector<std::string>& items) {
  w.Key(key).BeginArray();
  for (const std::string& item : items) w.Value(item);
  w.EndArray();
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    // A short last group is filled with zero bits. The single byte `M` (77) has n = 1, so sextets
    // 19 and 16 are written as `TQ` and the other two places become `==`.
    for (std::size_t j = 0; j < 3; ++j) {
      group = group << 8 | (j < n ? static_cast<std::uint8_t>(bytes[i + j]) : 0);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 63] : '=';
    }
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // Empty text passes and decodes to an empty string, which Decode relies on for a missing
  // `previous`.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only in the last group; elsewhere `=` is not in the alphabet and is refused.
    // With two pads the fourth character must be `=` as well, so `TQ=x` fails.
    const std::size_t pad = !last ? 0 : text[i + 2] == '=' ? 2 : text[i + 3] == '=' ? 1 : 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const int sextet = j < 4 - pad ? SextetOf(text[i + j]) : (text[i + j] == '=' ? 0 : -1);
      if (sextet < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(sextet);
    }
    // The bits that padding leaves over must be zero, so that one text means one byte string.
    if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0)) {
      // `TR==` ends here: its second sextet, 17, leaves 0x1000 in the low 16 bits, though its
      // first byte equals that of `TQ==`.
      return std::nullopt;
    }
    for (std::size_t j = 0; j < 3 - pad; ++j) out += static_cast<char>(group >> (16 - 8 * j));
  }
  return out;
}

std::string NowUtc() {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  // Rounding down keeps the nanosecond remainder from going negative, even for a clock set before
  // 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const time_t whole = static_cast<time_t>(seconds.count());
  struct tm utc{};
  ::gmtime_r(&whole, &utc);
  return controlrecords::FormatTime({
      .year = utc.tm_year + 1900,
      .month = utc.tm_mon + 1,
      .day = utc.tm_mday,
      .hour = utc.tm_hour,
      .minute = utc.tm_min,
      .second = utc.tm_sec,
      .nanosecond = static_cast<std::int32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count()),
  });
}

std::string Backup::Json() const {
  base::json::Writer w;
  w.BeginObject().Field("version", 1);
  w.Field("original", EncodeBase64(original)).Field("installed", EncodeBase64(installed));
  // Left out when empty; Decode then finds no such key and keeps the empty string.
  if (!previous.empty()) w.Field("previous", EncodeBase64(previous));
  WriteStrings(w, "domains", domains);
  WriteStrings(w, "added", added);
  w.Field("created_at", created_at).EndObject();
  return w.Take();
}

base::Result<Backup> Backup::Decode(std::string_view text) {
  auto value = base::json::ReadOne(text);
  if (!value) return std::unexpected(kErrUnsafe);
  int version = 0;
  std::array<std::string, 3> files;
  Backup backup;
  base::json::Fields f(*value);
  f.Get("version", version)
      .Get("original", files[0])
      .Get("installed", files[1])
      .Get("previous", files[2])
      .Get("domains", backup.domains)
      .Get("added", backup.added)
      .Get("created_at", backup.created_at);
  // A missing version stays 0 and is refused like an unknown one.
  if (!f.Done() || version != 1 || backup.domains.empty() ||
      backup.domains.size() > kMaxBackupDomains) {
    return std::unexpected(kErrUnsafe);
  }
  std::array<std::string*, 3> decoded{&backup.original, &backup.installed, &backup.previous};
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto bytes = DecodeBase64(files[i]);
    // Only `previous`, at index 2, may be empty; the other two must parse as documents.
    const bool optional_and_empty = i == 2 && bytes && bytes->empty();
    if (!bytes || (!optional_and_empty && !Document::Parse(*bytes))) {
      return std::unexpected(kErrUnsafe);
    }
    *decoded[i] = std::move(*bytes);
  }
  return backup;
}

bool Backup::Matches(const Document& current) const {
  for (const std::string* file : {&original, &installed, &previous}) {
    if (file->empty()) continue;
    auto doc = Document::Parse(*file);
    // A file that does not parse is passed over, and one match among the three is enough.
    if (doc && doc->SameBypass(current)) return true;
  }
  return false;
}

}  // namespace tovik::clashcompat
