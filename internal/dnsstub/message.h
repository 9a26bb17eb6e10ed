// The DNS message codec of the stub: the header, questions with their names, the other sections
// skipped, and responses packed from a header, the questions and answer records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tovik::dnsstub {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeFormErr = 1;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNXDomain = 3;
inline constexpr std::uint8_t kRcodeNotImp = 4;

inline constexpr std::size_t kHeaderSize = 12;

struct Header {
  std::uint16_t id = 0;
  bool response = false;  // QR
  std::uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool authentic_data = false;
  bool checking_disabled = false;
  std::uint8_t rcode = 0;
};

// A name in the uncompressed wire form (length-prefixed labels ending in the zero byte), letter
// case kept as it came.
struct Name {
  std::vector<std::uint8_t> wire;
  // The labels joined by "." with a final "."; "." for the root. A "." or "\" inside a label is
  // escaped with "\", so the text never reads as another name.
  std::string Text() const;
  friend bool operator==(const Name&, const Name&) = default;
};

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t qclass = 0;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> data;
};

// A parsed message: its header, questions and answer records (names uncompressed). The authority
// and additional records are checked for shape and skipped; bytes after the last record are
// ignored.
struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
};

base::Result<Message> Parse(std::span<const std::uint8_t> bytes);

// The message with the given sections and empty authority and additional sections. Names are
// compressed: one that repeats an earlier name, or its tail, points back to it.
base::Result<std::vector<std::uint8_t>> Pack(const Header& header,
                                             const std::vector<Question>& questions,
                                             const std::vector<Record>& answers);

}  // namespace tovik::dnsstub
