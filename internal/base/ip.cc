#include "internal/base/ip.h"

#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tovik::base {
namespace {

using U128 = unsigned __int128;

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal without sign or leading zeros ("0" itself is fine), at most `max`.
std::optional<unsigned> ParseDecimal(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<std::array<std::uint8_t, 4>> ParseIpv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (part.size() > 3) return std::nullopt;
    auto value = ParseDecimal(part, 255);
    if (!value) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*value);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> ParseIpv6(std::string_view text) {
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
    while (digits < text.size() && HexValue(text[digits]) >= 0) {
      if (digits == 4) return std::nullopt;
      group = group * 16 + static_cast<unsigned>(HexValue(text[digits]));
      ++digits;
    }
    if (digits < text.size() && text[digits] == '.') {
      if (filled > 12) return std::nullopt;
      std::size_t end = text.find_first_not_of("0123456789.");
      if (end != std::string_view::npos) return std::nullopt;
      auto tail = ParseIpv4(text);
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

U128 ToU128(const std::array<std::uint8_t, 16>& b) {
  U128 v = 0;
  for (std::uint8_t byte : b) v = (v << 8) | byte;
  return v;
}

std::array<std::uint8_t, 16> FromU128(U128 v) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return b;
}

// The address as a number of its own width (32 or 128 bits).
U128 Number(const IPAddr& a) {
  U128 v = ToU128(a.Bytes16());
  return a.Is4() ? (v & 0xffffffffu) : v;
}

IPAddr FromNumber(const IPAddr& like, U128 v) {
  if (like.Is4()) return IPAddr::V4(static_cast<std::uint32_t>(v));
  return IPAddr::V6(FromU128(v)).WithZone(like.Zone());
}

// The host bits of a prefix of `bits` in an address of `len` bits.
U128 HostMask(int len, int bits) {
  int host = len - bits;
  if (host <= 0) return 0;
  if (host >= 128) return ~U128{0};
  return (U128{1} << host) - 1;
}

}  // namespace

std::size_t HashMix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// ---- IPAddr

std::optional<IPAddr> IPAddr::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto b = ParseIpv4(text);
    if (!b) return std::nullopt;
    return V4(*b);
  }
  std::string_view zone;
  if (std::size_t percent = text.find('%'); percent != std::string_view::npos) {
    zone = text.substr(percent + 1);
    text = text.substr(0, percent);
    if (zone.empty()) return std::nullopt;
  }
  auto b = ParseIpv6(text);
  if (!b) return std::nullopt;
  return V6(*b).WithZone(zone);
}

IPAddr IPAddr::V4(std::array<std::uint8_t, 4> bytes) {
  IPAddr a;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes_.begin());
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin() + 12);
  a.family_ = 4;
  return a;
}

IPAddr IPAddr::V4(std::uint32_t host_order) {
  return V4(std::array<std::uint8_t, 4>{
      static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
      static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)});
}

IPAddr IPAddr::V6(const std::array<std::uint8_t, 16>& bytes) {
  IPAddr a;
  a.bytes_ = bytes;
  a.family_ = 6;
  return a;
}

