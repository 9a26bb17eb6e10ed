#include "internal/clientstack/stack.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "internal/base/checksum.h"

namespace tovik::clientstack {
namespace {

// Payload bytes per fragment: what fits the MTU, rounded down to the 8-byte fragment unit.
constexpr std::size_t kFragmentPayload = (kMTU - kIPv4HeaderSize) / 8 * 8;

std::uint64_t UdpKey(Endpoint e) { return (std::uint64_t{e.addr} << 16) | e.port; }

bool UsableSource(std::uint32_t addr) {
  return addr != 0 && addr != 0xffffffffu && (addr >> 28) != 0xe;
}

}  // namespace

std::size_t Stack::KeyHash::operator()(const Key& k) const {
  std::uint64_t a = (std::uint64_t{k.local_addr} << 32) | k.remote_addr;
  std::uint64_t b = (std::uint64_t{k.local_port} << 16) | k.remote_port;
  std::uint64_t h = a * 0x9e3779b97f4a7c15ull ^ (b + 0x632be59bd9b4e019ull + (a >> 29));
  return static_cast<std::size_t>(h ^ (h >> 32));
}

Stack::Key Stack::KeyOf(const Tcb& tcb) {
  return Key{tcb.Local().addr, tcb.Remote().addr, tcb.Local().port, tcb.Remote().port};
}

Stack::Stack(StackObserver& observer) : observer_(observer) {
  ip_id_ = static_cast<std::uint16_t>(Random32());
}

Stack::~Stack() { Close(); }

std::size_t Stack::ReceiveRoom() const {
  return kStackReceiveBudget - std::min(receive_total_, kStackReceiveBudget);
}

std::size_t Stack::SendRoom() const {
  return kStackSendBudget - std::min(send_total_, kStackSendBudget);
}

std::uint32_t Stack::Random32() {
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

base::Status Stack::Listen(std::uint16_t port) {
  if (!listeners_.try_emplace(port).second) return std::unexpected(kErrAddressInUse);
  return {};
}

void Stack::CloseListener(std::uint16_t port) {
  auto it = listeners_.find(port);
  if (it == listeners_.end()) return;
  std::deque<std::shared_ptr<Tcb>> ready = std::move(it->second.ready);
  listeners_.erase(it);
  for (auto& tcb : ready) tcb->Abort(TimePoint{});
}

std::shared_ptr<Tcb> Stack::Accept(std::uint16_t port) {
  auto it = listeners_.find(port);
  if (it == listeners_.end() || it->second.ready.empty()) return nullptr;
  std::shared_ptr<Tcb> tcb = std::move(it->second.ready.front());
  it->second.ready.pop_front();
  return tcb;
}

base::Status Stack::BindUdp(Endpoint local) {
  if (!udp_sockets_.insert(UdpKey(local)).second) return std::unexpected(kErrAddressInUse);
  return {};
}

void Stack::UnbindUdp(Endpoint local) { udp_sockets_.erase(UdpKey(local)); }

std::size_t Stack::UdpPackets(std::size_t payload_size) {
  std::size_t datagram = kUDPHeaderSize + payload_size;
  if (kIPv4HeaderSize + datagram <= kMTU) return 1;
  return (datagram + kFragmentPayload - 1) / kFragmentPayload;
}

base::Status Stack::SendUdp(Endpoint local, Endpoint remote,
                            std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxUDPPayload) return std::unexpected(kErrMessageTooLong);
  if (!udp_sockets_.contains(UdpKey(local))) return std::unexpected(kErrAddressNotAvailable);
  std::size_t packets = UdpPackets(payload.size());
  if (packets > OutboundRoom()) return std::unexpected(kErrNoBufferSpace);

  std::size_t datagram_size = kUDPHeaderSize + payload.size();
  Packet datagram = MakePacket(datagram_size);
  std::uint8_t* udp = datagram.data() + kIPv4HeaderSize;
  Store16(udp, local.port);
  Store16(udp + 2, remote.port);
  Store16(udp + 4, static_cast<std::uint16_t>(datagram_size));
  Store16(udp + 6, 0);
  std::memcpy(udp + kUDPHeaderSize, payload.data(), payload.size());
  std::uint64_t sum = base::PseudoHeaderSum(local.addr, remote.addr, kProtoUDP, datagram_size);
  std::uint16_t check = base::ChecksumFinish(base::ChecksumAdd(sum, {udp, datagram_size}));
  Store16(udp + 6, check == 0 ? 0xffff : check);
  if (packets == 1) {
    SendIp(std::move(datagram), kProtoUDP, local.addr, remote.addr);
    return {};
  }
  std::uint16_t id = ip_id_++;
  for (std::size_t offset = 0; offset < datagram_size; offset += kFragmentPayload) {
    std::size_t length = std::min(kFragmentPayload, datagram_size - offset);
    Packet fragment(kIPv4HeaderSize + length);
    WriteIpv4Header(fragment.data(), fragment.size(), id, false, offset + length < datagram_size,
                    offset, kProtoUDP, local.addr, remote.addr);
    std::memcpy(fragment.data() + kIPv4HeaderSize, udp + offset, length);
    bool was_empty = outbound_.empty();
    outbound_.push_back({std::move(fragment)});
    if (was_empty) observer_.OutboundReady();
  }
  return {};
}

// ---- packets in ----

void Stack::Input(std::span<const std::uint8_t> packet, TimePoint now) {
  const IPv4View ip = ParseIpv4(packet);
  if (!ip.Intact()) return;
  if (!HasAddress(ip.destination) || !UsableSource(ip.source)) return;
  if (ip.more_fragments || ip.fragment_offset != 0) {
    std::optional<std::vector<std::uint8_t>> whole = reassembler_.Add(ip, now);
    if (!whole) return;
    IPv4View reassembled = ip;
    reassembled.more_fragments = false;
    reassembled.fragment_offset = 0;
    reassembled.payload = *whole;
    Deliver(reassembled, now);
    return;
  }
  Deliver(ip, now);
}

void Stack::Deliver(const IPv4View& ip, TimePoint now) {
  if (ip.protocol == kProtoTCP) {
    InputTcp(ip, now);
  } else if (ip.protocol == kProtoUDP) {
    InputUdp(ip);
  }
}

void Stack::InputTcp(const IPv4View& ip, TimePoint now) {
  TCPSegment segment;
  if (!ParseTcp(ip, segment)) return;
  Key key{ip.destination, ip.source, segment.destination_port, segment.source_port};
  if (auto it = connections_.find(key); it != connections_.end()) {
    std::shared_ptr<Tcb> tcb = it->second;
    bool new_syn = (segment.flags & (kSYN | kACK | kRST)) == kSYN;
    if (!(new_syn && tcb->State() == TcpState::kTimeWait)) {
      tcb->HandleSegment(segment, now);
      return;
    }
    // A new connection reuses the pair while the old one waits out TIME_WAIT.
    tcb->Abort(now);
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
      tcb->HandleSyn(segment, now);
      return;
    }
  }
  ResetUnknown(ip, segment);
}

