#include "internal/base/ip.h"

#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tovik::base {
namespace {

using u128 = unsigned __int128;

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal without sign or leading zeros ("0" itself is fine), at most `max`.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (part.size() > 3) return std::nullopt;
    auto value = parse_decimal(part, 255);
    if (!value) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*value);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  std::size_t filled = 0;  // bytes written so far
  std::optional<std::size_t> ellipsis;
  if (text.starts_with("::")) {
    ellipsis = 0;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    std::size_t digits = 0;
    unsigned group = 0;
    while (digits < text.size() && hex_value(text[digits]) >= 0) {
      if (digits == 4) return std::nullopt;
      group = group * 16 + static_cast<unsigned>(hex_value(text[digits]));
      ++digits;
    }
    if (digits < text.size() && text[digits] == '.') {
      if (filled > 12) return std::nullopt;
      std::size_t end = text.find_first_not_of("0123456789.");
      if (end != std::string_view::npos) return std::nullopt;
      auto tail = parse_ipv4(text);
      if (!tail) return std::nullopt;
      std::copy(tail->begin(), tail->end(), out.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += 4;
      text = {};
      break;
    }
    if (digits == 0 || filled == 16) return std::nullopt;
    out[filled++] = static_cast<std::uint8_t>(group >> 8);
    out[filled++] = static_cast<std::uint8_t>(group);
    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text[0] != ':') return std::nullopt;
    text.remove_prefix(1);
    if (text.starts_with(":")) {
      if (ellipsis) return std::nullopt;
      ellipsis = filled;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (!ellipsis) {
    if (filled != 16) return std::nullopt;
    return out;
  }
  // "::" stands for one or more zero groups.
  if (filled > 14) return std::nullopt;
  std::size_t gap = 16 - filled;
  std::copy_backward(out.begin() + static_cast<std::ptrdiff_t>(*ellipsis),
                     out.begin() + static_cast<std::ptrdiff_t>(filled), out.end());
  std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(*ellipsis), gap, 0);
  return out;
}

u128 to_u128(const std::array<std::uint8_t, 16>& b) {
  u128 v = 0;
  for (std::uint8_t byte : b) v = (v << 8) | byte;
  return v;
}

std::array<std::uint8_t, 16> from_u128(u128 v) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return b;
}

// The address as a number of its own width (32 or 128 bits).
u128 number(const IPAddr& a) {
  u128 v = to_u128(a.bytes16());
  return a.is4() ? (v & 0xffffffffu) : v;
}

IPAddr from_number(const IPAddr& like, u128 v) {
  if (like.is4()) return IPAddr::v4(static_cast<std::uint32_t>(v));
  return IPAddr::v6(from_u128(v)).with_zone(like.zone());
}

// The host bits of a prefix of `bits` in an address of `len` bits.
u128 host_mask(int len, int bits) {
  int host = len - bits;
  if (host <= 0) return 0;
  if (host >= 128) return ~u128{0};
  return (u128{1} << host) - 1;
}

}  // namespace

std::size_t hash_mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// ---- IPAddr

std::optional<IPAddr> IPAddr::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto b = parse_ipv4(text);
    if (!b) return std::nullopt;
    return v4(*b);
  }
  std::string_view zone;
  if (std::size_t percent = text.find('%'); percent != std::string_view::npos) {
    zone = text.substr(percent + 1);
    text = text.substr(0, percent);
    if (zone.empty()) return std::nullopt;
  }
  auto b = parse_ipv6(text);
  if (!b) return std::nullopt;
  return v6(*b).with_zone(zone);
}

IPAddr IPAddr::v4(std::array<std::uint8_t, 4> bytes) {
  IPAddr a;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes_.begin());
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin() + 12);
  a.family_ = 4;
  return a;
}

IPAddr IPAddr::v4(std::uint32_t host_order) {
  return v4(std::array<std::uint8_t, 4>{
      static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
      static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)});
}

IPAddr IPAddr::v6(const std::array<std::uint8_t, 16>& bytes) {
  IPAddr a;
  a.bytes_ = bytes;
  a.family_ = 6;
  return a;
}

