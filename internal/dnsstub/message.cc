#include "internal/dnsstub/message.h"

#include <limits>
#include <string_view>
#include <unordered_map>

namespace tovik::dnsstub {
namespace {

constexpr std::size_t MaxNameWire = 255;
constexpr int MaxPointers = 16;

base::Error decode_error(std::string_view what) { return base::Error(std::string(what)); }

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool u16(std::uint16_t& out) {
    if (bytes_.size() - pos_ < 2) return false;
    out = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool skip(std::size_t n) {
    if (bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }

  // Follows compression pointers only backwards, to an offset before the pointer itself, and at
  // most MaxPointers of them, so every chain ends quickly.
  base::Result<Name> name() {
    Name name;
    std::size_t at = pos_;
    bool jumped = false;
    int pointers = 0;
    for (;;) {
      if (at >= bytes_.size()) return std::unexpected(decode_error("name runs past the message"));
      const std::uint8_t length = bytes_[at];
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) {
          return std::unexpected(decode_error("name runs past the message"));
        }
        const std::size_t target = (length & 0x3F) << 8 | bytes_[at + 1];
        if (target >= at || ++pointers > MaxPointers) {
          return std::unexpected(decode_error("compression pointer loop"));
        }
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if ((length & 0xC0) != 0) return std::unexpected(decode_error("invalid label type"));
      if (at + 1 + length > bytes_.size()) {
        return std::unexpected(decode_error("name runs past the message"));
      }
      if (name.wire.size() + 1 + length > MaxNameWire) {
        return std::unexpected(decode_error("name too long"));
      }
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

Header unpack_header(std::uint16_t id, std::uint16_t flags) {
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

std::uint16_t pack_flags(const Header& h) {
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
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(const std::vector<std::uint8_t>& b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // `name` must be valid wire form and outlive the writer.
  void name(const Name& name) {
    const std::string_view wire(reinterpret_cast<const char*>(name.wire.data()), name.wire.size());
    for (std::size_t at = 0; wire[at] != 0; at += 1 + static_cast<std::uint8_t>(wire[at])) {
      const std::string_view tail = wire.substr(at);
      if (auto earlier = tails_.find(tail); earlier != tails_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | earlier->second));
        return;
      }
      if (out_.size() <= MaxPointerOffset) {
        tails_.emplace(tail, static_cast<std::uint16_t>(out_.size()));
      }
      const std::string_view label = tail.substr(0, 1 + static_cast<std::uint8_t>(tail[0]));
      out_.insert(out_.end(), label.begin(), label.end());
    }
    out_.push_back(0);
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  static constexpr std::size_t MaxPointerOffset = 0x3FFF;
  std::vector<std::uint8_t> out_;
  std::unordered_map<std::string_view, std::uint16_t> tails_;
};

bool valid_wire(const Name& name) {
  const auto& w = name.wire;
  if (w.empty() || w.size() > MaxNameWire) return false;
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

std::string Name::text() const {
  std::string text;
  std::size_t at = 0;
  while (at < wire.size() && wire[at] != 0) {
    const std::size_t length = wire[at];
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
  if (!reader.u16(id) || !reader.u16(flags)) {
    return std::unexpected(decode_error("message shorter than its header"));
  }
  for (auto& count : counts) {
    if (!reader.u16(count)) return std::unexpected(decode_error("message shorter than its header"));
  }
  Message message{.header = unpack_header(id, flags)};
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    auto name = reader.name();
    if (!name) return std::unexpected(name.error());
    Question q{.name = std::move(*name)};
    if (!reader.u16(q.type) || !reader.u16(q.qclass)) {
      return std::unexpected(decode_error("question runs past the message"));
    }
    message.questions.push_back(std::move(q));
  }
  const unsigned records = unsigned{counts[1]} + counts[2] + counts[3];
  for (unsigned i = 0; i < records; ++i) {
    std::uint16_t length;
    if (!reader.name() || !reader.skip(8) || !reader.u16(length) || !reader.skip(length)) {
      return std::unexpected(decode_error("record runs past the message"));
    }
  }
  return message;
}

base::Result<std::vector<std::uint8_t>> Pack(const Header& header,
                                             const std::vector<Question>& questions,
                                             const std::vector<Record>& answers) {
  constexpr std::size_t max_count = std::numeric_limits<std::uint16_t>::max();
  if (questions.size() > max_count || answers.size() > max_count) {
    return std::unexpected(base::Error("too many records to pack"));
  }
  Writer w;
  w.u16(header.id);
  w.u16(pack_flags(header));
  w.u16(static_cast<std::uint16_t>(questions.size()));
  w.u16(static_cast<std::uint16_t>(answers.size()));
  w.u16(0);
  w.u16(0);
  for (const Question& q : questions) {
    if (!valid_wire(q.name)) return std::unexpected(base::Error("invalid name to pack"));
    w.name(q.name);
    w.u16(q.type);
    w.u16(q.qclass);
  }
  for (const Record& r : answers) {
    if (!valid_wire(r.name)) return std::unexpected(base::Error("invalid name to pack"));
    w.name(r.name);
    if (r.data.size() > max_count) return std::unexpected(base::Error("record data too long"));
    w.u16(r.type);
    w.u16(r.rclass);
    w.u32(r.ttl);
    w.u16(static_cast<std::uint16_t>(r.data.size()));
    w.bytes(r.data);
  }
  if (w.size() > max_count) return std::unexpected(base::Error("message too long to pack"));
  return w.take();
}

}  // namespace tovik::dnsstub