void Stack::ResetUnknown(const IPv4View& ip, const TCPSegment& segment) {
  Packet packet = MakePacket(kTCPHeaderSize);
  std::uint8_t* tcp = packet.data() + kIPv4HeaderSize;
  bool has_ack = (segment.flags & kACK) != 0;
  Store16(tcp, segment.destination_port);
  Store16(tcp + 2, segment.source_port);
  Store32(tcp + 4, has_ack ? segment.ack : 0);
  Store32(tcp + 8, has_ack ? 0 : segment.seq + static_cast<std::uint32_t>(segment.Length()));
  tcp[12] = 5 << 4;
  tcp[13] = has_ack ? kRST : (kRST | kACK);
  std::memset(tcp + 14, 0, 6);
  std::uint64_t sum = base::PseudoHeaderSum(ip.destination, ip.source, kProtoTCP, kTCPHeaderSize);
  Store16(tcp + 16, base::ChecksumFinish(base::ChecksumAdd(sum, {tcp, kTCPHeaderSize})));
  SendIp(std::move(packet), kProtoTCP, ip.destination, ip.source);
}

void Stack::InputUdp(const IPv4View& ip) {
  UDPDatagram datagram;
  if (!ParseUdp(ip, datagram)) return;
  Endpoint local{ip.destination, datagram.ports.destination};
  if (!udp_sockets_.contains(UdpKey(local))) return;
  observer_.UdpReceived(local, Endpoint{ip.source, datagram.ports.source}, datagram.payload);
}

// ---- time ----

void Stack::Schedule(const std::shared_ptr<Tcb>& tcb, TimePoint when) {
  if (when >= tcb->scheduled_at) return;
  tcb->scheduled_at = when;
  timers_.push(TimerEntry{when, tcb});
}

