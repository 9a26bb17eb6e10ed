#include "internal/clientstack/stack.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "internal/clientstack/checksum.h"

namespace tovik::clientstack {
namespace {

constexpr std::size_t kUDPHeaderSize = 8;
constexpr std::size_t kTCPHeaderSize = 20;
// Payload bytes per fragment: what fits the MTU, rounded down to the 8-byte fragment unit.
constexpr std::size_t kFragmentPayload = (kMTU - kIPv4HeaderSize) / 8 * 8;

std::uint64_t udp_key(Endpoint e) { return (std::uint64_t{e.addr} << 16) | e.port; }

bool usable_source(std::uint32_t addr) {
  return addr != 0 && addr != 0xffffffffu && (addr >> 28) != 0xe;
}

}  // namespace

std::size_t Stack::KeyHash::operator()(const Key& k) const {
  std::uint64_t a = (std::uint64_t{k.local_addr} << 32) | k.remote_addr;
  std::uint64_t b = (std::uint64_t{k.local_port} << 16) | k.remote_port;
  std::uint64_t h = a * 0x9e3779b97f4a7c15ull ^ (b + 0x632be59bd9b4e019ull + (a >> 29));
  return static_cast<std::size_t>(h ^ (h >> 32));
}

Stack::Key Stack::key_of(const Tcb& tcb) {
  return Key{tcb.local().addr, tcb.remote().addr, tcb.local().port, tcb.remote().port};
}

Stack::Stack(StackObserver& observer) : observer_(observer) {
  ip_id_ = static_cast<std::uint16_t>(random32());
}

Stack::~Stack() { close(); }

std::uint32_t Stack::random32() {
  if (random_pool_.empty()) {
    random_pool_.resize(256);
    std::size_t bytes = random_pool_.size() * sizeof(std::uint32_t);
    auto* out = reinterpret_cast<std::uint8_t*>(random_pool_.data());
    std::size_t done = 0;
    while (done < bytes) {
      ssize_t n = getrandom(out + done, bytes - done, 0);
      if (n > 0) done += static_cast<std::size_t>(n);
    }
  }
  std::uint32_t value = random_pool_.back();
  random_pool_.pop_back();
  return value;
}

// ---- listeners and sockets ----

base::Status Stack::listen(std::uint16_t port) {
  if (!listeners_.try_emplace(port).second) return std::unexpected(ErrAddressInUse);
  return {};
}

void Stack::close_listener(std::uint16_t port) {
  auto it = listeners_.find(port);
  if (it == listeners_.end()) return;
  std::deque<std::shared_ptr<Tcb>> ready = std::move(it->second.ready);
  listeners_.erase(it);
  for (auto& tcb : ready) tcb->abort(TimePoint{});
}

std::shared_ptr<Tcb> Stack::accept(std::uint16_t port) {
  auto it = listeners_.find(port);
  if (it == listeners_.end() || it->second.ready.empty()) return nullptr;
  std::shared_ptr<Tcb> tcb = std::move(it->second.ready.front());
  it->second.ready.pop_front();
  return tcb;
}

base::Status Stack::bind_udp(Endpoint local) {
  if (!udp_sockets_.insert(udp_key(local)).second) return std::unexpected(ErrAddressInUse);
  return {};
}

void Stack::unbind_udp(Endpoint local) { udp_sockets_.erase(udp_key(local)); }

std::size_t Stack::udp_packets(std::size_t payload_size) {
  std::size_t datagram = kUDPHeaderSize + payload_size;
  if (kIPv4HeaderSize + datagram <= kMTU) return 1;
  return (datagram + kFragmentPayload - 1) / kFragmentPayload;
}

base::Status Stack::send_udp(Endpoint local, Endpoint remote,
                             std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxUDPPayload) return std::unexpected(ErrMessageTooLong);
  if (!udp_sockets_.contains(udp_key(local))) return std::unexpected(ErrAddressNotAvailable);
  std::size_t packets = udp_packets(payload.size());
  if (packets > outbound_room()) return std::unexpected(ErrNoBufferSpace);

