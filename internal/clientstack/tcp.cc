// One TCP connection: passive open, the close state machine, retransmission (RFC 6298), NewReno
// congestion control (RFC 5681, 6582) with limited transmit (RFC 3042), SACK-based loss recovery
// (RFC 2018, 6675) and tail loss probes (RFC 8985).
#include <algorithm>
#include <cstring>

#include "internal/base/checksum.h"
#include "internal/clientstack/stack.h"

namespace tovik::clientstack {
namespace {

constexpr std::uint32_t kOurMSS = kMTU - kIPv4HeaderSize - kTCPHeaderSize;
constexpr std::uint64_t kMaxCongestionWindow = std::uint64_t{1} << 30;
// The window of a SYN-ACK, which is never scaled.
constexpr std::uint16_t kSynWindow = 65535;

}  // namespace

Tcb::Tcb(Stack& stack, Endpoint local, Endpoint remote)
    : stack_(stack), local_(local), remote_(remote) {
  send_buffer_.CountInto(stack.SendTotal());
  receive_buffer_.CountInto(stack.ReceiveTotal());
}

// ---- sequence numbers ----

std::uint64_t Tcb::UnwrapAck(std::uint32_t ack) const {
  std::int32_t delta = static_cast<std::int32_t>(ack - WireSeq(snd_una_));
  std::int64_t value = static_cast<std::int64_t>(snd_una_) + delta;
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::uint64_t Tcb::UnwrapSeq(std::uint32_t seq) const {
  std::int32_t delta =
      static_cast<std::int32_t>(seq - (irs_ + static_cast<std::uint32_t>(rcv_nxt_)));
  std::int64_t value = static_cast<std::int64_t>(rcv_nxt_) + delta;
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// ---- application side ----

std::size_t Tcb::Read(std::span<std::uint8_t> out, TimePoint now) {
  std::size_t n = receive_buffer_.CopyOut(0, out);
  receive_buffer_.Consume(n);
  if (n == 0 || state_ == TcpState::kClosed) return n;
  // Tell the peer about the opened window once it has grown by a useful amount.
  std::uint64_t free = ReceiveLimit() - std::min(receive_buffer_.size(), ReceiveLimit());
  std::uint64_t edge = rcv_nxt_ + std::min(free, std::uint64_t{65535} << rcv_shift_);
  std::uint64_t threshold = std::min<std::uint64_t>(kReceiveBuffer / 2, 2 * kOurMSS);
  if (!peer_finished_ && edge >= rcv_adv_ + threshold) {
    SendAck();
    delack_at_.reset();
    unacked_segments_ = 0;
    Rearm();
  }
  (void)now;
  return n;
}

std::size_t Tcb::WriteSpace() const {
  if (fin_queued_ || state_ == TcpState::kClosed) return 0;
  return SendLimit() - std::min(send_buffer_.size(), SendLimit());
}

std::size_t Tcb::Write(std::span<const std::uint8_t> bytes, TimePoint now) {
  std::size_t n = std::min(bytes.size(), WriteSpace());
  if (n == 0) return 0;
  send_buffer_.Append(bytes.first(n));
  Output(now);
  return n;
}

void Tcb::ShutdownWrite(TimePoint now) {
  if (fin_queued_ || state_ == TcpState::kClosed) return;
  fin_queued_ = true;
  if (state_ == TcpState::kEstablished) state_ = TcpState::kFinWait1;
  if (state_ == TcpState::kCloseWait) state_ = TcpState::kLastAck;
  Output(now);
  Notify();
}

void Tcb::Close(TimePoint now) {
  if (app_closed_) return;
  app_closed_ = true;
  observer_ = nullptr;
  if (state_ == TcpState::kClosed) return;
  if (!receive_buffer_.empty()) {
    Abort(now);
    return;
  }
  ShutdownWrite(now);
  if (state_ == TcpState::kFinWait2) {
    close_at_ = now + kFinWait2Timeout;
    Rearm();
  }
}

void Tcb::Abort(TimePoint) {
  if (state_ == TcpState::kClosed) return;
  if (state_ != TcpState::kTimeWait) SendReset();
  Finish(kErrConnectionAborted);
}

// ---- engine side: opening ----

void Tcb::HandleSyn(const TCPSegment& syn, TimePoint now) {
  irs_ = syn.seq;
  rcv_nxt_ = 1;
  iss_ = stack_.Random32();
  snd_una_ = 0;
  snd_nxt_ = snd_max_ = 0;
  window_scaling_ = syn.window_shift >= 0;
  snd_shift_ = window_scaling_ ? static_cast<std::uint8_t>(syn.window_shift) : 0;
  rcv_shift_ = window_scaling_ ? kWindowShift : 0;
  sack_ = syn.sack_permitted;
  mss_ = std::min<std::uint32_t>(syn.mss ? syn.mss : kDefaultMSS, kOurMSS);
  mss_ = std::max<std::uint32_t>(mss_, kMinMSS);
  snd_wnd_ = syn.window;  // never scaled on a SYN
  snd_wl1_ = 0;
  snd_wl2_ = 0;
  cwnd_ = std::uint64_t{kInitialWindowSegments} * mss_;
  rcv_adv_ = rcv_nxt_ + kSynWindow;
  CountPromise();
  SendSynAck();
  snd_nxt_ = snd_max_ = 1;
  StartRto(now);
  Rearm();
}

void Tcb::SendSynAck() {
  std::uint8_t options[12];
  std::size_t n = 0;
  options[n++] = 2;
  options[n++] = 4;
  Store16(options + n, static_cast<std::uint16_t>(kOurMSS));
  n += 2;
  if (sack_) {
    options[n++] = 1;
    options[n++] = 1;
    options[n++] = 4;
    options[n++] = 2;
  }
  if (window_scaling_) {
    options[n++] = 1;
    options[n++] = 3;
    options[n++] = 3;
    options[n++] = kWindowShift;
  }
  Packet packet = stack_.MakePacket(kTCPHeaderSize + n);
  std::uint8_t* tcp = packet.data() + kIPv4HeaderSize;
  Store16(tcp, local_.port);
  Store16(tcp + 2, remote_.port);
  Store32(tcp + 4, iss_);
  Store32(tcp + 8, irs_ + 1);
  tcp[12] = static_cast<std::uint8_t>(((kTCPHeaderSize + n) / 4) << 4);
  tcp[13] = kSYN | kACK;
  Store16(tcp + 14, kSynWindow);
  Store16(tcp + 16, 0);
  Store16(tcp + 18, 0);
  std::memcpy(tcp + kTCPHeaderSize, options, n);
  std::uint64_t sum =
      base::PseudoHeaderSum(local_.addr, remote_.addr, kProtoTCP, kTCPHeaderSize + n);
  Store16(tcp + 16, base::ChecksumFinish(base::ChecksumAdd(sum, {tcp, kTCPHeaderSize + n})));
  stack_.SendIp(std::move(packet), kProtoTCP, local_.addr, remote_.addr);
}

// ---- engine side: segment arrival (RFC 9293 3.10.7.4) ----

bool Tcb::SegmentAcceptable(std::uint64_t seq, std::size_t length) const {
  std::uint64_t window = rcv_adv_ > rcv_nxt_ ? rcv_adv_ - rcv_nxt_ : 0;
  if (length == 0) {
    return window == 0 ? seq == rcv_nxt_ : seq >= rcv_nxt_ && seq < rcv_nxt_ + window;
  }
  if (window == 0) return false;
  return (seq >= rcv_nxt_ && seq < rcv_nxt_ + window) ||
         (seq + length > rcv_nxt_ && seq + length <= rcv_nxt_ + window) ||
         (seq < rcv_nxt_ && seq + length > rcv_nxt_ + window);
}

void Tcb::HandleSegment(const TCPSegment& segment, TimePoint now) {
  if (state_ == TcpState::kClosed) return;
  std::uint64_t seq = UnwrapSeq(segment.seq);

  if (state_ == TcpState::kTimeWait && (segment.flags & kFIN) && !(segment.flags & kRST)) {
    // The peer did not hear our ACK of its FIN.
    SendAck();
    EnterTimeWait(now);
    return;
  }
  if (state_ == TcpState::kSynReceived && (segment.flags & kSYN) && !(segment.flags & kACK) &&
      segment.seq == irs_) {
    SendSynAck();
    return;
  }

  std::size_t length = segment.payload.size() + ((segment.flags & kFIN) ? 1 : 0);
  if (!SegmentAcceptable(seq, length)) {
    if (!(segment.flags & kRST)) SendAck();
    return;
  }
  if (segment.flags & kRST) {
    // Only an exact match resets; any other in-window RST gets a challenge ACK (RFC 5961).
    if (seq != rcv_nxt_) {
      SendAck();
      return;
    }
    Finish(state_ == TcpState::kSynReceived ? std::nullopt
                                            : std::optional<base::Error>(kErrConnectionReset));
    return;
  }
  if (segment.flags & kSYN) {
    SendAck();  // challenge ACK (RFC 5961)
    return;
  }
  if (!(segment.flags & kACK)) return;

  if (state_ == TcpState::kSynReceived) {
    std::uint64_t ack = UnwrapAck(segment.ack);
    if (ack != 1) {
      SendBare(kRST, segment.ack, 0);
      return;
    }
    if (retries_ == 0) {
      SampleRtt(now - (rto_at_.value_or(now) - rto_));
    } else {
      rto_ = std::max<Clock::duration>(rto_, kRTOAfterSynLoss);  // RFC 6298 5.7
    }
    state_ = TcpState::kEstablished;
    snd_una_ = 1;
    retries_ = 0;
    rto_at_.reset();
    snd_wnd_ = std::uint64_t{segment.window} << snd_shift_;
    snd_wl1_ = seq;
    snd_wl2_ = 1;
    stack_.ConnectionEstablished(*this);
    if (state_ == TcpState::kClosed) return;
  }

  if (!ProcessAck(segment, now) || state_ == TcpState::kClosed) return;
  ProcessData(segment, seq, now);
  if (state_ != TcpState::kClosed) {
    Output(now);
    Rearm();
  }
}

// ---- acknowledgements ----

bool Tcb::ProcessAck(const TCPSegment& segment, TimePoint now) {
  std::uint64_t ack = UnwrapAck(segment.ack);
  if (ack > snd_max_) {
    SendAck();
    return false;
  }
  std::uint64_t seq = UnwrapSeq(segment.seq);
  bool window_changed = false;
  if (ack >= snd_una_ && (snd_wl1_ < seq || (snd_wl1_ == seq && snd_wl2_ <= ack))) {
    std::uint64_t window = std::uint64_t{segment.window} << snd_shift_;
    window_changed = window != snd_wnd_;
    snd_wnd_ = window;
    snd_wl1_ = seq;
    snd_wl2_ = ack;
  }
  std::uint64_t sacked_before = SackedBetween(snd_una_, snd_max_);
  if (sack_) ProcessSacks(segment);
  bool sack_grew = SackedBetween(snd_una_, snd_max_) > sacked_before;

  // Answers to the probes of a closed window are no sign of loss.
  bool duplicate = ack == snd_una_ && snd_max_ > snd_una_ && segment.Length() == 0 &&
                   snd_wnd_ > 0 && (sack_ ? sack_grew : !window_changed);
  bool advanced = ack > snd_una_;
  if (advanced) {
    OnNewAck(ack, now);
  } else if (duplicate) {
    OnDuplicateAck(now);
  }
  if (probe_) {
    CheckProbeAnswer(segment, ack,
                     !advanced && !sack_grew && !window_changed && segment.Length() == 0);
  }
  if (in_recovery_ && sack_ && sack_grew) ResendLostRetransmissions();
  if (advanced || sack_grew) {
    probe_unanswered_ = false;
    ArmProbe(now);
  }
  if (snd_wnd_ > 0) {
    persist_at_.reset();
    persist_shift_ = 0;
  } else if (snd_nxt_ > snd_una_ && !rto_at_) {
    // A zero window refused the probe byte; the persist timer sends it again.
    snd_nxt_ = snd_una_;
  }
  return true;
}

void Tcb::ProcessSacks(const TCPSegment& segment) {
  for (std::size_t i = 0; i < segment.sack_count; ++i) {
    std::uint64_t left = UnwrapAck(segment.sacks[i].left);
    std::uint64_t right = UnwrapAck(segment.sacks[i].right);
    if (right <= left || left <= snd_una_ || right > snd_max_) continue;
    auto it = std::lower_bound(scoreboard_.begin(), scoreboard_.end(), left,
                               [](const Range& r, std::uint64_t v) { return r.end < v; });
    // Merge every range that touches [left, right).
    auto last = it;
    while (last != scoreboard_.end() && last->begin <= right) {
      left = std::min(left, last->begin);
      right = std::max(right, last->end);
      ++last;
    }
    it = scoreboard_.erase(it, last);
    scoreboard_.insert(it, Range{left, right});
  }
}

std::uint64_t Tcb::SackedBetween(std::uint64_t begin, std::uint64_t end) const {
  std::uint64_t total = 0;
  for (const Range& r : scoreboard_) {
    std::uint64_t b = std::max(begin, r.begin), e = std::min(end, r.end);
    if (b < e) total += e - b;
  }
  return total;
}

void Tcb::OnNewAck(std::uint64_t ack, TimePoint now) {
  std::uint64_t acked = ack - snd_una_;
  std::uint64_t data_acked = std::min(ack, DataEnd());
  if (data_acked > send_buffer_seq_) {
    send_buffer_.Consume(data_acked - send_buffer_seq_);
    send_buffer_seq_ = data_acked;
  }
  snd_una_ = ack;
  if (snd_nxt_ < snd_una_) snd_nxt_ = snd_una_;
  while (!scoreboard_.empty() && scoreboard_.front().end <= snd_una_) {
    scoreboard_.erase(scoreboard_.begin());
  }
  if (!scoreboard_.empty())
    scoreboard_.front().begin = std::max(scoreboard_.front().begin, snd_una_);
  if (rtt_timing_ && ack >= rtt_seq_) {
    SampleRtt(now - rtt_start_);
    rtt_timing_ = false;
  }
  retries_ = 0;

  if (in_recovery_) {
    if (ack >= recover_) {
      in_recovery_ = false;
      dupacks_ = 0;
      retransmissions_.clear();
      cwnd_ = sack_ ? ssthresh_ : std::min(ssthresh_, Flight() + mss_);
      cwnd_ = std::max<std::uint64_t>(cwnd_, mss_);
    } else if (!sack_) {
      // NewReno partial acknowledgement: the next hole is lost too.
      RetransmitAt(snd_una_);
      cwnd_ = (cwnd_ > acked ? cwnd_ - acked : 0) + mss_;
    } else {
      high_rxt_ = std::max(high_rxt_, snd_una_);
    }
  } else {
    dupacks_ = 0;
    if (cwnd_ < ssthresh_) {
      cwnd_ += std::min<std::uint64_t>(acked, 2 * mss_);
    } else {
      ca_acked_ += acked;
      if (ca_acked_ >= cwnd_) {
        ca_acked_ -= cwnd_;
        cwnd_ += mss_;
      }
    }
    cwnd_ = std::min(cwnd_, kMaxCongestionWindow);
  }
  if (snd_una_ == snd_max_) {
    rto_at_.reset();
  } else {
    StartRto(now);
  }
  if (FinAcked()) OurFinAcked(now);
  Notify();
}

void Tcb::OnDuplicateAck(TimePoint now) {
  ++dupacks_;
  if (in_recovery_) {
    if (!sack_) cwnd_ += mss_;
    return;
  }
  bool lost = dupacks_ >= kDupAckThreshold ||
              (sack_ && SackedBetween(snd_una_, snd_max_) > (kDupAckThreshold - 1) * mss_);
  if (lost && snd_una_ >= recover_) EnterRecovery(now);
}

void Tcb::EnterRecovery(TimePoint now) {
  in_recovery_ = true;
  ++stack_.Counters().recoveries;
  probe_.reset();
  recover_ = snd_max_;
  ssthresh_ = std::max<std::uint64_t>((snd_max_ - snd_una_) / 2, 2 * mss_);
  cwnd_ = sack_ ? ssthresh_ : ssthresh_ + kDupAckThreshold * mss_;
  ca_acked_ = 0;
  high_rxt_ = snd_una_;
  retransmissions_.clear();
  rtt_timing_ = false;
  // The first hole goes out at once (RFC 6675 4.3, RFC 6582); with SACK the output loop then
  // resends further holes as the pipe allows.
  if (sack_) {
    SendLostSegment(now);
  } else {
    RetransmitAt(snd_una_);
  }
}

// ---- loss recovery (RFC 6675) ----

std::uint64_t Tcb::LostEdge() const {
  // Holes below the point above which more than (DupThresh - 1) * MSS bytes are SACKed are lost,
  // and so is the first hole once recovery has begun.
  std::uint64_t edge = snd_una_;
  std::uint64_t cumulative = 0;
  for (auto it = scoreboard_.rbegin(); it != scoreboard_.rend(); ++it) {
    cumulative += it->end - it->begin;
    if (cumulative > (kDupAckThreshold - 1) * mss_) {
      edge = it->begin;
      break;
    }
  }
  std::uint64_t first_hole_end = scoreboard_.empty() ? snd_max_ : scoreboard_.front().begin;
  return std::max(edge, std::min(first_hole_end, snd_una_ + mss_));
}

std::uint64_t Tcb::Pipe() const {
  std::uint64_t edge = std::min(LostEdge(), snd_max_);
  std::uint64_t in_flight = (snd_max_ - edge) - SackedBetween(edge, snd_max_);
  std::uint64_t resent_end = std::min(high_rxt_, edge);
  if (resent_end > snd_una_) {
    in_flight += (resent_end - snd_una_) - SackedBetween(snd_una_, resent_end);
  }
  return in_flight;
}

bool Tcb::SendLostSegment(TimePoint) {
  std::uint64_t edge = LostEdge();
  std::uint64_t seq = std::max(high_rxt_, snd_una_);
  std::uint64_t hole_end = edge;
  for (const Range& r : scoreboard_) {
    if (r.end <= seq) continue;
    if (r.begin <= seq) {
      seq = r.end;
      continue;
    }
    hole_end = std::min(hole_end, r.begin);
    break;
  }
  if (seq >= hole_end) return false;
  std::optional<std::size_t> sent = RetransmitAt(seq, hole_end - seq);
  if (!sent || *sent == 0) return false;
  high_rxt_ = seq + *sent;
  retransmissions_.push_back({seq, seq + *sent, snd_max_});
  if (rtt_timing_ && rtt_seq_ > seq) rtt_timing_ = false;
  return true;
}

// A retransmission is lost in its turn once more than (DupThresh - 1) * MSS bytes sent after it
// have been SACKed while it has not (the reasoning of RACK, RFC 8985); it goes out again at once
// instead of waiting for the retransmission timer.
void Tcb::ResendLostRetransmissions() {
  while (!retransmissions_.empty() && retransmissions_.front().end <= snd_una_) {
    retransmissions_.pop_front();
  }
  for (Retransmission& r : retransmissions_) {
    if (SackedBetween(r.sent_below, snd_max_) <= (kDupAckThreshold - 1) * mss_) break;
    std::uint64_t begin = std::max(r.begin, snd_una_);
    if (SackedBetween(begin, r.end) == r.end - begin) continue;
    if (!RetransmitAt(begin, r.end - begin)) break;
    r.sent_below = snd_max_;
  }
}

std::optional<std::size_t> Tcb::RetransmitAt(std::uint64_t seq, std::uint64_t limit) {
  std::uint64_t end = DataEnd();
  ++stack_.Counters().segments_retransmitted;
  if (seq < end) {
    std::uint64_t length = std::min<std::uint64_t>({mss_, end - seq, limit});
    bool with_fin = fin_queued_ && seq + length == end && snd_max_ > end;
    return SendSegment(static_cast<std::uint8_t>(kACK | (with_fin ? kFIN : 0)), seq, length);
  }
  if (fin_queued_ && seq == end && snd_max_ > end) return SendSegment(kACK | kFIN, seq, 0);
  return std::size_t{0};
}

bool Tcb::SendNewData(TimePoint now) {
  std::uint64_t end = DataEnd();
  bool fin_unsent = fin_queued_ && snd_nxt_ <= end;
  if (snd_nxt_ >= end && !fin_unsent) return false;
  std::uint64_t in_flight = (in_recovery_ && sack_) ? Pipe() : Flight();
  // Limited transmit: each of the first two duplicate ACKs lets one more segment out, so that a
  // small window still gathers enough of them for fast retransmit.
  std::uint64_t allowed = cwnd_ + (in_recovery_ ? 0 : std::min<std::uint32_t>(dupacks_, 2) * mss_);
  if (in_flight >= allowed) return false;
  std::uint64_t available = end > snd_nxt_ ? end - snd_nxt_ : 0;
  std::uint64_t window_edge = snd_una_ + snd_wnd_;
  std::uint64_t window_room = window_edge > snd_nxt_ ? window_edge - snd_nxt_ : 0;
  // With segmentation offload, as much as may go at once leaves as one super-segment.
  const bool super = stack_.SegmentOffload();
  std::uint64_t length = std::min<std::uint64_t>(
      {super ? kMaxSuperSegment : mss_, available, allowed - in_flight, window_room});
  if (available > 0 && length == 0) return false;
  // Sender-side silly window avoidance: no small segment while a full one may follow soon.
  if (length < available && length < mss_ && Flight() > 0) return false;
  std::uint8_t flags = kACK;
  if (length == available) flags |= kPSH | (fin_queued_ ? kFIN : 0);
  std::optional<std::size_t> sent = SendSegment(flags, snd_nxt_, length, super);
  if (!sent || *sent == 0) return false;
  if (!rtt_timing_ && snd_nxt_ == snd_max_) {
    rtt_timing_ = true;
    rtt_seq_ = snd_nxt_ + *sent;
    rtt_start_ = now;
  }
  snd_nxt_ += *sent;
  snd_max_ = std::max(snd_max_, snd_nxt_);
  if (!rto_at_) StartRto(now);
  if (!probe_at_) ArmProbe(now);
  return true;
}

void Tcb::Output(TimePoint now) {
  if (state_ == TcpState::kSynReceived || state_ == TcpState::kClosed ||
      state_ == TcpState::kTimeWait) {
    return;
  }
  while (true) {
    if (stack_.OutboundRoom() == 0) {
      stack_.WaitForRoom(shared_from_this());
      break;
    }
    if (in_recovery_ && sack_ && Pipe() < cwnd_ && SendLostSegment(now)) continue;
    if (!SendNewData(now)) break;
  }
  bool unsent = snd_una_ < DataEnd() || (fin_queued_ && snd_max_ <= DataEnd());
  if (snd_wnd_ == 0 && unsent && !rto_at_ && !persist_at_) {
    persist_at_ = now + std::clamp<Clock::duration>(rto_, kMinPersist, kMaxPersist);
  }
  Rearm();
}

// ---- arriving data ----

void Tcb::ProcessData(const TCPSegment& segment, std::uint64_t seq, TimePoint now) {
  std::span<const std::uint8_t> payload = segment.payload;
  bool fin = (segment.flags & kFIN) != 0;
  if (seq < rcv_nxt_) {
    std::uint64_t skip = rcv_nxt_ - seq;
    if (skip > payload.size()) {
      if (seq + payload.size() + (fin ? 1 : 0) <= rcv_nxt_) fin = false;
      payload = {};
    } else {
      payload = payload.subspan(skip);
    }
    seq = rcv_nxt_;
  }
  std::uint64_t window_end = std::max(rcv_adv_, rcv_nxt_);
  if (seq + payload.size() > window_end) {
    payload = payload.first(window_end > seq ? window_end - seq : 0);
    fin = false;
  }
  if (peer_finished_ || (payload.empty() && !fin)) {
    if (segment.Length() > 0) SendAck();
    return;
  }
  if (app_closed_ && !payload.empty()) {
    // Nobody will read this: tell the peer at once.
    SendReset();
    Finish(std::nullopt);
    return;
  }
  // A super-segment counts as the segments it was cut from.
  const std::size_t segments = std::max<std::size_t>(1, (payload.size() + kOurMSS - 1) / kOurMSS);
  if (seq != rcv_nxt_) {
    StoreOutOfOrder(seq, payload);
    if (fin) out_of_order_fin_ = seq + payload.size();
    AckReceivedData(true, segments, now);
    return;
  }
  receive_buffer_.Append(payload);
  rcv_nxt_ += payload.size();
  CountPromise();
  bool filled_hole = !out_of_order_.empty();
  if (filled_hole) PullOutOfOrder();
  if (fin || (out_of_order_fin_ && *out_of_order_fin_ == rcv_nxt_)) {
    PeerFin(now);
    filled_hole = true;
  }
  AckReceivedData(filled_hole || !out_of_order_.empty(), segments, now);
  Notify();
}

void Tcb::StoreOutOfOrder(std::uint64_t seq, std::span<const std::uint8_t> bytes) {
  last_out_of_order_ = seq;
  std::uint64_t end = seq + bytes.size();
  while (seq < end) {
    auto next = out_of_order_.upper_bound(seq);
    if (next != out_of_order_.begin()) {
      auto previous = std::prev(next);
      std::uint64_t previous_end = previous->first + previous->second.size();
      if (previous_end > seq) {
        // Already held: skip past it.
        std::uint64_t skip = std::min(previous_end, end) - seq;
        bytes = bytes.subspan(skip);
        seq += skip;
        continue;
      }
      std::uint64_t piece_end = next == out_of_order_.end() ? end : std::min(end, next->first);
      auto piece = bytes.first(piece_end - seq);
      if (previous_end == seq) {
        previous->second.insert(previous->second.end(), piece.begin(), piece.end());
      } else if (out_of_order_.size() < kMaxOutOfOrderRanges) {
        out_of_order_.emplace(seq, std::vector<std::uint8_t>(piece.begin(), piece.end()));
      }
      bytes = bytes.subspan(piece.size());
      seq = piece_end;
      continue;
    }
    std::uint64_t piece_end = next == out_of_order_.end() ? end : std::min(end, next->first);
    auto piece = bytes.first(piece_end - seq);
    if (out_of_order_.size() < kMaxOutOfOrderRanges) {
      out_of_order_.emplace(seq, std::vector<std::uint8_t>(piece.begin(), piece.end()));
    }
    bytes = bytes.subspan(piece.size());
    seq = piece_end;
  }
}

void Tcb::PullOutOfOrder() {
  while (!out_of_order_.empty()) {
    auto it = out_of_order_.begin();
    if (it->first > rcv_nxt_) break;
    std::uint64_t end = it->first + it->second.size();
    if (end > rcv_nxt_) {
      receive_buffer_.Append(std::span(it->second).subspan(rcv_nxt_ - it->first));
      rcv_nxt_ = end;
      CountPromise();
    }
    out_of_order_.erase(it);
  }
}

// With SACK, even the ACKs due at once (for data out of order or filling a hole) are joined into
// one per run of input: its SACK blocks tell the sender what every segment of the run would have,
// and a sender in recovery is spared processing an ACK for each. Without SACK the sender counts
// duplicate ACKs, so each goes out.
void Tcb::AckReceivedData(bool immediately, std::size_t segments, TimePoint now) {
  unacked_segments_ += static_cast<std::uint32_t>(segments);
  if (immediately && !sack_) {
    SendAck();
  } else if (immediately || unacked_segments_ >= 2) {
    stack_.OweAck(shared_from_this());
  } else if (!delack_at_) {
    delack_at_ = now + kDelayedAck;
  }
}

void Tcb::SendOwedAck() {
  if (unacked_segments_ > 0 && state_ != TcpState::kClosed && state_ != TcpState::kSynReceived) {
    SendAck();
  }
}

// ---- closing ----

void Tcb::PeerFin(TimePoint now) {
  rcv_nxt_ += 1;
  CountPromise();
  peer_finished_ = true;
  out_of_order_fin_.reset();
  out_of_order_.clear();
  switch (state_) {
    case TcpState::kEstablished:
      state_ = TcpState::kCloseWait;
      break;
    case TcpState::kFinWait1:
      state_ = FinAcked() ? TcpState::kTimeWait : TcpState::kClosing;
      if (state_ == TcpState::kTimeWait) EnterTimeWait(now);
      break;
    case TcpState::kFinWait2:
      EnterTimeWait(now);
      break;
    default:
      break;
  }
}

void Tcb::OurFinAcked(TimePoint now) {
  switch (state_) {
    case TcpState::kFinWait1:
      state_ = TcpState::kFinWait2;
      if (app_closed_) close_at_ = now + kFinWait2Timeout;
      break;
    case TcpState::kClosing:
      EnterTimeWait(now);
      break;
    case TcpState::kLastAck:
      Finish(std::nullopt);
      break;
    default:
      break;
  }
}

void Tcb::EnterTimeWait(TimePoint now) {
  state_ = TcpState::kTimeWait;
  rto_at_.reset();
  persist_at_.reset();
  probe_at_.reset();
  delack_at_.reset();
  send_buffer_.Clear();
  close_at_ = now + kTimeWait;
  Notify();
}

void Tcb::Finish(std::optional<base::Error> error) {
  if (state_ == TcpState::kClosed) return;
  state_ = TcpState::kClosed;
  if (error) {
    error_ = std::move(error);
    receive_buffer_.Clear();
  }
  rto_at_.reset();
  persist_at_.reset();
  probe_at_.reset();
  delack_at_.reset();
  close_at_.reset();
  send_buffer_.Clear();
  out_of_order_.clear();
  scoreboard_.clear();
  LeaveBudgets();
  stack_.Forget(*this);
  Notify();
}

// What a finished connection still holds for its application is no longer the stack's to bound,
// and the connection may outlive the stack.
void Tcb::LeaveBudgets() {
  send_buffer_.CountInto(nullptr);
  receive_buffer_.CountInto(nullptr);
  in_budgets_ = false;
  CountPromise();
}

// The window offered and not yet filled counts as received: the peer may send it at any time, and
// many connections that open at once would otherwise each be offered the whole budget.
void Tcb::CountPromise() {
  const std::size_t promised = in_budgets_ && rcv_adv_ > rcv_nxt_ ? rcv_adv_ - rcv_nxt_ : 0;
  std::size_t& total = *stack_.ReceiveTotal();
  total = total - promised_ + promised;
  promised_ = promised;
}

void Tcb::ShutdownByStack() {
  if (state_ != TcpState::kClosed) {
    state_ = TcpState::kClosed;
    error_ = kErrClosed;
  }
  send_buffer_.Clear();
  receive_buffer_.Clear();
  LeaveBudgets();
  out_of_order_.clear();
  rto_at_.reset();
  persist_at_.reset();
  probe_at_.reset();
  delack_at_.reset();
  close_at_.reset();
  Notify();
}

// ---- timers ----

void Tcb::SampleRtt(Clock::duration rtt) {
  if (!have_rtt_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    have_rtt_ = true;
  } else {
    Clock::duration delta = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    rttvar_ = (3 * rttvar_ + delta) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
  }
  rto_ = std::clamp<Clock::duration>(srtt_ + std::max<Clock::duration>(1ms, 4 * rttvar_), kMinRTO,
                                     kMaxRTO);
}

void Tcb::OnRto(TimePoint now) {
  rto_at_.reset();
  if (snd_una_ == snd_max_) return;
  if (state_ == TcpState::kSynReceived) {
    if (++retries_ > kMaxSynAckRetries) {
      Finish(std::nullopt);
      return;
    }
    SendSynAck();
    rto_ = std::min<Clock::duration>(rto_ * 2, kMaxRTO);
    StartRto(now);
    return;
  }
  if (snd_wnd_ == 0) {
    // Nothing may be sent into a closed window; probe it instead of counting failures.
    snd_nxt_ = snd_una_;
    persist_at_ = now + std::clamp<Clock::duration>(rto_, kMinPersist, kMaxPersist);
    return;
  }
  if (++retries_ > kMaxRetries) {
    SendReset();
    Finish(kErrConnectionTimedOut);
    return;
  }
  ++stack_.Counters().retransmission_timeouts;
  if (retries_ == 1) ssthresh_ = std::max<std::uint64_t>((snd_max_ - snd_una_) / 2, 2 * mss_);
  cwnd_ = mss_;
  ca_acked_ = 0;
  in_recovery_ = false;
  recover_ = snd_max_;
  dupacks_ = 0;
  scoreboard_.clear();
  retransmissions_.clear();
  probe_at_.reset();
  probe_.reset();
  high_rxt_ = snd_una_;
  snd_nxt_ = snd_una_;
  rtt_timing_ = false;
  rto_ = std::min<Clock::duration>(rto_ * 2, kMaxRTO);
  StartRto(now);
  Output(now);
}

// A tail loss probe: when the last segments or their ACKs are lost, nothing comes back to start
// fast recovery, and the retransmission timer (200 ms at the least) would be the only way out.
// After two round trips of silence one segment goes out, and the ACK it draws tells, through
// SACK, what is missing. One probe waits for an answer before the next.
void Tcb::ArmProbe(TimePoint now) {
  probe_at_.reset();
  if (!sack_ || !have_rtt_ || probe_unanswered_ || snd_una_ == snd_max_ || snd_wnd_ == 0) return;
  Clock::duration timeout = std::max<Clock::duration>(2 * srtt_, kMinProbeTimeout);
  if (Flight() <= mss_) timeout += kWorstCaseDelayedAck;
  TimePoint when = now + timeout;
  if (rto_at_ && when >= *rto_at_) return;
  probe_at_ = when;
}

void Tcb::OnProbe(TimePoint now) {
  probe_at_.reset();
  if (snd_una_ == snd_max_ || snd_wnd_ == 0) return;
  probe_unanswered_ = true;
  // The last segment once more rather than new data: a receiver answers a segment it already holds
  // at once (RFC 9293 3.10.7.4) but may hold back its ACK of a lone new one, and what the silence
  // waits for is most often the ACK of the flight, lost or held back.
  std::uint64_t end = DataEnd();
  std::uint64_t last = snd_max_ > mss_ + snd_una_ ? snd_max_ - mss_ : snd_una_;
  if (fin_queued_ && snd_max_ > end) last = std::min(last, end);
  std::optional<std::size_t> sent = RetransmitAt(last);
  if (sent && *sent > 0 && !in_recovery_) probe_ = Range{last, last + *sent};
  StartRto(now);
}

// A probe that repaired a loss tells so by drawing neither a DSACK nor a plain duplicate ACK
// (RFC 8985 7.4): the window then shrinks as for any other loss. Either answer means that both
// copies arrived and only an ACK was missing. The answer may follow the ACK that the probe went
// out for, so a loss is taken only once data beyond the probe is acknowledged with neither between.
void Tcb::CheckProbeAnswer(const TCPSegment& segment, std::uint64_t ack, bool pure_duplicate) {
  if (pure_duplicate || DuplicateReported(segment, ack, *probe_)) {
    probe_.reset();
    return;
  }
  if (ack <= probe_->end) return;
  probe_.reset();
  ssthresh_ = std::max<std::uint64_t>(cwnd_ / 2, 2 * mss_);
  cwnd_ = ssthresh_;
  ca_acked_ = 0;
}

// Whether the segment's first SACK block is a DSACK (RFC 2883) that covers part of `range`.
bool Tcb::DuplicateReported(const TCPSegment& segment, std::uint64_t ack, Range range) const {
  if (segment.sack_count == 0) return false;
  std::uint64_t left = UnwrapAck(segment.sacks[0].left);
  std::uint64_t right = UnwrapAck(segment.sacks[0].right);
  bool duplicate =
      right <= ack || (segment.sack_count > 1 && left >= UnwrapAck(segment.sacks[1].left) &&
                       right <= UnwrapAck(segment.sacks[1].right));
  return duplicate && left < range.end && right > range.begin;
}

void Tcb::OnPersist(TimePoint now) {
  persist_at_.reset();
  if (snd_wnd_ > 0) {
    Output(now);
    return;
  }
  // One byte beyond the closed window (RFC 9293 3.8.6.1), or the FIN alone.
  snd_nxt_ = snd_una_;
  std::optional<std::size_t> sent = RetransmitAt(snd_una_, 1);
  if (sent && *sent > 0) {
    snd_nxt_ = snd_una_ + *sent;
    snd_max_ = std::max(snd_max_, snd_nxt_);
  }
  persist_shift_ = std::min(persist_shift_ + 1, 10);
  persist_at_ =
      now + std::clamp<Clock::duration>(rto_ * (1 << persist_shift_), kMinPersist, kMaxPersist);
}

void Tcb::OnTimer(TimePoint now) {
  std::shared_ptr<Tcb> self = shared_from_this();
  if (close_at_ && *close_at_ <= now) {
    close_at_.reset();
    Finish(std::nullopt);
    return;
  }
  if (state_ == TcpState::kClosed) return;
  if (delack_at_ && *delack_at_ <= now) {
    delack_at_.reset();
    SendAck();
  }
  if (rto_at_ && *rto_at_ <= now) OnRto(now);
  if (state_ == TcpState::kClosed) return;
  if (probe_at_ && *probe_at_ <= now) OnProbe(now);
  if (persist_at_ && *persist_at_ <= now) OnPersist(now);
  Rearm();
}

std::optional<TimePoint> Tcb::NextDeadline() const {
  std::optional<TimePoint> earliest;
  for (const auto& t : {rto_at_, delack_at_, persist_at_, close_at_, probe_at_}) {
    if (t && (!earliest || *t < *earliest)) earliest = t;
  }
  return earliest;
}

void Tcb::Rearm() {
  if (state_ == TcpState::kClosed) return;
  if (std::optional<TimePoint> when = NextDeadline()) stack_.Schedule(shared_from_this(), *when);
}

void Tcb::Notify() {
  if (observer_) observer_->TcbChanged();
}

// ---- sending ----

std::size_t Tcb::ReceiveLimit() const {
  return std::clamp(receive_buffer_.size() + promised_ + stack_.ReceiveRoom(),
                    kConnectionBufferFloor, kReceiveBuffer);
}

std::size_t Tcb::SendLimit() const {
  return std::clamp(send_buffer_.size() + stack_.SendRoom(), kConnectionBufferFloor, kSendBuffer);
}

std::uint32_t Tcb::ReceiveWindow() const {
  std::uint64_t free = ReceiveLimit() - std::min(receive_buffer_.size(), ReceiveLimit());
  std::uint64_t promised = rcv_adv_ > rcv_nxt_ ? rcv_adv_ - rcv_nxt_ : 0;
  std::uint64_t window = std::max(free, promised);
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(window, std::uint64_t{65535} << rcv_shift_));
}

std::size_t Tcb::WriteSackOption(std::uint8_t* out) const {
  // Merge held pieces into ranges; the one holding the latest segment goes first (RFC 2018).
  Range ranges[kMaxOutOfOrderRanges];
  std::size_t count = 0;
  for (const auto& [begin, bytes] : out_of_order_) {
    std::uint64_t end = begin + bytes.size();
    if (count > 0 && ranges[count - 1].end == begin) {
      ranges[count - 1].end = end;
    } else {
      ranges[count++] = {begin, end};
    }
  }
  if (count == 0) return 0;
  Range chosen[kMaxSackBlocks];
  std::size_t blocks = 0;
  std::size_t latest = count;
  for (std::size_t i = 0; i < count; ++i) {
    if (ranges[i].begin <= last_out_of_order_ && last_out_of_order_ < ranges[i].end) latest = i;
  }
  if (latest < count) chosen[blocks++] = ranges[latest];
  for (std::size_t i = count; i-- > 0 && blocks < kMaxSackBlocks;) {
    if (i != latest) chosen[blocks++] = ranges[i];
  }
  out[0] = 1;
  out[1] = 1;
  out[2] = 5;
  out[3] = static_cast<std::uint8_t>(2 + 8 * blocks);
  for (std::size_t i = 0; i < blocks; ++i) {
    Store32(out + 4 + 8 * i, irs_ + static_cast<std::uint32_t>(chosen[i].begin));
    Store32(out + 8 + 8 * i, irs_ + static_cast<std::uint32_t>(chosen[i].end));
  }
  return 4 + 8 * blocks;
}

std::optional<std::size_t> Tcb::SendSegment(std::uint8_t flags, std::uint64_t seq,
                                            std::size_t length, bool super) {
  std::uint8_t options[40];
  std::size_t options_size = sack_ ? WriteSackOption(options) : 0;
  // Every segment cut from a super-segment carries the same options.
  const std::size_t per_segment = mss_ > options_size ? mss_ - options_size : 0;
  if (!super || length <= per_segment || per_segment == 0) {
    length = std::min(length, per_segment);
  } else {
    length = std::min(length, kMaxSuperSegment - kIPv4HeaderSize - kTCPHeaderSize - options_size);
    // Whole segments only, but for the end of the data.
    if (seq + length < DataEnd()) length -= length % per_segment;
  }
  const std::uint16_t segment_size =
      length > per_segment ? static_cast<std::uint16_t>(per_segment) : 0;
  if ((flags & kFIN) && seq + length != DataEnd()) flags &= static_cast<std::uint8_t>(~kFIN);
  std::size_t tcp_size = kTCPHeaderSize + options_size + length;
  Packet packet = stack_.MakePacket(tcp_size);
  std::uint8_t* tcp = packet.data() + kIPv4HeaderSize;
  std::uint32_t window = ReceiveWindow();
  std::uint16_t window_field = static_cast<std::uint16_t>(window >> rcv_shift_);
  Store16(tcp, local_.port);
  Store16(tcp + 2, remote_.port);
  Store32(tcp + 4, WireSeq(seq));
  Store32(tcp + 8, irs_ + static_cast<std::uint32_t>(rcv_nxt_));
  tcp[12] = static_cast<std::uint8_t>(((kTCPHeaderSize + options_size) / 4) << 4);
  tcp[13] = flags;
  Store16(tcp + 14, window_field);
  Store16(tcp + 16, 0);
  Store16(tcp + 18, 0);
  std::memcpy(tcp + kTCPHeaderSize, options, options_size);
  if (length > 0) {
    send_buffer_.CopyOut(seq - send_buffer_seq_, {tcp + kTCPHeaderSize + options_size, length});
  }
  std::uint64_t sum = base::PseudoHeaderSum(local_.addr, remote_.addr, kProtoTCP, tcp_size);
  if (segment_size == 0) {
    Store16(tcp + 16, base::ChecksumFinish(base::ChecksumAdd(sum, {tcp, tcp_size})));
  } else {
    Store16(tcp + 16, static_cast<std::uint16_t>(~base::ChecksumFinish(sum)));
  }
  if (!stack_.SendIp(std::move(packet), kProtoTCP, local_.addr, remote_.addr, segment_size)) {
    return std::nullopt;
  }
  stack_.Counters().segments_sent += segment_size ? (length + segment_size - 1) / segment_size : 1;
  rcv_adv_ = std::max(rcv_adv_, rcv_nxt_ + (std::uint64_t{window_field} << rcv_shift_));
  CountPromise();
  unacked_segments_ = 0;
  delack_at_.reset();
  return length + ((flags & kFIN) ? 1 : 0);
}

void Tcb::SendReset() {
  SendBare(kRST | kACK, WireSeq(snd_nxt_), irs_ + static_cast<std::uint32_t>(rcv_nxt_));
}

void Tcb::SendBare(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack) {
  Packet packet = stack_.MakePacket(kTCPHeaderSize);
  std::uint8_t* tcp = packet.data() + kIPv4HeaderSize;
  Store16(tcp, local_.port);
  Store16(tcp + 2, remote_.port);
  Store32(tcp + 4, seq);
  Store32(tcp + 8, ack);
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  Store16(tcp + 14, 0);
  Store16(tcp + 16, 0);
  Store16(tcp + 18, 0);
  std::uint64_t sum = base::PseudoHeaderSum(local_.addr, remote_.addr, kProtoTCP, kTCPHeaderSize);
  Store16(tcp + 16, base::ChecksumFinish(base::ChecksumAdd(sum, {tcp, kTCPHeaderSize})));
  stack_.SendIp(std::move(packet), kProtoTCP, local_.addr, remote_.addr);
}

}  // namespace tovik::clientstack
