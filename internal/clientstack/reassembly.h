// Reassembly of fragmented IPv4 datagrams, bounded in memory, in datagrams and in time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "internal/clientstack/wire.h"

namespace tovik::clientstack {

class Reassembler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Takes one fragment; returns the datagram's whole payload once every piece is there. A piece
  // that arrives twice counts once; overlapping pieces, a datagram longer than 65,535 bytes or one
  // that would exceed the limits are dropped.
  std::optional<std::vector<std::uint8_t>> Add(const IPv4View& fragment, TimePoint now);
  void Expire(TimePoint now);
  std::optional<TimePoint> NextExpiry() const;
  std::size_t Memory() const { return memory_; }
  std::size_t Pending() const { return pending_.size(); }

 private:
  struct Key {
    std::uint32_t source, destination;
    std::uint16_t id;
    std::uint8_t protocol;
    auto operator<=>(const Key&) const = default;
  };
  struct Datagram {
    TimePoint deadline;
    std::map<std::size_t, std::vector<std::uint8_t>> pieces;  // by offset
    std::optional<std::size_t> total;                         // known from the last fragment
    std::size_t bytes = 0;
  };
  void Drop(std::map<Key, Datagram>::iterator it);

  std::map<Key, Datagram> pending_;
  std::size_t memory_ = 0;
};

}  // namespace tovik::clientstack