bool IPAddr::is4in6() const {
  return is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

IPAddr IPAddr::unmap() const { return is4in6() ? v4(bytes4()) : *this; }

IPAddr IPAddr::with_zone(std::string_view zone) const {
  IPAddr a = *this;
  a.zone_ = is6() ? std::string(zone) : std::string();
  return a;
}

std::array<std::uint8_t, 4> IPAddr::bytes4() const {
  if (!is4() && !is4in6()) return {};
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::uint32_t IPAddr::v4_value() const {
  auto b = bytes4();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

std::optional<IPAddr> IPAddr::next() const {
  if (!valid() || number(*this) == host_mask(bit_len(), 0)) return std::nullopt;
  return from_number(*this, number(*this) + 1);
}

std::optional<IPAddr> IPAddr::prev() const {
  if (!valid() || number(*this) == 0) return std::nullopt;
  return from_number(*this, number(*this) - 1);
}

std::string IPAddr::text() const {
  if (!valid()) return "invalid IP";
  if (is4()) {
    auto b = bytes4();
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  std::string out;
  if (is4in6()) {
    auto b = bytes4();
    out = fmt::format("::ffff:{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  } else {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = bytes_[2 * i] << 8 | bytes_[2 * i + 1];
    // The first longest run of two or more zero groups is written as "::".
    std::size_t best_start = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
      std::size_t j = i;
      while (j < 8 && groups[j] == 0) ++j;
      if (j - i > best_len) best_start = i, best_len = j - i;
      i = j == i ? i + 1 : j;
    }
    for (std::size_t i = 0; i < 8; ++i) {
      if (i == best_start) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      if (!out.empty() && !out.ends_with(':')) out += ':';
      fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::strong_ordering IPAddr::operator<=>(const IPAddr& other) const {
  if (auto c = family_ <=> other.family_; c != 0) return c;
  if (auto c = bytes_ <=> other.bytes_; c != 0) return c;
  return zone_ <=> other.zone_;
}

// ---- IPPrefix

std::optional<IPPrefix> IPPrefix::make(const IPAddr& addr, int bits) {
  if (!addr.valid() || !addr.zone().empty() || bits < 0 || bits > addr.bit_len()) {
    return std::nullopt;
  }
  IPPrefix p;
  p.addr_ = addr;
  p.bits_ = bits;
  return p;
}

std::optional<IPPrefix> IPPrefix::parse(std::string_view text) {
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr_text = text.substr(0, slash);
  if (addr_text.find('%') != std::string_view::npos) return std::nullopt;
  auto addr = IPAddr::parse(addr_text);
  if (!addr) return std::nullopt;
  auto bits = parse_decimal(text.substr(slash + 1), static_cast<unsigned>(addr->bit_len()));
  if (!bits) return std::nullopt;
  return make(*addr, static_cast<int>(*bits));
}

IPPrefix IPPrefix::masked() const {
  if (!valid()) return *this;
  IPPrefix p = *this;
  p.addr_ = from_number(addr_, number(addr_) & ~host_mask(addr_.bit_len(), bits_));
  return p;
}

bool IPPrefix::contains(const IPAddr& ip) const {
  if (!valid() || !ip.valid() || !ip.zone().empty() || ip.is4() != addr_.is4()) return false;
  u128 keep = ~host_mask(ip.bit_len(), bits_);
  return (number(ip) & keep) == (number(addr_) & keep);
}

bool IPPrefix::overlaps(const IPPrefix& other) const {
  if (!valid() || !other.valid() || addr_.is4() != other.addr_.is4()) return false;
  u128 keep = ~host_mask(addr_.bit_len(), std::min(bits_, other.bits_));
  return (number(addr_) & keep) == (number(other.addr_) & keep);
}

std::optional<std::pair<IPPrefix, IPPrefix>> IPPrefix::halves() const {
  if (!valid() || bits_ >= addr_.bit_len()) return std::nullopt;
  IPPrefix lower = *this, upper = *this;
  lower.bits_ = upper.bits_ = bits_ + 1;
  u128 first_host_bit = u128{1} << (addr_.bit_len() - bits_ - 1);
  upper.addr_ = from_number(addr_, number(addr_) | first_host_bit);
  return std::pair{lower, upper};
}

IPAddr IPPrefix::first() const { return masked().addr_; }

IPAddr IPPrefix::last() const {
  if (!valid()) return addr_;
  return from_number(addr_, number(addr_) | host_mask(addr_.bit_len(), bits_));
}

std::string IPPrefix::text() const {
  if (!valid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.text(), bits_);
}

// ---- IPPort

std::optional<IPPort> IPPort::parse(std::string_view text) {
  std::string_view host, port;
  bool bracketed = text.starts_with('[');
  if (bracketed) {
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto addr = IPAddr::parse(host);
  auto number = parse_decimal(port, 65535);
  if (!addr || !number || addr->is6() != bracketed) return std::nullopt;
  return IPPort{*addr, static_cast<std::uint16_t>(*number)};
}

std::optional<IPPort> IPPort::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    return IPPort{IPAddr::v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port)};
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    IPAddr addr = IPAddr::v6(bytes);
    if (in6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      addr = addr.with_zone(if_indextoname(in6.sin6_scope_id, name)
                                ? std::string(name)
                                : std::to_string(in6.sin6_scope_id));
    }
    return IPPort{addr, ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

socklen_t IPPort::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (addr.is4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(addr.v4_value());
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  if (!addr.is6()) return 0;
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(&in6.sin6_addr, addr.bytes16().data(), 16);
  if (const std::string& zone = addr.zone(); !zone.empty()) {
    std::uint32_t index = 0;
    auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
    if (ec != std::errc() || end != zone.data() + zone.size()) index = if_nametoindex(zone.c_str());
    if (index == 0) return 0;
    in6.sin6_scope_id = index;
  }
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

std::string IPPort::text() const {
  if (addr.is6()) return fmt::format("[{}]:{}", addr.text(), port);
  return fmt::format("{}:{}", addr.text(), port);
}

}  // namespace tovik::base

std::size_t std::hash<tovik::base::IPAddr>::operator()(
    const tovik::base::IPAddr& a) const noexcept {
  std::uint64_t high, low;
  std::memcpy(&high, a.bytes16().data(), 8);
  std::memcpy(&low, a.bytes16().data() + 8, 8);
  std::size_t h = tovik::base::hash_mix(std::hash<std::uint64_t>{}(high), low);
  h = tovik::base::hash_mix(h, static_cast<std::size_t>(a.bit_len()));
  return a.zone().empty() ? h : tovik::base::hash_mix(h, std::hash<std::string>{}(a.zone()));
}

std::size_t std::hash<tovik::base::IPPrefix>::operator()(
    const tovik::base::IPPrefix& p) const noexcept {
  return tovik::base::hash_mix(std::hash<tovik::base::IPAddr>{}(p.addr()),
                               static_cast<std::size_t>(p.bits()));
}

std::size_t std::hash<tovik::base::IPPort>::operator()(
    const tovik::base::IPPort& p) const noexcept {
  return tovik::base::hash_mix(std::hash<tovik::base::IPAddr>{}(p.addr), p.port);
}
