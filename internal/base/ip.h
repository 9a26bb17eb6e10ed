// IP addresses, prefixes and address-port pairs with strict parsing and canonical text.
//
// Parsing accepts only the plain forms: IPv4 as four dotted decimal parts 0-255 without leading
// zeros; IPv6 as RFC 4291 text (hex groups of at most four digits in either case, one "::", an IPv4
// tail in the last 32 bits) with an optional non-empty zone after "%". Text is dotted decimal for
// IPv4 and RFC 5952 for IPv6, where only IPv4-mapped addresses use the mixed notation.
#pragma once

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace tovik::base {

class IPAddr {
 public:
  // The invalid address: neither IPv4 nor IPv6; its text is "invalid IP".
  IPAddr() = default;

  static std::optional<IPAddr> parse(std::string_view text);
  static IPAddr V4(std::array<std::uint8_t, 4> bytes);
  // From the address as a host-order number: 0x0a000001 is 10.0.0.1.
  static IPAddr V4(std::uint32_t host_order);
  static IPAddr V6(const std::array<std::uint8_t, 16>& bytes);

  bool Valid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4in6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address (zone dropped); any other address
  // unchanged.
  IPAddr Unmap() const;
  // The zone of an IPv6 address, or empty.
  const std::string& Zone() const { return zone_; }
  // The same address with the zone replaced; IPv4 and invalid addresses never carry one.
  IPAddr WithZone(std::string_view zone) const;
  // 32 for IPv4, 128 for IPv6, 0 when invalid.
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

  // The four bytes of an IPv4 or IPv4-mapped address; zeros otherwise.
  std::array<std::uint8_t, 4> Bytes4() const;
  // The sixteen bytes; an IPv4 address gives its IPv4-mapped form.
  const std::array<std::uint8_t, 16>& Bytes16() const { return bytes_; }
  // The IPv4 address (or the IPv4 inside a mapped one) as a host-order number.
  std::uint32_t V4Value() const;

  // The following address of the same family (zone kept), or nullopt after the last one.
  std::optional<IPAddr> Next() const;
  // The preceding address of the same family (zone kept), or nullopt before the first one.
  std::optional<IPAddr> Prev() const;

  std::string Text() const;

  // IPv4 before IPv6 (invalid first), then by bytes, then by zone.
  std::strong_ordering operator<=>(const IPAddr& other) const;
  bool operator==(const IPAddr& other) const = default;

 private:
  // IPv4 addresses are held in their mapped form, so that bytes16 never converts.
  std::array<std::uint8_t, 16> bytes_{};
  std::uint8_t family_ = 0;
  std::string zone_;
};

class IPPrefix {
 public:
  // The invalid prefix; its text is "invalid Prefix".
  IPPrefix() = default;

  // An address without zone and a length within its family's range; otherwise nullopt. The
  // address is kept as given (host bits are not cleared).
  static std::optional<IPPrefix> Make(const IPAddr& addr, int bits);
  // Address "/" length: decimal without sign or leading zeros ("0" itself is fine); no zone.
  static std::optional<IPPrefix> parse(std::string_view text);

  bool Valid() const { return addr_.Valid(); }
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }

  // The prefix with every host bit cleared.
  IPPrefix Masked() const;
  // Whether no host bit is set.
  bool Canonical() const { return Valid() && *this == Masked(); }
  // Whether the address is inside the prefix. Families must match: an IPv4 prefix never contains an
  // IPv6 address, IPv4-mapped ones included, and an address with a zone is never contained.
  bool Contains(const IPAddr& ip) const;
  // Whether the two prefixes share any address; prefixes of different families never do.
  bool Overlaps(const IPPrefix& other) const;
  // The two prefixes one bit longer: the lower keeps the address, the upper has the first host bit
  // set. nullopt for a single-address prefix.
  std::optional<std::pair<IPPrefix, IPPrefix>> Halves() const;
  // The first and the last address inside the prefix.
  IPAddr First() const;
  IPAddr Last() const;

  // "10.0.0.0/8", "2001:db8::/32".
  std::string Text() const;

  std::strong_ordering operator<=>(const IPPrefix& other) const = default;
  bool operator==(const IPPrefix& other) const = default;

 private:
  IPAddr addr_;
  int bits_ = 0;
};

struct IPPort {
  IPAddr addr;
  std::uint16_t port = 0;

  // "1.2.3.4:53", "[::1]:53", "[fe80::1%eth0]:53": the port is decimal 0-65535 without sign or
  // leading zeros; an IPv6 address must be in brackets and an IPv4 address must not.
  static std::optional<IPPort> parse(std::string_view text);
  // From a sockaddr_in or sockaddr_in6 (a scope id becomes the zone: the interface name when one
  // has that index, else the number); nullopt for any other family or a short length.
  static std::optional<IPPort> FromSockaddr(const sockaddr* sa, socklen_t len);

  // Fills `out` and returns its length: sockaddr_in for IPv4, sockaddr_in6 for IPv6 (a zone
  // becomes the scope id: a number as it is, else the interface of that name). 0 when the address
  // is invalid or the zone names no interface.
  socklen_t ToSockaddr(sockaddr_storage& out) const;

  std::string Text() const;

  std::strong_ordering operator<=>(const IPPort& other) const = default;
  bool operator==(const IPPort& other) const = default;
};

// Folds `value` into the hash `seed`.
std::size_t HashMix(std::size_t seed, std::size_t value);

// Host and port of "host:port" or "[v6]:port", neither checked further; errors read like
// "address X: missing port in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace tovik::base

template <>
struct std::hash<tovik::base::IPAddr> {
  std::size_t operator()(const tovik::base::IPAddr& a) const noexcept;
};
template <>
struct std::hash<tovik::base::IPPrefix> {
  std::size_t operator()(const tovik::base::IPPrefix& p) const noexcept;
};
template <>
struct std::hash<tovik::base::IPPort> {
  std::size_t operator()(const tovik::base::IPPort& p) const noexcept;
};

template <>
struct fmt::formatter<tovik::base::IPAddr> : fmt::formatter<std::string_view> {
  auto format(const tovik::base::IPAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.Text(), ctx);
  }
};
template <>
struct fmt::formatter<tovik::base::IPPrefix> : fmt::formatter<std::string_view> {
  auto format(const tovik::base::IPPrefix& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.Text(), ctx);
  }
};
template <>
struct fmt::formatter<tovik::base::IPPort> : fmt::formatter<std::string_view> {
  auto format(const tovik::base::IPPort& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.Text(), ctx);
  }
};
