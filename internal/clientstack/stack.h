// The protocol engine: IPv4 with reassembly and fragmentation, UDP, and passive-open TCP with SACK
// loss recovery. It does no I/O and reads no clock: packets and the time go in through `input`
// and `advance`, packets come out of a bounded outbound queue, and `next_deadline` tells when to
// call `advance` next. One thread drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/byte_queue.h"
#include "internal/base/error.h"
#include "internal/clientstack/limits.h"
#include "internal/clientstack/reassembly.h"
#include "internal/clientstack/wire.h"

namespace tovik::clientstack {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// An IPv4 address (host order) and port.
struct Endpoint {
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

inline const base::Error kErrConnectionReset{"connection reset by peer"};
inline const base::Error kErrConnectionTimedOut{"connection timed out"};
inline const base::Error kErrConnectionAborted{"software caused connection abort"};
inline const base::Error kErrBrokenPipe{"broken pipe"};
inline const base::Error kErrAddressInUse{"address already in use"};
inline const base::Error kErrAddressNotAvailable{"cannot assign requested address"};
inline const base::Error kErrMessageTooLong{"message too long"};
inline const base::Error kErrNoBufferSpace{"no buffer space available"};
inline const base::Error kErrClosed{"use of closed network connection"};

enum class TcpState {
  kSynReceived,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kClosing,
  kTimeWait,
  kCloseWait,
  kLastAck,
  kClosed,
};

class Stack;

// A packet the stack sends: one IPv4 packet, or with segmentation offload a TCP super-segment
// whose payload goes on the wire in pieces of `segment_size` bytes (0: as it is). A super-segment's
// TCP checksum field holds only the sum of its pseudo header, for the device to complete.
struct OutboundPacket {
  Packet packet;
  std::uint16_t segment_size = 0;
};

// Counters over every connection of a stack.
struct TcpCounters {
  std::uint64_t segments_sent = 0;
  std::uint64_t segments_retransmitted = 0;
  std::uint64_t retransmission_timeouts = 0;
  std::uint64_t recoveries = 0;
};

// Told when a connection may have become readable or writable, or has ended.
class TcbObserver {
 public:
  virtual ~TcbObserver() = default;
  virtual void TcbChanged() = 0;
};

// One TCP connection. The application side (read, write, shutdown_write, close, abort) never
// blocks; it reports what it could do now and the observer hears when more is possible.
class Tcb : public std::enable_shared_from_this<Tcb> {
 public:
  Tcb(Stack& stack, Endpoint local, Endpoint remote);
  Tcb(const Tcb&) = delete;
  Tcb& operator=(const Tcb&) = delete;

  TcpState State() const { return state_; }
  Endpoint Local() const { return local_; }
  Endpoint Remote() const { return remote_; }
  // Set once the connection has failed (reset, timed out, aborted, stack closed).
  const std::optional<base::Error>& Error() const { return error_; }
  void SetObserver(TcbObserver* observer) { observer_ = observer; }

  std::size_t Readable() const { return receive_buffer_.size(); }
  // The peer has finished sending and every byte has been read.
  bool AtEnd() const { return peer_finished_ && receive_buffer_.empty(); }
  std::size_t Read(std::span<std::uint8_t> out, TimePoint now);

  // Free room in the send buffer; 0 once the sending side is shut.
  std::size_t WriteSpace() const;
  bool WriteShut() const { return fin_queued_; }
  // Queues what fits and returns how many bytes it took.
  std::size_t Write(std::span<const std::uint8_t> bytes, TimePoint now);
  // Sends FIN after the buffered data; reading goes on.
  void ShutdownWrite(TimePoint now);
  // Ends the application's use: unread data makes it a reset, otherwise a graceful close.
  void Close(TimePoint now);
  // Resets the connection at once.
  void Abort(TimePoint now);

  // Engine side.
  void HandleSyn(const TCPSegment& syn, TimePoint now);
  void HandleSegment(const TCPSegment& segment, TimePoint now);
  void OnTimer(TimePoint now);
  void Output(TimePoint now);
  // Sends the ACK the Stack was asked to send later, unless one has gone out since.
  void SendOwedAck();
  void ShutdownByStack();
  std::optional<TimePoint> NextDeadline() const;