bool IPAddr::Is4in6() const {
  return Is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

IPAddr IPAddr::Unmap() const { return Is4in6() ? V4(Bytes4()) : *this; }

IPAddr IPAddr::WithZone(std::string_view zone) const {
  IPAddr a = *this;
  a.zone_ = Is6() ? std::string(zone) : std::string();
  return a;
}

std::array<std::uint8_t, 4> IPAddr::Bytes4() const {
  if (!Is4() && !Is4in6()) return {};
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::uint32_t IPAddr::V4Value() const {
  auto b = Bytes4();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

std::optional<IPAddr> IPAddr::Next() const {
  if (!Valid() || Number(*this) == HostMask(BitLen(), 0)) return std::nullopt;
  return FromNumber(*this, Number(*this) + 1);
}

std::optional<IPAddr> IPAddr::Prev() const {
  if (!Valid() || Number(*this) == 0) return std::nullopt;
  return FromNumber(*this, Number(*this) - 1);
}

std::string IPAddr::Text() const {
  if (!Valid()) return "invalid IP";
  if (Is4()) {
    auto b = Bytes4();
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  std::string out;
  if (Is4in6()) {
    auto b = Bytes4();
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

std::optional<IPPrefix> IPPrefix::Make(const IPAddr& addr, int bits) {
  if (!addr.Valid() || !addr.Zone().empty() || bits < 0 || bits > addr.BitLen()) {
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
  auto bits = ParseDecimal(text.substr(slash + 1), static_cast<unsigned>(addr->BitLen()));
  if (!bits) return std::nullopt;
  return Make(*addr, static_cast<int>(*bits));
}

IPPrefix IPPrefix::Masked() const {
  if (!Valid()) return *this;
  IPPrefix p = *this;
  p.addr_ = FromNumber(addr_, Number(addr_) & ~HostMask(addr_.BitLen(), bits_));
  return p;
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  if (!Valid() || !ip.Valid() || !ip.Zone().empty() || ip.Is4() != addr_.Is4()) return false;
  U128 keep = ~HostMask(ip.BitLen(), bits_);
  return (Number(ip) & keep) == (Number(addr_) & keep);
}

bool IPPrefix::Overlaps(const IPPrefix& other) const {
  if (!Valid() || !other.Valid() || addr_.Is4() != other.addr_.Is4()) return false;
  U128 keep = ~HostMask(addr_.BitLen(), std::min(bits_, other.bits_));
  return (Number(addr_) & keep) == (Number(other.addr_) & keep);
}

std::optional<std::pair<IPPrefix, IPPrefix>> IPPrefix::Halves() const {
  if (!Valid() || bits_ >= addr_.BitLen()) return std::nullopt;
  IPPrefix lower = *this, upper = *this;
  lower.bits_ = upper.bits_ = bits_ + 1;
  U128 first_host_bit = U128{1} << (addr_.BitLen() - bits_ - 1);
  upper.addr_ = FromNumber(addr_, Number(addr_) | first_host_bit);
  return std::pair{lower, upper};
}

IPAddr IPPrefix::First() const { return Masked().addr_; }

IPAddr IPPrefix::Last() const {
  if (!Valid()) return addr_;
  return FromNumber(addr_, Number(addr_) | HostMask(addr_.BitLen(), bits_));
}

std::string IPPrefix::Text() const {
  if (!Valid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.Text(), bits_);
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
  auto number = ParseDecimal(port, 65535);
  if (!addr || !number || addr->Is6() != bracketed) return std::nullopt;
  return IPPort{*addr, static_cast<std::uint16_t>(*number)};
}

std::optional<IPPort> IPPort::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    return IPPort{IPAddr::V4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port)};
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    IPAddr addr = IPAddr::V6(bytes);
    if (in6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      addr = addr.WithZone(if_indextoname(in6.sin6_scope_id, name)
                               ? std::string(name)
                               : std::to_string(in6.sin6_scope_id));
    }
    return IPPort{addr, ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

socklen_t IPPort::ToSockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (addr.Is4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(addr.V4Value());
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  if (!addr.Is6()) return 0;
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(&in6.sin6_addr, addr.Bytes16().data(), 16);
  if (const std::string& zone = addr.Zone(); !zone.empty()) {
    std::uint32_t index = 0;
    auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
    if (ec != std::errc() || end != zone.data() + zone.size()) index = if_nametoindex(zone.c_str());
    if (index == 0) return 0;
    in6.sin6_scope_id = index;
  }
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

std::string IPPort::Text() const {
  if (addr.Is6()) return fmt::format("[{}]:{}", addr.Text(), port);
  return fmt::format("{}:{}", addr.Text(), port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error(fmt::format("address {}: {}", address, why)));
  };
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    if (address[close + 1] != ':') {
      return fail(address.find(':', close) == std::string_view::npos
                      ? "missing port in address"
                      : "too many colons in address");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return fail("too many colons in address");
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace tovik::base

std::size_t std::hash<tovik::base::IPAddr>::operator()(
    const tovik::base::IPAddr& a) const noexcept {
  std::uint64_t high, low;
  std::memcpy(&high, a.Bytes16().data(), 8);
  std::memcpy(&low, a.Bytes16().data() + 8, 8);
  std::size_t h = tovik::base::HashMix(std::hash<std::uint64_t>{}(high), low);
  h = tovik::base::HashMix(h, static_cast<std::size_t>(a.BitLen()));
  return a.Zone().empty() ? h : tovik::base::HashMix(h, std::hash<std::string>{}(a.Zone()));
}

std::size_t std::hash<tovik::base::IPPrefix>::operator()(
    const tovik::base::IPPrefix& p) const noexcept {
  return tovik::base::HashMix(std::hash<tovik::base::IPAddr>{}(p.Addr()),
                              static_cast<std::size_t>(p.Bits()));
}

std::size_t std::hash<tovik::base::IPPort>::operator()(
    const tovik::base::IPPort& p) const noexcept {
  return tovik::base::HashMix(std::hash<tovik::base::IPAddr>{}(p.addr), p.port);
}