  std::size_t datagram_size = kUDPHeaderSize + payload.size();
  Packet datagram = make_packet(datagram_size);
  std::uint8_t* udp = datagram.data() + kIPv4HeaderSize;
  store16(udp, local.port);
  store16(udp + 2, remote.port);
  store16(udp + 4, static_cast<std::uint16_t>(datagram_size));
  store16(udp + 6, 0);
  std::memcpy(udp + kUDPHeaderSize, payload.data(), payload.size());
  std::uint64_t sum = pseudo_header_sum(local.addr, remote.addr, kProtoUDP, datagram_size);
  std::uint16_t check = checksum_finish(checksum_add(sum, {udp, datagram_size}));
  store16(udp + 6, check == 0 ? 0xffff : check);
  if (packets == 1) {
    send_ip(std::move(datagram), kProtoUDP, local.addr, remote.addr);
    return {};
  }
  std::uint16_t id = ip_id_++;
  for (std::size_t offset = 0; offset < datagram_size; offset += kFragmentPayload) {
    std::size_t length = std::min(kFragmentPayload, datagram_size - offset);
    Packet fragment(kIPv4HeaderSize + length);
    write_ipv4_header(fragment.data(), fragment.size(), id, false, offset + length < datagram_size,
                      offset, kProtoUDP, local.addr, remote.addr);
    std::memcpy(fragment.data() + kIPv4HeaderSize, udp + offset, length);
    bool was_empty = outbound_.empty();
    outbound_.push_back(std::move(fragment));
    if (was_empty) observer_.outbound_ready();
  }
  return {};
}

// ---- packets in ----

void Stack::input(std::span<const std::uint8_t> packet, TimePoint now) {
  IPv4View ip;
  if (!parse_ipv4(packet, ip)) return;
  if (!has_address(ip.destination) || !usable_source(ip.source)) return;
  if (ip.more_fragments || ip.fragment_offset != 0) {
    std::optional<std::vector<std::uint8_t>> whole = reassembler_.add(ip, now);
    if (!whole) return;
    IPv4View reassembled = ip;
    reassembled.more_fragments = false;
    reassembled.fragment_offset = 0;
    reassembled.payload = *whole;
    deliver(reassembled, now);
    return;
  }
  deliver(ip, now);
}

void Stack::deliver(const IPv4View& ip, TimePoint now) {
  if (ip.protocol == kProtoTCP) {
    input_tcp(ip, now);
  } else if (ip.protocol == kProtoUDP) {
    input_udp(ip);
  }
}

void Stack::input_tcp(const IPv4View& ip, TimePoint now) {
  TCPSegment segment;
  if (!parse_tcp(ip, segment)) return;
  Key key{ip.destination, ip.source, segment.destination_port, segment.source_port};
  if (auto it = connections_.find(key); it != connections_.end()) {
    std::shared_ptr<Tcb> tcb = it->second;
    bool new_syn = (segment.flags & (kSYN | kACK | kRST)) == kSYN;
    if (!(new_syn && tcb->state() == TcpState::kTimeWait)) {
      tcb->handle_segment(segment, now);
      return;
    }
    // A new connection reuses the pair while the old one waits out TIME_WAIT.
    tcb->abort(now);
  }
  if (segment.flags & kRST) return;
  if ((segment.flags & (kSYN | kACK | kFIN)) == kSYN) {
    auto listener = listeners_.find(segment.destination_port);
    if (listener != listeners_.end()) {
      Listener& l = listener->second;
      if (l.pending + l.ready.size() >= kListenBacklog) return;  // the peer sends its SYN again
      auto tcb = std::make_shared<Tcb>(*this, Endpoint{ip.destination, segment.destination_port},
                                       Endpoint{ip.source, segment.source_port});
      tcb->listener_port = segment.destination_port;
      tcb->counted_as_pending = true;
      ++l.pending;
      connections_.emplace(key, tcb);
      tcb->handle_syn(segment, now);
      return;
    }
  }
  reset_unknown(ip, segment);
}

void Stack::reset_unknown(const IPv4View& ip, const TCPSegment& segment) {
  Packet packet = make_packet(kTCPHeaderSize);
  std::uint8_t* tcp = packet.data() + kIPv4HeaderSize;
  bool has_ack = (segment.flags & kACK) != 0;
  store16(tcp, segment.destination_port);
  store16(tcp + 2, segment.source_port);
  store32(tcp + 4, has_ack ? segment.ack : 0);
  store32(tcp + 8, has_ack ? 0 : segment.seq + static_cast<std::uint32_t>(segment.length()));
  tcp[12] = 5 << 4;
  tcp[13] = has_ack ? kRST : (kRST | kACK);
  std::memset(tcp + 14, 0, 6);
  std::uint64_t sum = pseudo_header_sum(ip.destination, ip.source, kProtoTCP, kTCPHeaderSize);
  store16(tcp + 16, checksum_finish(checksum_add(sum, {tcp, kTCPHeaderSize})));
  send_ip(std::move(packet), kProtoTCP, ip.destination, ip.source);
}

void Stack::input_udp(const IPv4View& ip) {
  std::span<const std::uint8_t> bytes = ip.payload;
  if (bytes.size() < kUDPHeaderSize) return;
  std::size_t length = load16(&bytes[4]);
  if (length < kUDPHeaderSize || length > bytes.size()) return;
  bytes = bytes.first(length);
  if (load16(&bytes[6]) != 0) {
    std::uint64_t sum = pseudo_header_sum(ip.source, ip.destination, kProtoUDP, length);
    if (checksum_finish(checksum_add(sum, bytes)) != 0) return;
  }
  Endpoint local{ip.destination, load16(&bytes[2])};
  if (!udp_sockets_.contains(udp_key(local))) return;
  observer_.udp_received(local, Endpoint{ip.source, load16(&bytes[0])},
                         bytes.subspan(kUDPHeaderSize));
}

