#include "internal/clientstack/reassembly.h"

#include <algorithm>

#include "internal/clientstack/limits.h"

namespace tovik::clientstack {
namespace {

constexpr std::size_t kMaxDatagram = 65535 - kIPv4HeaderSize;

}  // namespace

void Reassembler::Drop(std::map<Key, Datagram>::iterator it) {
  memory_ -= it->second.bytes;
  pending_.erase(it);
}

std::optional<std::vector<std::uint8_t>> Reassembler::Add(const IPv4View& fragment, TimePoint now) {
  Expire(now);
  std::size_t begin = fragment.fragment_offset;
  std::size_t end = begin + fragment.payload.size();
  Key key{fragment.source, fragment.destination, fragment.id, fragment.protocol};
  auto it = pending_.find(key);
  // Every piece but the last carries a multiple of 8 bytes.
  bool malformed = end > kMaxDatagram || fragment.payload.empty() ||
                   (fragment.more_fragments && fragment.payload.size() % 8 != 0);
  if (malformed) {
    if (it != pending_.end()) Drop(it);
    return std::nullopt;
  }
  if (it == pending_.end()) {
    if (pending_.size() >= kMaxReassemblies) return std::nullopt;
    it = pending_.emplace(key, Datagram{now + kReassemblyTimeout, {}, {}, 0}).first;
  }
  Datagram& d = it->second;
  if (auto same = d.pieces.find(begin);
      same != d.pieces.end() && same->second.size() == fragment.payload.size()) {
    return std::nullopt;  // the network delivered this piece twice
  }
  bool overlaps = false;
  auto next = d.pieces.lower_bound(begin);
  if (next != d.pieces.end() && next->first < end) overlaps = true;
  if (next != d.pieces.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second.size() > begin) overlaps = true;
  }
  std::size_t held_end =
      d.pieces.empty() ? 0 : d.pieces.rbegin()->first + d.pieces.rbegin()->second.size();
  bool conflicting_end = (!fragment.more_fragments && d.total && *d.total != end) ||
                         (d.total && end > *d.total) ||
                         (!fragment.more_fragments && end < held_end);
  if (overlaps || conflicting_end || memory_ + fragment.payload.size() > kReassemblyMemory) {
    Drop(it);
    return std::nullopt;
  }
  if (!fragment.more_fragments) d.total = end;
  d.pieces.emplace(begin,
                   std::vector<std::uint8_t>(fragment.payload.begin(), fragment.payload.end()));
  d.bytes += fragment.payload.size();
  memory_ += fragment.payload.size();
  if (!d.total || d.bytes != *d.total) return std::nullopt;
  // Non-overlapping pieces whose sizes add up to the total cover it exactly.
  std::vector<std::uint8_t> whole;
  whole.reserve(*d.total);
  for (auto& [offset, bytes] : d.pieces) whole.insert(whole.end(), bytes.begin(), bytes.end());
  Drop(it);
  return whole;
}

void Reassembler::Expire(TimePoint now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto current = it++;
    if (current->second.deadline <= now) Drop(current);
  }
}

std::optional<Reassembler::TimePoint> Reassembler::NextExpiry() const {
  std::optional<TimePoint> earliest;
  for (const auto& [key, d] : pending_) {
    if (!earliest || d.deadline < *earliest) earliest = d.deadline;
  }
  return earliest;
}

}  // namespace tovik::clientstack
