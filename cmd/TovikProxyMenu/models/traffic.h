// Byte counts and traffic rates as the user reads them. The service reports running totals only;
// TrafficSample turns two successive totals into rates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/TovikProxyMenu/models/time_texts.h"

namespace tovik::menu {

// What a text slot shows when there is nothing to show (U+2014).
inline constexpr std::string_view kNoValue = "—";

// A byte count in decimal units with one short unit word: "999 bytes", "2 KB", "1.5 MB",
// "9.22 EB" (kilobytes whole, megabytes to one place, larger units to two, trailing zeros
// dropped).
std::string ByteCountText(std::int64_t bytes);

// Upload and download rate texts, or kNoValue for each.
using Rates = std::pair<std::string, std::string>;

class TrafficSample {
 public:
  // Rates over the time since the previous sample of the same connection. The first sample of a
  // connection, one taken at the same moment as the previous or after a total went down (the
  // service restarted), and any sample while not connected give dashes; a sample while not
  // connected also forgets the previous one.
  Rates Read(Moment at, std::uint64_t upload, std::uint64_t download, bool connected);

 private:
  struct Previous {
    Moment at;
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
  };
  std::optional<Previous> previous_;
};

}  // namespace tovik::menu