// ---- time ----

void Stack::schedule(const std::shared_ptr<Tcb>& tcb, TimePoint when) {
  if (when >= tcb->scheduled_at) return;
  tcb->scheduled_at = when;
  timers_.push(TimerEntry{when, tcb});
}

void Stack::advance(TimePoint now) {
  reassembler_.expire(now);
  while (!timers_.empty() && timers_.top().when <= now) {
    TimerEntry entry = timers_.top();
    timers_.pop();
    if (entry.when != entry.tcb->scheduled_at) continue;  // superseded by an earlier one
    entry.tcb->scheduled_at = TimePoint::max();
    if (entry.tcb->state() != TcpState::kClosed) entry.tcb->on_timer(now);
  }
}

std::optional<TimePoint> Stack::next_deadline() const {
  std::optional<TimePoint> earliest = reassembler_.next_expiry();
  if (!timers_.empty() && (!earliest || timers_.top().when < *earliest)) {
    earliest = timers_.top().when;
  }
  return earliest;
}

// ---- packets out ----

Packet Stack::make_packet(std::size_t transport_size) {
  return Packet(kIPv4HeaderSize + transport_size);
}

bool Stack::send_ip(Packet packet, std::uint8_t protocol, std::uint32_t source,
                    std::uint32_t destination) {
  if (outbound_.size() >= kOutboundQueue) return false;
  write_ipv4_header(packet.data(), packet.size(), ip_id_++, true, false, 0, protocol, source,
                    destination);
  bool was_empty = outbound_.empty();
  outbound_.push_back(std::move(packet));
  if (was_empty) observer_.outbound_ready();
  return true;
}

std::optional<Packet> Stack::pop_outbound(TimePoint now) {
  if (outbound_.empty()) send_owed_acks();
  if (outbound_.empty()) return std::nullopt;
  Packet packet = std::move(outbound_.front());
  outbound_.pop_front();
  send_owed_acks();
  while (outbound_room() > 0 && !waiting_for_room_.empty()) {
    std::shared_ptr<Tcb> tcb = waiting_for_room_.front().lock();
    waiting_for_room_.pop_front();
    if (!tcb) continue;
    tcb->waiting_for_room = false;
    if (tcb->state() != TcpState::kClosed) tcb->output(now);
  }
  return packet;
}

void Stack::owe_ack(const std::shared_ptr<Tcb>& tcb) {
  if (tcb->ack_owed) return;
  tcb->ack_owed = true;
  owed_acks_.push_back(tcb);
  // A writer waiting on an empty queue must come for it.
  if (outbound_.empty() && owed_acks_.size() == 1) observer_.outbound_ready();
}

void Stack::send_owed_acks() {
  while (outbound_room() > 0 && !owed_acks_.empty()) {
    std::shared_ptr<Tcb> tcb = owed_acks_.front().lock();
    owed_acks_.pop_front();
    if (!tcb) continue;
    tcb->ack_owed = false;
    tcb->send_owed_ack();
  }
}

void Stack::wait_for_room(const std::shared_ptr<Tcb>& tcb) {
  if (tcb->waiting_for_room) return;
  tcb->waiting_for_room = true;
  waiting_for_room_.push_back(tcb);
}

// ---- connection bookkeeping ----

void Stack::connection_established(Tcb& tcb) {
  auto listener = listeners_.find(tcb.listener_port);
  if (tcb.counted_as_pending) {
    tcb.counted_as_pending = false;
    if (listener != listeners_.end()) --listener->second.pending;
  }
  if (listener == listeners_.end()) {
    tcb.abort(TimePoint{});
    return;
  }
  listener->second.ready.push_back(tcb.shared_from_this());
  observer_.accept_ready(tcb.listener_port);
}

void Stack::forget(Tcb& tcb) {
  if (tcb.counted_as_pending) {
    tcb.counted_as_pending = false;
    if (auto l = listeners_.find(tcb.listener_port); l != listeners_.end()) --l->second.pending;
  }
  auto it = connections_.find(key_of(tcb));
  if (it != connections_.end() && it->second.get() == &tcb) connections_.erase(it);
}

void Stack::close() {
  auto connections = std::move(connections_);
  connections_.clear();
  for (auto& [key, tcb] : connections) tcb->shutdown_by_stack();
  listeners_.clear();
  udp_sockets_.clear();
  outbound_.clear();
  waiting_for_room_.clear();
  owed_acks_.clear();
  timers_ = {};
  addresses_.clear();
}

}  // namespace tovik::clientstack