  // Heap bookkeeping of the Stack's timer queue.
  TimePoint scheduled_at = TimePoint::max();
  std::uint16_t listener_port = 0;
  bool counted_as_pending = false;
  bool waiting_for_room = false;
  bool ack_owed = false;

 private:
  struct Range {
    std::uint64_t begin, end;
  };

  // Sequence numbers are kept as 64-bit offsets from the initial sequence number of each side.
  std::uint64_t UnwrapAck(std::uint32_t ack) const;
  std::uint64_t UnwrapSeq(std::uint32_t seq) const;
  std::uint32_t WireSeq(std::uint64_t seq) const { return iss_ + static_cast<std::uint32_t>(seq); }

  std::uint64_t DataEnd() const { return send_buffer_seq_ + send_buffer_.size(); }
  std::uint64_t Flight() const { return snd_nxt_ - snd_una_; }
  bool FinAcked() const { return fin_queued_ && snd_una_ > DataEnd(); }

  bool SegmentAcceptable(std::uint64_t seq, std::size_t length) const;
  // False when the segment acknowledges what was never sent; it is then dropped.
  bool ProcessAck(const TCPSegment& segment, TimePoint now);
  void ProcessSacks(const TCPSegment& segment);
  void OnNewAck(std::uint64_t ack, TimePoint now);
  void OnDuplicateAck(TimePoint now);
  void EnterRecovery(TimePoint now);
  void ProcessData(const TCPSegment& segment, std::uint64_t seq, TimePoint now);
  void StoreOutOfOrder(std::uint64_t seq, std::span<const std::uint8_t> bytes);
  void PullOutOfOrder();
  void PeerFin(TimePoint now);
  void OurFinAcked(TimePoint now);

  void SampleRtt(Clock::duration rtt);
  void OnRto(TimePoint now);
  void OnPersist(TimePoint now);
  void ArmProbe(TimePoint now);
  void OnProbe(TimePoint now);
  void CheckProbeAnswer(const TCPSegment& segment, std::uint64_t ack, bool pure_duplicate);
  bool DuplicateReported(const TCPSegment& segment, std::uint64_t ack, Range range) const;
  void StartRto(TimePoint now) { rto_at_ = now + rto_; }

  void ResendLostRetransmissions();
  std::uint64_t LostEdge() const;
  std::uint64_t SackedBetween(std::uint64_t begin, std::uint64_t end) const;
  std::uint64_t Pipe() const;
  bool SendLostSegment(TimePoint now);
  bool SendNewData(TimePoint now);

  // How much the receive and the send queue may hold now, under the stack's budgets.
  std::size_t ReceiveLimit() const;
  std::size_t SendLimit() const;
  std::uint32_t ReceiveWindow() const;
  void SendSynAck();
  void SendAck() { SendSegment(kACK, snd_nxt_, 0); }
  void SendReset();
  // A segment without data or options, outside the connection's own sequence bookkeeping.
  void SendBare(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack);
  // Sends up to `length` bytes of data starting at `seq` with `flags` and returns the sequence
  // space it took (data, and FIN when it fitted), or nullopt when the outbound queue had no room.
  // One segment's worth at most, unless `super` lets it be a super-segment of whole segments.
  std::optional<std::size_t> SendSegment(std::uint8_t flags, std::uint64_t seq, std::size_t length,
                                         bool super = false);
  // Resends what starts at `seq`: up to one segment of data (no more than `limit`) or the FIN.
  std::optional<std::size_t> RetransmitAt(std::uint64_t seq, std::uint64_t limit = ~0ull);
  std::size_t WriteSackOption(std::uint8_t* out) const;
  // `segments`: how many of our MSS the data that arrived makes.
  void AckReceivedData(bool immediately, std::size_t segments, TimePoint now);
  void EnterTimeWait(TimePoint now);
  void Finish(std::optional<base::Error> error);
  void LeaveBudgets();
  void CountPromise();
  void Notify();
  void Rearm();

