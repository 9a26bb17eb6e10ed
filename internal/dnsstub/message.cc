/*
 * Converts DNS messages between wire bytes and the structs of the header. Parse moves a Reader
 * over the input, which checks the remaining length before it takes bytes and expands compressed
 * names, so the resulting Message holds no references into the input. Pack goes the other way
 * through a Writer, which remembers where names were written in order to compress later ones. Both
 * report bad input through base::Result and give no partial message.
 */
#include "internal/dnsstub/message.h"

#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tovik::dnsstub {
namespace {

// Counts the length bytes and the final zero as well as the letters.
constexpr std::size_t kMaxNameWire = 255;
constexpr int kMaxPointers = 16;

base::Error DecodeError(std::string_view what) { return base::Error(std::string(what)); }

// Keeps pos_ at or below the input's size, so `size() - pos_` cannot wrap around. A failed read
// may already have moved pos_ past some fields, so a reader is of no use after a failure.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool U16(std::uint16_t& out) {
    if (bytes_.size() - pos_ < 2) return false;
    // Network byte order: 0x12 then 0x34 gives 0x1234.
    out = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(std::uint32_t& out) {
    std::uint16_t high, low;
    if (!U16(high) || !U16(low)) return false;
    out = std::uint32_t{high} << 16 | low;
    return true;
  }
  std::optional<Record> ReadRecord() {
    auto name = ReadName();
    Record record;
    std::uint16_t length;
    // The order of these reads is the order on the wire, and the chain stops at the first that
    // fails. The length must be read before the data can be checked against it.
    if (!name || !U16(record.type) || !U16(record.rclass) || !U32(record.ttl) || !U16(length) ||
        bytes_.size() - pos_ < length) {
      return std::nullopt;
    }
    record.name = std::move(*name);
    // The data is copied as it stands; a compressed name inside it keeps its pointer, which means
    // nothing outside this message.
    record.data.assign(bytes_.begin() + pos_, bytes_.begin() + pos_ + length);
    pos_ += length;
    return record;
  }
  bool Skip(std::size_t n) {
    if (bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }

  // Follows compression pointers only backwards, to an offset before the pointer itself, and at
  // most MaxPointers of them, so every chain ends quickly.
  base::Result<Name> ReadName() {
    Name name;
    // `at` walks the name and may jump back, while pos_ is set only to where the name ends in the
    // section being read.
    std::size_t at = pos_;
    bool jumped = false;
    int pointers = 0;
    for (;;) {
      if (at >= bytes_.size()) return std::unexpected(DecodeError("name runs past the message"));
      const std::uint8_t length = bytes_[at];
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) {
          return std::unexpected(DecodeError("name runs past the message"));
        }
        // The low 14 bits are an offset from the start of the message: 0xC0 0x10 means offset 16.
        const std::size_t target = (length & 0x3F) << 8 | bytes_[at + 1];
        // Going backwards is not enough by itself, since labels lead forward again. With label "a"
        // at 12 and a pointer at 14 back to 12, each lap passes the first test, and the 17th
        // pointer is refused.
        if (target >= at || ++pointers > kMaxPointers) {
          return std::unexpected(DecodeError("compression pointer loop"));
        }
        // The first pointer ends the name in its section, so reading resumes right after its two
        // bytes, wherever later jumps lead.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // Both top bits set was a pointer; just one of them set is no valid label. From here on the
      // length is at most 63.
      if ((length & 0xC0) != 0) return std::unexpected(DecodeError("invalid label type"));
      if (at + 1 + length > bytes_.size()) {
        return std::unexpected(DecodeError("name runs past the message"));
      }
      // The zero byte passes through here too, so a finished name is at most 255 bytes in all.
      if (name.wire.size() + 1 + length > kMaxNameWire) {
        return std::unexpected(DecodeError("name too long"));
      }
      // Copies the length byte with its label. The final zero is copied the same way before the
      // loop ends, so the result is complete wire form.
      name.wire.insert(name.wire.end(), bytes_.begin() + at, bytes_.begin() + at + 1 + length);
      at += 1 + length;
      if (length == 0) break;
    }
    if (!jumped) pos_ = at;
    return name;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Splits the flags word; 0x8580, for instance, is a response with authoritative, recursion desired
// and recursion available set. Bit 0x0040 has no field and is dropped.
Header UnpackHeader(std::uint16_t id, std::uint16_t flags) {
  return Header{
      .id = id,
      .response = (flags & 0x8000) != 0,
      .opcode = static_cast<std::uint8_t>(flags >> 11 & 0xF),
      .authoritative = (flags & 0x0400) != 0,
      .truncated = (flags & 0x0200) != 0,
      .recursion_desired = (flags & 0x0100) != 0,
      .recursion_available = (flags & 0x0080) != 0,
      .authentic_data = (flags & 0x0020) != 0,
      .checking_disabled = (flags & 0x0010) != 0,
      .rcode = static_cast<std::uint8_t>(flags & 0xF),
  };
}

// The reverse of UnpackHeader, with 0x0040 left zero. Opcode and rcode are cut to four bits so
// that a larger value cannot spill into the flags beside them.
std::uint16_t PackFlags(const Header& h) {
  return static_cast<std::uint16_t>(
      (h.response ? 0x8000 : 0) | (h.opcode & 0xF) << 11 | (h.authoritative ? 0x0400 : 0) |
      (h.truncated ? 0x0200 : 0) | (h.recursion_desired ? 0x0100 : 0) |
      (h.recursion_available ? 0x0080 : 0) | (h.authentic_data ? 0x0020 : 0) |
      (h.checking_disabled ? 0x0010 : 0) | (h.rcode & 0xF));
}

// Names go out compressed: a name, or its tail from any label on, that the message already holds
// becomes a pointer to it, so a response that copies many questions stays about as small as the
// query that carried them.
class Writer {
 public:
  Writer() { out_.reserve(512); }
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void Bytes(const std::vector<std::uint8_t>& b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // `name` must be valid wire form and outlive the writer.
  void Name(const Name& name) {
    const std::string_view wire(reinterpret_cast<const char*>(name.wire.data()), name.wire.size());
    for (std::size_t at = 0; wire[at] != 0; at += 1 + static_cast<std::uint8_t>(wire[at])) {
      // The tail runs to the final zero, so a match means that the whole rest of the name is
      // equal. The comparison is by byte, which keeps names that differ in letter case apart.
      const std::string_view tail = wire.substr(at);
      if (auto earlier = tails_.find(tail); earlier != tails_.end()) {
        // The pointer replaces the rest of the name, its zero included: a tail first written at
        // offset 14 becomes 0xC00E.
        U16(static_cast<std::uint16_t>(0xC000 | earlier->second));
        return;
      }
      // A pointer has room for 14 bits. Tails that start later are written in full and not
      // remembered. The offset must be taken before the label is appended.
      if (out_.size() <= kMaxPointerOffset) {
        tails_.emplace(tail, static_cast<std::uint16_t>(out_.size()));
      }
      const std::string_view label = tail.substr(0, 1 + static_cast<std::uint8_t>(tail[0]));
      out_.insert(out_.end(), label.begin(), label.end());
    }
    // Reached when no tail was found, and at once for the root, which is written as its single
    // byte.
    out_.push_back(0);
  }
  std::vector<std::uint8_t> Take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  static constexpr std::size_t kMaxPointerOffset = 0x3FFF;
  std::vector<std::uint8_t> out_;
  // The keys are views into the caller's names and not into out_, whose storage moves as it grows.
  std::unordered_map<std::string_view, std::uint16_t> tails_;
};

// Guards Writer::Name, whose loop trusts the length bytes and the final zero. For {3, 'a'} the
// position goes from 0 to 4, past the two bytes, and the name is refused; bytes after the zero are
// refused as well.
bool ValidWire(const Name& name) {
  const auto& w = name.wire;
  if (w.empty() || w.size() > kMaxNameWire) return false;
  std::size_t at = 0;
  while (at < w.size()) {
    const std::uint8_t length = w[at];
    if (length > 63) return false;
    if (length == 0) return at + 1 == w.size();
    at += 1 + length;
  }
  return false;
}

}  // namespace

std::string Name::Text() const {
  std::string text;
  std::size_t at = 0;
  while (at < wire.size() && wire[at] != 0) {
    const std::size_t length = wire[at];
    // The second bound covers a wire that ends inside a label, as a Name can be filled by hand:
    // {3, 'a'} reads as "a.".
    for (std::size_t i = at + 1; i <= at + length && i < wire.size(); ++i) {
      const char c = static_cast<char>(wire[i]);
      if (c == '.' || c == '\\') text.push_back('\\');
      text.push_back(c);
    }
    text.push_back('.');
    at += 1 + length;
  }
  return text.empty() ? "." : text;
}

base::Result<Message> Parse(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  std::uint16_t id, flags, counts[4];
  if (!reader.U16(id) || !reader.U16(flags)) {
    return std::unexpected(DecodeError("message shorter than its header"));
  }
  // The counts come in the order questions, answers, authority, additional.
  for (auto& count : counts) {
    if (!reader.U16(count)) return std::unexpected(DecodeError("message shorter than its header"));
  }
  Message message{.header = UnpackHeader(id, flags)};
  // Nothing is reserved from the count, which the sender chooses. A count that is too high fails
  // once the bytes run out.
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    auto name = reader.ReadName();
    if (!name) return std::unexpected(name.error());
    Question q{.name = std::move(*name)};
    if (!reader.U16(q.type) || !reader.U16(q.qclass)) {
      return std::unexpected(DecodeError("question runs past the message"));
    }
    message.questions.push_back(std::move(q));
  }
  for (std::uint16_t i = 0; i < counts[1]; ++i) {
    auto record = reader.ReadRecord();
    if (!record) return std::unexpected(DecodeError("record runs past the message"));
    message.answers.push_back(std::move(*record));
  }
  // Added as unsigned, since two 16-bit counts can sum to 131070.
  const unsigned others = unsigned{counts[2]} + counts[3];
  for (unsigned i = 0; i < others; ++i) {
    std::uint16_t length;
    // The 8 bytes are type, class and TTL. Names here are discarded, but a malformed one still
    // fails the message.
    if (!reader.ReadName() || !reader.Skip(8) || !reader.U16(length) || !reader.Skip(length)) {
      return std::unexpected(DecodeError("record runs past the message"));
    }
  }
  return message;
}

// The names in `questions` and `answers` are referred to until the message is complete. The
// truncated flag is written as given; the size never sets it.
base::Result<std::vector<std::uint8_t>> Pack(const Header& header,
                                             const std::vector<Question>& questions,
                                             const std::vector<Record>& answers) {
  constexpr std::size_t kMaxCount = std::numeric_limits<std::uint16_t>::max();
  if (questions.size() > kMaxCount || answers.size() > kMaxCount) {
    return std::unexpected(base::Error("too many records to pack"));
  }
  Writer w;
  w.U16(header.id);
  w.U16(PackFlags(header));
  w.U16(static_cast<std::uint16_t>(questions.size()));
  w.U16(static_cast<std::uint16_t>(answers.size()));
  w.U16(0);
  w.U16(0);
  for (const Question& q : questions) {
    // Must come before w.Name, which reads past the end of a name without a final zero.
    if (!ValidWire(q.name)) return std::unexpected(base::Error("invalid name to pack"));
    w.Name(q.name);
    w.U16(q.type);
    w.U16(q.qclass);
  }
  for (const Record& r : answers) {
    if (!ValidWire(r.name)) return std::unexpected(base::Error("invalid name to pack"));
    w.Name(r.name);
    if (r.data.size() > kMaxCount) return std::unexpected(base::Error("record data too long"));
    w.U16(r.type);
    w.U16(r.rclass);
    w.U32(r.ttl);
    w.U16(static_cast<std::uint16_t>(r.data.size()));
    w.Bytes(r.data);
  }
  // Parts that fit one by one can still add up to more than 65535 bytes, so the total is checked
  // at the end.
  if (w.size() > kMaxCount) return std::unexpected(base::Error("message too long to pack"));
  return w.Take();
}

}  // namespace tovik::dnsstub