void Stack::Advance(TimePoint now) {
  reassembler_.Expire(now);
  while (!timers_.empty() && timers_.top().when <= now) {
    TimerEntry entry = timers_.top();
    timers_.pop();
    if (entry.when != entry.tcb->scheduled_at) continue;  // superseded by an earlier one
    entry.tcb->scheduled_at = TimePoint::max();
    if (entry.tcb->State() != TcpState::kClosed) entry.tcb->OnTimer(now);
  }
}

std::optional<TimePoint> Stack::NextDeadline() const {
  std::optional<TimePoint> earliest = reassembler_.NextExpiry();
  if (!timers_.empty() && (!earliest || timers_.top().when < *earliest)) {
    earliest = timers_.top().when;
  }
  return earliest;
}

// ---- packets out ----

Packet Stack::MakePacket(std::size_t transport_size) {
  return Packet(kIPv4HeaderSize + transport_size);
}

bool Stack::SendIp(Packet packet, std::uint8_t protocol, std::uint32_t source,
                   std::uint32_t destination, std::uint16_t segment_size) {
  if (outbound_.size() >= kOutboundQueue) return false;
  WriteIpv4Header(packet.data(), packet.size(), ip_id_, true, false, 0, protocol, source,
                  destination);
  // The device numbers the segments of a super-segment on from its ID.
  const std::size_t payload = packet.size() - kIPv4HeaderSize;
  ip_id_ +=
      segment_size ? static_cast<std::uint16_t>((payload + segment_size - 1) / segment_size) : 1;
  bool was_empty = outbound_.empty();
  outbound_.push_back({std::move(packet), segment_size});
  if (was_empty) observer_.OutboundReady();
  return true;
}

std::optional<OutboundPacket> Stack::PopOutbound(TimePoint now) {
  if (outbound_.empty()) SendOwedAcks();
  if (outbound_.empty()) return std::nullopt;
  OutboundPacket packet = std::move(outbound_.front());
  outbound_.pop_front();
  SendOwedAcks();
  while (OutboundRoom() > 0 && !waiting_for_room_.empty()) {
    std::shared_ptr<Tcb> tcb = waiting_for_room_.front().lock();
    waiting_for_room_.pop_front();
    if (!tcb) continue;
    tcb->waiting_for_room = false;
    if (tcb->State() != TcpState::kClosed) tcb->Output(now);
  }
  return packet;
}

void Stack::OweAck(const std::shared_ptr<Tcb>& tcb) {
  if (tcb->ack_owed) return;
  tcb->ack_owed = true;
  owed_acks_.push_back(tcb);
  // A writer waiting on an empty queue must come for it.
  if (outbound_.empty() && owed_acks_.size() == 1) observer_.OutboundReady();
}

void Stack::SendOwedAcks() {
  while (OutboundRoom() > 0 && !owed_acks_.empty()) {
    std::shared_ptr<Tcb> tcb = owed_acks_.front().lock();
    owed_acks_.pop_front();
    if (!tcb) continue;
    tcb->ack_owed = false;
    tcb->SendOwedAck();
  }
}

void Stack::WaitForRoom(const std::shared_ptr<Tcb>& tcb) {
  if (tcb->waiting_for_room) return;
  tcb->waiting_for_room = true;
  waiting_for_room_.push_back(tcb);
}

// ---- connection bookkeeping ----

void Stack::ConnectionEstablished(Tcb& tcb) {
  auto listener = listeners_.find(tcb.listener_port);
  if (tcb.counted_as_pending) {
    tcb.counted_as_pending = false;
    if (listener != listeners_.end()) --listener->second.pending;
  }
  if (listener == listeners_.end()) {
    tcb.Abort(TimePoint{});
    return;
  }
  listener->second.ready.push_back(tcb.shared_from_this());
  observer_.AcceptReady(tcb.listener_port);
}

void Stack::Forget(Tcb& tcb) {
  if (tcb.counted_as_pending) {
    tcb.counted_as_pending = false;
    if (auto l = listeners_.find(tcb.listener_port); l != listeners_.end()) --l->second.pending;
  }
  auto it = connections_.find(KeyOf(tcb));
  if (it != connections_.end() && it->second.get() == &tcb) connections_.erase(it);
}

void Stack::Close() {
  auto connections = std::move(connections_);
  connections_.clear();
  for (auto& [key, tcb] : connections) tcb->ShutdownByStack();
  listeners_.clear();
  udp_sockets_.clear();
  outbound_.clear();
  waiting_for_room_.clear();
  owed_acks_.clear();
  timers_ = {};
  addresses_.clear();
}

}  // namespace tovik::clientstack