  Stack& stack_;
  TcbObserver* observer_ = nullptr;
  Endpoint local_, remote_;
  TcpState state_ = TcpState::kSynReceived;
  std::optional<base::Error> error_;
  bool app_closed_ = false;
  bool peer_finished_ = false;

  // Send side.
  std::uint32_t iss_ = 0;
  std::uint64_t snd_una_ = 0, snd_nxt_ = 0, snd_max_ = 0;
  base::ByteQueue send_buffer_;
  std::uint64_t send_buffer_seq_ = 1;
  bool fin_queued_ = false;
  std::uint64_t snd_wnd_ = 0;
  std::uint64_t snd_wl1_ = 0, snd_wl2_ = 0;
  std::uint8_t snd_shift_ = 0;
  bool window_scaling_ = false;
  bool sack_ = false;
  std::uint32_t mss_ = kDefaultMSS;
  std::uint64_t cwnd_ = 0, ssthresh_ = ~0ull, ca_acked_ = 0;
  std::uint32_t dupacks_ = 0;
  bool in_recovery_ = false;
  std::uint64_t recover_ = 0, high_rxt_ = 0;
  std::vector<Range> scoreboard_;  // SACKed ranges above snd_una_, ascending
  // Retransmissions of the current recovery, ascending, each with snd_max_ when it was sent.
  struct Retransmission {
    std::uint64_t begin, end, sent_below;
  };
  std::deque<Retransmission> retransmissions_;

  bool rtt_timing_ = false;
  std::uint64_t rtt_seq_ = 0;
  TimePoint rtt_start_;
  bool have_rtt_ = false;
  Clock::duration srtt_{}, rttvar_{}, rto_ = kInitialRTO;
  int retries_ = 0;
  int persist_shift_ = 0;

  std::optional<TimePoint> rto_at_, delack_at_, persist_at_, close_at_, probe_at_;
  bool probe_unanswered_ = false;
  // The data the last probe sent again, until its answer shows whether it repaired a loss.
  std::optional<Range> probe_;

  // Receive side.
  std::uint32_t irs_ = 0;
  std::uint64_t rcv_nxt_ = 0, rcv_adv_ = 0;
  std::uint8_t rcv_shift_ = 0;
  base::ByteQueue receive_buffer_;
  // The offered window not yet filled, as counted in the stack's receive total.
  std::size_t promised_ = 0;
  bool in_budgets_ = true;
  std::map<std::uint64_t, std::vector<std::uint8_t>> out_of_order_;
  std::optional<std::uint64_t> out_of_order_fin_;
  std::uint64_t last_out_of_order_ = 0;
  std::uint32_t unacked_segments_ = 0;
};

// Told about events the server turns into queue items.
class StackObserver {
 public:
  virtual ~StackObserver() = default;
  // A listener has an established connection waiting in `accept`.
  virtual void AcceptReady(std::uint16_t port) = 0;
  virtual void UdpReceived(Endpoint local, Endpoint remote,
                           std::span<const std::uint8_t> payload) = 0;
  // The outbound queue was empty and now holds a packet.
  virtual void OutboundReady() = 0;
};

class Stack {
 public:
  explicit Stack(StackObserver& observer);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  void AddAddress(std::uint32_t addr) { addresses_.insert(addr); }
  void RemoveAddress(std::uint32_t addr) { addresses_.erase(addr); }
  bool HasAddress(std::uint32_t addr) const { return addresses_.contains(addr); }

  base::Status Listen(std::uint16_t port);
  void CloseListener(std::uint16_t port);
  // The next established connection of the listener, or null.
  std::shared_ptr<Tcb> Accept(std::uint16_t port);

  base::Status BindUdp(Endpoint local);
  void UnbindUdp(Endpoint local);
  // Sends one datagram, fragmented when it does not fit the MTU. Fails with ErrNoBufferSpace
  // when the outbound queue lacks room for all its packets; `udp_packets` tells how many it needs.
  base::Status SendUdp(Endpoint local, Endpoint remote, std::span<const std::uint8_t> payload);
  static std::size_t UdpPackets(std::size_t payload_size);

  void Input(std::span<const std::uint8_t> packet, TimePoint now);
  void Advance(TimePoint now);
  std::optional<TimePoint> NextDeadline() const;

  std::size_t OutboundRoom() const { return kOutboundQueue - outbound_.size(); }
  std::size_t OutboundSize() const { return outbound_.size(); }
  std::optional<OutboundPacket> PopOutbound(TimePoint now);
  // Whether connections send TCP super-segments, which the device cuts into segments; off at first.
  void SetSegmentOffload(bool on) { segment_offload_ = on; }
  bool SegmentOffload() const { return segment_offload_; }

  // Drops every connection (they fail with ErrClosed), listener and socket; sends nothing.
  void Close();
  std::size_t ConnectionCount() const { return connections_.size(); }
  TcpCounters& Counters() { return counters_; }
  const TcpCounters& Counters() const { return counters_; }

  // For connections.
  // A packet with room for an IPv4 header and `transport_size` bytes after it.
  static Packet MakePacket(std::size_t transport_size);
  // Fills in the IPv4 header (not fragmented, DF set) and queues the packet; false when full.
  bool SendIp(Packet packet, std::uint8_t protocol, std::uint32_t source, std::uint32_t destination,
              std::uint16_t segment_size = 0);
  void Schedule(const std::shared_ptr<Tcb>& tcb, TimePoint when);
  void WaitForRoom(const std::shared_ptr<Tcb>& tcb);
  // The connection owes its peer an ACK. It goes out when the writer next takes a packet, so that
  // every segment one run of input brought is acknowledged at once (a stretch ACK), and never
  // later than that.
  void OweAck(const std::shared_ptr<Tcb>& tcb);
  void ConnectionEstablished(Tcb& tcb);
  void Forget(Tcb& tcb);
  std::uint32_t Random32();
  // The bytes every connection's receive queue holds or has offered (send queue holds) together,
  // and the room left under the stack's budget.
  std::size_t* ReceiveTotal() { return &receive_total_; }
  std::size_t* SendTotal() { return &send_total_; }
  std::size_t ReceiveRoom() const;
  std::size_t SendRoom() const;

 private:
  struct Key {
    std::uint32_t local_addr, remote_addr;
    std::uint16_t local_port, remote_port;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Listener {
    std::deque<std::shared_ptr<Tcb>> ready;
    std::size_t pending = 0;  // connections still in SYN_RECEIVED
  };
  struct TimerEntry {
    TimePoint when;
    std::shared_ptr<Tcb> tcb;
    bool operator>(const TimerEntry& other) const { return when > other.when; }
  };
  static Key KeyOf(const Tcb& tcb);

  void Deliver(const IPv4View& ip, TimePoint now);
  void InputTcp(const IPv4View& ip, TimePoint now);
  void InputUdp(const IPv4View& ip);
  void ResetUnknown(const IPv4View& ip, const TCPSegment& segment);
  void SendOwedAcks();

  StackObserver& observer_;
  std::unordered_set<std::uint32_t> addresses_;
  std::unordered_map<std::uint16_t, Listener> listeners_;
  std::unordered_set<std::uint64_t> udp_sockets_;
  std::unordered_map<Key, std::shared_ptr<Tcb>, KeyHash> connections_;
  std::deque<OutboundPacket> outbound_;
  bool segment_offload_ = false;
  std::deque<std::weak_ptr<Tcb>> waiting_for_room_;
  std::deque<std::weak_ptr<Tcb>> owed_acks_;
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_;
  Reassembler reassembler_;
  std::uint16_t ip_id_ = 0;
  std::vector<std::uint32_t> random_pool_;
  TcpCounters counters_;
  // Counted by the queues of the connections in `connections_`, which leave the counts when they
  // finish or the stack closes.
  std::size_t receive_total_ = 0, send_total_ = 0;
};

}  // namespace tovik::clientstack
