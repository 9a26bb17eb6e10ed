// One TCP connection: passive open, the close state machine, retransmission (RFC 6298), NewReno
// congestion control (RFC 5681, 6582) with limited transmit (RFC 3042), SACK-based loss recovery
// (RFC 2018, 6675) and tail loss probes (RFC 8985).
#include <algorithm>
#include <cstring>

#include "internal/clientstack/checksum.h"
#include "internal/clientstack/stack.h"

namespace tovik::clientstack {
namespace {

constexpr std::size_t kTCPHeaderSize = 20;
constexpr std::uint32_t kOurMSS = kMTU - kIPv4HeaderSize - kTCPHeaderSize;
constexpr std::uint64_t kMaxCongestionWindow = std::uint64_t{1} << 30;

}  // namespace

Tcb::Tcb(Stack& stack, Endpoint local, Endpoint remote)
    : stack_(stack), local_(local), remote_(remote) {}

// ---- sequence numbers ----

std::uint64_t Tcb::unwrap_ack(std::uint32_t ack) const {
  std::int32_t delta = static_cast<std::int32_t>(ack - wire_seq(snd_una_));
  std::int64_t value = static_cast<std::int64_t>(snd_una_) + delta;
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::uint64_t Tcb::unwrap_seq(std::uint32_t seq) const {
  std::int32_t delta =
      static_cast<std::int32_t>(seq - (irs_ + static_cast<std::uint32_t>(rcv_nxt_)));
  std::int64_t value = static_cast<std::int64_t>(rcv_nxt_) + delta;
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// ---- application side ----

std::size_t Tcb::read(std::span<std::uint8_t> out, TimePoint now) {
  std::size_t n = receive_buffer_.copy_out(0, out);
  receive_buffer_.consume(n);
  if (n == 0 || state_ == TcpState::kClosed) return n;
  // Tell the peer about the opened window once it has grown by a useful amount.
  std::uint64_t free = kReceiveBuffer - receive_buffer_.size();
  std::uint64_t edge = rcv_nxt_ + std::min(free, std::uint64_t{65535} << rcv_shift_);
  std::uint64_t threshold = std::min<std::uint64_t>(kReceiveBuffer / 2, 2 * kOurMSS);
  if (!peer_finished_ && edge >= rcv_adv_ + threshold) {
    send_ack();
    delack_at_.reset();
    unacked_segments_ = 0;
    rearm();
  }
  (void)now;
  return n;
}

std::size_t Tcb::write_space() const {
  if (fin_queued_ || state_ == TcpState::kClosed) return 0;
  return kSendBuffer - send_buffer_.size();
}

std::size_t Tcb::write(std::span<const std::uint8_t> bytes, TimePoint now) {
  std::size_t n = std::min(bytes.size(), write_space());
  if (n == 0) return 0;
  send_buffer_.append(bytes.first(n));
  output(now);
  return n;
}

void Tcb::shutdown_write(TimePoint now) {
  if (fin_queued_ || state_ == TcpState::kClosed) return;
  fin_queued_ = true;
  if (state_ == TcpState::kEstablished) state_ = TcpState::kFinWait1;
  if (state_ == TcpState::kCloseWait) state_ = TcpState::kLastAck;
  output(now);
  notify();
}

void Tcb::close(TimePoint now) {
  if (app_closed_) return;
  app_closed_ = true;
  observer_ = nullptr;
  if (state_ == TcpState::kClosed) return;
  if (!receive_buffer_.empty()) {
    abort(now);
    return;
  }
  shutdown_write(now);
  if (state_ == TcpState::kFinWait2) {
    close_at_ = now + kFinWait2Timeout;
    rearm();
  }
}

void Tcb::abort(TimePoint) {
  if (state_ == TcpState::kClosed) return;
  if (state_ != TcpState::kTimeWait) send_reset();
  finish(ErrConnectionAborted);
}

// ---- engine side: opening ----

void Tcb::handle_syn(const TCPSegment& syn, TimePoint now) {
  irs_ = syn.seq;
  rcv_nxt_ = 1;
  iss_ = stack_.random32();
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
  rcv_adv_ = rcv_nxt_ + receive_window();
  send_syn_ack();
  snd_nxt_ = snd_max_ = 1;
  start_rto(now);
  rearm();
}

void Tcb::send_syn_ack() {
  std::uint8_t options[12];
  std::size_t n = 0;
  options[n++] = 2;
  options[n++] = 4;
  store16(options + n, static_cast<std::uint16_t>(kOurMSS));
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
  Packet packet = stack_.make_packet(kTCPHeaderSize + n);
  std::uint8_t* tcp = packet.data() + kIPv4HeaderSize;
  store16(tcp, local_.port);
  store16(tcp + 2, remote_.port);
  store32(tcp + 4, iss_);
  store32(tcp + 8, irs_ + 1);
  tcp[12] = static_cast<std::uint8_t>(((kTCPHeaderSize + n) / 4) << 4);
  tcp[13] = kSYN | kACK;
  // The window of a SYN is never scaled.
  store16(tcp + 14, static_cast<std::uint16_t>(std::min<std::size_t>(kReceiveBuffer, 65535)));
  store16(tcp + 16, 0);
  store16(tcp + 18, 0);
  std::memcpy(tcp + kTCPHeaderSize, options, n);
  std::uint64_t sum = pseudo_header_sum(local_.addr, remote_.addr, kProtoTCP, kTCPHeaderSize + n);
  store16(tcp + 16, checksum_finish(checksum_add(sum, {tcp, kTCPHeaderSize + n})));
  stack_.send_ip(std::move(packet), kProtoTCP, local_.addr, remote_.addr);
}

// ---- engine side: segment arrival (RFC 9293 3.10.7.4) ----

bool Tcb::segment_acceptable(std::uint64_t seq, std::size_t length) const {
  std::uint64_t window = rcv_adv_ > rcv_nxt_ ? rcv_adv_ - rcv_nxt_ : 0;
  if (length == 0) {
    return window == 0 ? seq == rcv_nxt_ : seq >= rcv_nxt_ && seq < rcv_nxt_ + window;
  }
  if (window == 0) return false;
  return (seq >= rcv_nxt_ && seq < rcv_nxt_ + window) ||
         (seq + length > rcv_nxt_ && seq + length <= rcv_nxt_ + window) ||
         (seq < rcv_nxt_ && seq + length > rcv_nxt_ + window);
}

void Tcb::handle_segment(const TCPSegment& segment, TimePoint now) {
  if (state_ == TcpState::kClosed) return;
  std::uint64_t seq = unwrap_seq(segment.seq);

  if (state_ == TcpState::kTimeWait && (segment.flags & kFIN) && !(segment.flags & kRST)) {
    // The peer did not hear our ACK of its FIN.
    send_ack();
    enter_time_wait(now);
    return;
  }
  if (state_ == TcpState::kSynReceived && (segment.flags & kSYN) && !(segment.flags & kACK) &&
      segment.seq == irs_) {
    send_syn_ack();
    return;
  }

  std::size_t length = segment.payload.size() + ((segment.flags & kFIN) ? 1 : 0);
  if (!segment_acceptable(seq, length)) {
    if (!(segment.flags & kRST)) send_ack();
    return;
  }
  if (segment.flags & kRST) {
    // Only an exact match resets; any other in-window RST gets a challenge ACK (RFC 5961).
    if (seq != rcv_nxt_) {
      send_ack();
      return;
    }
    finish(state_ == TcpState::kSynReceived ? std::nullopt
                                            : std::optional<base::Error>(ErrConnectionReset));
    return;
  }
  if (segment.flags & kSYN) {
    send_ack();  // challenge ACK (RFC 5961)
    return;
  }
  if (!(segment.flags & kACK)) return;

  if (state_ == TcpState::kSynReceived) {
    std::uint64_t ack = unwrap_ack(segment.ack);
    if (ack != 1) {
      send_bare(kRST, segment.ack, 0);
      return;
    }
    if (retries_ == 0) {
      sample_rtt(now - (rto_at_.value_or(now) - rto_));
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
    stack_.connection_established(*this);
    if (state_ == TcpState::kClosed) return;
  }

  if (!process_ack(segment, now) || state_ == TcpState::kClosed) return;
  process_data(segment, seq, now);
  if (state_ != TcpState::kClosed) {
    output(now);
    rearm();
  }
}

// ---- acknowledgements ----

bool Tcb::process_ack(const TCPSegment& segment, TimePoint now) {
  std::uint64_t ack = unwrap_ack(segment.ack);
  if (ack > snd_max_) {
    send_ack();
    return false;
  }
  std::uint64_t seq = unwrap_seq(segment.seq);
  bool window_changed = false;
  if (ack >= snd_una_ && (snd_wl1_ < seq || (snd_wl1_ == seq && snd_wl2_ <= ack))) {
    std::uint64_t window = std::uint64_t{segment.window} << snd_shift_;
    window_changed = window != snd_wnd_;
    snd_wnd_ = window;
    snd_wl1_ = seq;
    snd_wl2_ = ack;
  }
  std::uint64_t sacked_before = sacked_between(snd_una_, snd_max_);
  if (sack_) process_sacks(segment);
  bool sack_grew = sacked_between(snd_una_, snd_max_) > sacked_before;

  // Answers to the probes of a closed window are no sign of loss.
  bool duplicate = ack == snd_una_ && snd_max_ > snd_una_ && segment.length() == 0 &&
                   snd_wnd_ > 0 && (sack_ ? sack_grew : !window_changed);
  bool advanced = ack > snd_una_;
  if (advanced) {
    on_new_ack(ack, now);
  } else if (duplicate) {
    on_duplicate_ack(now);
  }
  if (in_recovery_ && sack_ && sack_grew) resend_lost_retransmissions();
  if (advanced || sack_grew) {
    probe_unanswered_ = false;
    arm_probe(now);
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

void Tcb::process_sacks(const TCPSegment& segment) {
  for (std::size_t i = 0; i < segment.sack_count; ++i) {
    std::uint64_t left = unwrap_ack(segment.sacks[i].left);
    std::uint64_t right = unwrap_ack(segment.sacks[i].right);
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

std::uint64_t Tcb::sacked_between(std::uint64_t begin, std::uint64_t end) const {
  std::uint64_t total = 0;
  for (const Range& r : scoreboard_) {
    std::uint64_t b = std::max(begin, r.begin), e = std::min(end, r.end);
    if (b < e) total += e - b;
  }
  return total;
}

void Tcb::on_new_ack(std::uint64_t ack, TimePoint now) {
  std::uint64_t acked = ack - snd_una_;
  std::uint64_t data_acked = std::min(ack, data_end());
  if (data_acked > send_buffer_seq_) {
    send_buffer_.consume(data_acked - send_buffer_seq_);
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
    sample_rtt(now - rtt_start_);
    rtt_timing_ = false;
  }
  retries_ = 0;

  if (in_recovery_) {
    if (ack >= recover_) {
      in_recovery_ = false;
      dupacks_ = 0;
      retransmissions_.clear();
      cwnd_ = sack_ ? ssthresh_ : std::min(ssthresh_, flight() + mss_);
      cwnd_ = std::max<std::uint64_t>(cwnd_, mss_);
    } else if (!sack_) {
      // NewReno partial acknowledgement: the next hole is lost too.
      retransmit_at(snd_una_);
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
    start_rto(now);
  }
  if (fin_acked()) our_fin_acked(now);
  notify();
}

void Tcb::on_duplicate_ack(TimePoint now) {
  ++dupacks_;
  if (in_recovery_) {
    if (!sack_) cwnd_ += mss_;
    return;
  }
  bool lost = dupacks_ >= kDupAckThreshold ||
              (sack_ && sacked_between(snd_una_, snd_max_) > (kDupAckThreshold - 1) * mss_);
  if (lost && snd_una_ >= recover_) enter_recovery(now);
}

void Tcb::enter_recovery(TimePoint now) {
  in_recovery_ = true;
  ++stack_.counters().recoveries;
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
    send_lost_segment(now);
  } else {
    retransmit_at(snd_una_);
  }
}

// ---- loss recovery (RFC 6675) ----

std::uint64_t Tcb::lost_edge() const {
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

std::uint64_t Tcb::pipe() const {
  std::uint64_t edge = std::min(lost_edge(), snd_max_);
  std::uint64_t in_flight = (snd_max_ - edge) - sacked_between(edge, snd_max_);
  std::uint64_t resent_end = std::min(high_rxt_, edge);
  if (resent_end > snd_una_) {
    in_flight += (resent_end - snd_una_) - sacked_between(snd_una_, resent_end);
  }
  return in_flight;
}

bool Tcb::send_lost_segment(TimePoint) {
  std::uint64_t edge = lost_edge();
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
  std::optional<std::size_t> sent = retransmit_at(seq, hole_end - seq);
  if (!sent || *sent == 0) return false;
  high_rxt_ = seq + *sent;
  retransmissions_.push_back({seq, seq + *sent, snd_max_});
  if (rtt_timing_ && rtt_seq_ > seq) rtt_timing_ = false;
  return true;
}

// A retransmission is lost in its turn once more than (DupThresh - 1) * MSS bytes sent after it
// have been SACKed while it has not (the reasoning of RACK, RFC 8985); it goes out again at once
// instead of waiting for the retransmission timer.
void Tcb::resend_lost_retransmissions() {
  while (!retransmissions_.empty() && retransmissions_.front().end <= snd_una_) {
    retransmissions_.pop_front();
  }
  for (Retransmission& r : retransmissions_) {
    if (sacked_between(r.sent_below, snd_max_) <= (kDupAckThreshold - 1) * mss_) break;
    std::uint64_t begin = std::max(r.begin, snd_una_);
    if (sacked_between(begin, r.end) == r.end - begin) continue;
    if (!retransmit_at(begin, r.end - begin)) break;
    r.sent_below = snd_max_;
  }
}

std::optional<std::size_t> Tcb::retransmit_at(std::uint64_t seq, std::uint64_t limit) {
  std::uint64_t end = data_end();
  ++stack_.counters().segments_retransmitted;
  if (seq < end) {
    std::uint64_t length = std::min<std::uint64_t>({mss_, end - seq, limit});
    bool with_fin = fin_queued_ && seq + length == end && snd_max_ > end;
    return send_segment(static_cast<std::uint8_t>(kACK | (with_fin ? kFIN : 0)), seq, length);
  }
  if (fin_queued_ && seq == end && snd_max_ > end) return send_segment(kACK | kFIN, seq, 0);
  return std::size_t{0};
}

bool Tcb::send_new_data(TimePoint now) {
  std::uint64_t end = data_end();
  bool fin_unsent = fin_queued_ && snd_nxt_ <= end;
  if (snd_nxt_ >= end && !fin_unsent) return false;
  std::uint64_t in_flight = (in_recovery_ && sack_) ? pipe() : flight();
  // Limited transmit: each of the first two duplicate ACKs lets one more segment out, so that a
  // small window still gathers enough of them for fast retransmit.
  std::uint64_t allowed = cwnd_ + (in_recovery_ ? 0 : std::min<std::uint32_t>(dupacks_, 2) * mss_);
  if (in_flight >= allowed) return false;
  std::uint64_t available = end > snd_nxt_ ? end - snd_nxt_ : 0;
  std::uint64_t window_edge = snd_una_ + snd_wnd_;
  std::uint64_t window_room = window_edge > snd_nxt_ ? window_edge - snd_nxt_ : 0;
  std::uint64_t length =
      std::min<std::uint64_t>({mss_, available, allowed - in_flight, window_room});
  if (available > 0 && length == 0) return false;
  // Sender-side silly window avoidance: no small segment while a full one may follow soon.
  if (length < available && length < mss_ && flight() > 0) return false;
  std::uint8_t flags = kACK;
  if (length == available) flags |= kPSH | (fin_queued_ ? kFIN : 0);
  std::optional<std::size_t> sent = send_segment(flags, snd_nxt_, length);
  if (!sent || *sent == 0) return false;
  if (!rtt_timing_ && snd_nxt_ == snd_max_) {
    rtt_timing_ = true;
    rtt_seq_ = snd_nxt_ + *sent;
    rtt_start_ = now;
  }
  snd_nxt_ += *sent;
  snd_max_ = std::max(snd_max_, snd_nxt_);
  if (!rto_at_) start_rto(now);
  if (!probe_at_) arm_probe(now);
  return true;
}

void Tcb::output(TimePoint now) {
  if (state_ == TcpState::kSynReceived || state_ == TcpState::kClosed ||
      state_ == TcpState::kTimeWait) {
    return;
  }
  while (true) {
    if (stack_.outbound_room() == 0) {
      stack_.wait_for_room(shared_from_this());
      break;
    }
    if (in_recovery_ && sack_ && pipe() < cwnd_ && send_lost_segment(now)) continue;
    if (!send_new_data(now)) break;
  }
  bool unsent = snd_una_ < data_end() || (fin_queued_ && snd_max_ <= data_end());
  if (snd_wnd_ == 0 && unsent && !rto_at_ && !persist_at_) {
    persist_at_ = now + std::clamp<Clock::duration>(rto_, kMinPersist, kMaxPersist);
  }
  rearm();
}

// ---- arriving data ----

void Tcb::process_data(const TCPSegment& segment, std::uint64_t seq, TimePoint now) {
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
    if (segment.length() > 0) send_ack();
    return;
  }
  if (app_closed_ && !payload.empty()) {
    // Nobody will read this: tell the peer at once.
    send_reset();
    finish(std::nullopt);
    return;
  }
  if (seq != rcv_nxt_) {
    store_out_of_order(seq, payload);
    if (fin) out_of_order_fin_ = seq + payload.size();
    send_ack();
    return;
  }
  receive_buffer_.append(payload);
  rcv_nxt_ += payload.size();
  bool filled_hole = !out_of_order_.empty();
  if (filled_hole) pull_out_of_order();
  if (fin || (out_of_order_fin_ && *out_of_order_fin_ == rcv_nxt_)) {
    peer_fin(now);
    filled_hole = true;
  }
  ack_received_data(filled_hole || !out_of_order_.empty(), now);
  notify();
}

void Tcb::store_out_of_order(std::uint64_t seq, std::span<const std::uint8_t> bytes) {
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

void Tcb::pull_out_of_order() {
  while (!out_of_order_.empty()) {
    auto it = out_of_order_.begin();
    if (it->first > rcv_nxt_) break;
    std::uint64_t end = it->first + it->second.size();
    if (end > rcv_nxt_) {
      receive_buffer_.append(std::span(it->second).subspan(rcv_nxt_ - it->first));
      rcv_nxt_ = end;
    }
    out_of_order_.erase(it);
  }
}

void Tcb::ack_received_data(bool immediately, TimePoint now) {
  if (immediately) {
    send_ack();
  } else if (++unacked_segments_ >= 2) {
    stack_.owe_ack(shared_from_this());
  } else if (!delack_at_) {
    delack_at_ = now + kDelayedAck;
  }
}

void Tcb::send_owed_ack() {
  if (unacked_segments_ > 0 && state_ != TcpState::kClosed && state_ != TcpState::kSynReceived) {
    send_ack();
  }
}

// ---- closing ----

void Tcb::peer_fin(TimePoint now) {
  rcv_nxt_ += 1;
  peer_finished_ = true;
  out_of_order_fin_.reset();
  out_of_order_.clear();
  switch (state_) {
    case TcpState::kEstablished:
      state_ = TcpState::kCloseWait;
      break;
    case TcpState::kFinWait1:
      state_ = fin_acked() ? TcpState::kTimeWait : TcpState::kClosing;
      if (state_ == TcpState::kTimeWait) enter_time_wait(now);
      break;
    case TcpState::kFinWait2:
      enter_time_wait(now);
      break;
    default:
      break;
  }
}

void Tcb::our_fin_acked(TimePoint now) {
  switch (state_) {
    case TcpState::kFinWait1:
      state_ = TcpState::kFinWait2;
      if (app_closed_) close_at_ = now + kFinWait2Timeout;
      break;
    case TcpState::kClosing:
      enter_time_wait(now);
      break;
    case TcpState::kLastAck:
      finish(std::nullopt);
      break;
    default:
      break;
  }
}

void Tcb::enter_time_wait(TimePoint now) {
  state_ = TcpState::kTimeWait;
  rto_at_.reset();
  persist_at_.reset();
  probe_at_.reset();
  delack_at_.reset();
  send_buffer_.clear();
  close_at_ = now + kTimeWait;
  notify();
}

void Tcb::finish(std::optional<base::Error> error) {
  if (state_ == TcpState::kClosed) return;
  state_ = TcpState::kClosed;
  if (error) {
    error_ = std::move(error);
    receive_buffer_.clear();
  }
  rto_at_.reset();
  persist_at_.reset();
  probe_at_.reset();
  delack_at_.reset();
  close_at_.reset();
  send_buffer_.clear();
  out_of_order_.clear();
  scoreboard_.clear();
  stack_.forget(*this);
  notify();
}

void Tcb::shutdown_by_stack() {
  if (state_ != TcpState::kClosed) {
    state_ = TcpState::kClosed;
    error_ = ErrClosed;
  }
  send_buffer_.clear();
  receive_buffer_.clear();
  out_of_order_.clear();
  rto_at_.reset();
  persist_at_.reset();
  probe_at_.reset();
  delack_at_.reset();
  close_at_.reset();
  notify();
}

// ---- timers ----

void Tcb::sample_rtt(Clock::duration rtt) {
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

void Tcb::on_rto(TimePoint now) {
  rto_at_.reset();
  if (snd_una_ == snd_max_) return;
  if (state_ == TcpState::kSynReceived) {
    if (++retries_ > kMaxSynAckRetries) {
      finish(std::nullopt);
      return;
    }
    send_syn_ack();
    rto_ = std::min<Clock::duration>(rto_ * 2, kMaxRTO);
    start_rto(now);
    return;
  }
  if (snd_wnd_ == 0) {
    // Nothing may be sent into a closed window; probe it instead of counting failures.
    snd_nxt_ = snd_una_;
    persist_at_ = now + std::clamp<Clock::duration>(rto_, kMinPersist, kMaxPersist);
    return;
  }
  if (++retries_ > kMaxRetries) {
    send_reset();
    finish(ErrConnectionTimedOut);
    return;
  }
  ++stack_.counters().retransmission_timeouts;
  if (retries_ == 1) ssthresh_ = std::max<std::uint64_t>((snd_max_ - snd_una_) / 2, 2 * mss_);
  cwnd_ = mss_;
  ca_acked_ = 0;
  in_recovery_ = false;
  recover_ = snd_max_;
  dupacks_ = 0;
  scoreboard_.clear();
  retransmissions_.clear();
  probe_at_.reset();
  high_rxt_ = snd_una_;
  snd_nxt_ = snd_una_;
  rtt_timing_ = false;
  rto_ = std::min<Clock::duration>(rto_ * 2, kMaxRTO);
  start_rto(now);
  output(now);
}

// A tail loss probe: when the last segments or their ACKs are lost, nothing comes back to start
// fast recovery, and the retransmission timer (200 ms at the least) would be the only way out.
// After two round trips of silence one segment goes out, and the ACK it draws tells, through
// SACK, what is missing. One probe waits for an answer before the next.
void Tcb::arm_probe(TimePoint now) {
  probe_at_.reset();
  if (!sack_ || !have_rtt_ || probe_unanswered_ || snd_una_ == snd_max_ || snd_wnd_ == 0) return;
  Clock::duration timeout = std::max<Clock::duration>(2 * srtt_, kMinProbeTimeout);
  if (flight() <= mss_) timeout += kWorstCaseDelayedAck;
  TimePoint when = now + timeout;
  if (rto_at_ && when >= *rto_at_) return;
  probe_at_ = when;
}

void Tcb::on_probe(TimePoint now) {
  probe_at_.reset();
  if (snd_una_ == snd_max_ || snd_wnd_ == 0) return;
  probe_unanswered_ = true;
  // New data when the window has room for it, otherwise the last segment once more.
  std::uint64_t window_edge = snd_una_ + snd_wnd_;
  std::uint64_t end = data_end();
  if (snd_nxt_ == snd_max_ && snd_nxt_ < end && snd_nxt_ < window_edge) {
    std::size_t length = static_cast<std::size_t>(
        std::min<std::uint64_t>({mss_, end - snd_nxt_, window_edge - snd_nxt_}));
    std::uint8_t flags = kACK | (snd_nxt_ + length == end ? kPSH : 0);
    if (std::optional<std::size_t> sent = send_segment(flags, snd_nxt_, length)) {
      snd_nxt_ += *sent;
      snd_max_ = snd_nxt_;
    }
  } else {
    std::uint64_t last = snd_max_ > mss_ + snd_una_ ? snd_max_ - mss_ : snd_una_;
    if (fin_queued_ && snd_max_ > end) last = std::min(last, end);
    retransmit_at(last);
  }
  start_rto(now);
}

void Tcb::on_persist(TimePoint now) {
  persist_at_.reset();
  if (snd_wnd_ > 0) {
    output(now);
    return;
  }
  // One byte beyond the closed window (RFC 9293 3.8.6.1), or the FIN alone.
  snd_nxt_ = snd_una_;
  std::optional<std::size_t> sent = retransmit_at(snd_una_, 1);
  if (sent && *sent > 0) {
    snd_nxt_ = snd_una_ + *sent;
    snd_max_ = std::max(snd_max_, snd_nxt_);
  }
  persist_shift_ = std::min(persist_shift_ + 1, 10);
  persist_at_ =
      now + std::clamp<Clock::duration>(rto_ * (1 << persist_shift_), kMinPersist, kMaxPersist);
}

void Tcb::on_timer(TimePoint now) {
  std::shared_ptr<Tcb> self = shared_from_this();
  if (close_at_ && *close_at_ <= now) {
    close_at_.reset();
    finish(std::nullopt);
    return;
  }
  if (state_ == TcpState::kClosed) return;
  if (delack_at_ && *delack_at_ <= now) {
    delack_at_.reset();
    send_ack();
  }
  if (rto_at_ && *rto_at_ <= now) on_rto(now);
  if (state_ == TcpState::kClosed) return;
  if (probe_at_ && *probe_at_ <= now) on_probe(now);
  if (persist_at_ && *persist_at_ <= now) on_persist(now);
  rearm();
}

std::optional<TimePoint> Tcb::next_deadline() const {
  std::optional<TimePoint> earliest;
  for (const auto& t : {rto_at_, delack_at_, persist_at_, close_at_, probe_at_}) {
    if (t && (!earliest || *t < *earliest)) earliest = t;
  }
  return earliest;
}

void Tcb::rearm() {
  if (state_ == TcpState::kClosed) return;
  if (std::optional<TimePoint> when = next_deadline()) stack_.schedule(shared_from_this(), *when);
}

void Tcb::notify() {
  if (observer_) observer_->tcb_changed();
}

// ---- sending ----

std::uint32_t Tcb::receive_window() const {
  std::uint64_t free = kReceiveBuffer - std::min(receive_buffer_.size(), kReceiveBuffer);
  std::uint64_t promised = rcv_adv_ > rcv_nxt_ ? rcv_adv_ - rcv_nxt_ : 0;
  std::uint64_t window = std::max(free, promised);
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(window, std::uint64_t{65535} << rcv_shift_));
}

std::size_t Tcb::write_sack_option(std::uint8_t* out) const {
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
    store32(out + 4 + 8 * i, irs_ + static_cast<std::uint32_t>(chosen[i].begin));
    store32(out + 8 + 8 * i, irs_ + static_cast<std::uint32_t>(chosen[i].end));
  }
  return 4 + 8 * blocks;
}

std::optional<std::size_t> Tcb::send_segment(std::uint8_t flags, std::uint64_t seq,
                                             std::size_t length) {
  std::uint8_t options[40];
  std::size_t options_size = sack_ ? write_sack_option(options) : 0;
  if (length + options_size > mss_) length = mss_ > options_size ? mss_ - options_size : 0;
  if ((flags & kFIN) && seq + length != data_end()) flags &= static_cast<std::uint8_t>(~kFIN);
  std::size_t tcp_size = kTCPHeaderSize + options_size + length;
  Packet packet = stack_.make_packet(tcp_size);
  std::uint8_t* tcp = packet.data() + kIPv4HeaderSize;
  std::uint32_t window = receive_window();
  std::uint16_t window_field = static_cast<std::uint16_t>(window >> rcv_shift_);
  store16(tcp, local_.port);
  store16(tcp + 2, remote_.port);
  store32(tcp + 4, wire_seq(seq));
  store32(tcp + 8, irs_ + static_cast<std::uint32_t>(rcv_nxt_));
  tcp[12] = static_cast<std::uint8_t>(((kTCPHeaderSize + options_size) / 4) << 4);
  tcp[13] = flags;
  store16(tcp + 14, window_field);
  store16(tcp + 16, 0);
  store16(tcp + 18, 0);
  std::memcpy(tcp + kTCPHeaderSize, options, options_size);
  if (length > 0) {
    send_buffer_.copy_out(seq - send_buffer_seq_, {tcp + kTCPHeaderSize + options_size, length});
  }
  std::uint64_t sum = pseudo_header_sum(local_.addr, remote_.addr, kProtoTCP, tcp_size);
  store16(tcp + 16, checksum_finish(checksum_add(sum, {tcp, tcp_size})));
  if (!stack_.send_ip(std::move(packet), kProtoTCP, local_.addr, remote_.addr)) return std::nullopt;
  ++stack_.counters().segments_sent;
  rcv_adv_ = std::max(rcv_adv_, rcv_nxt_ + (std::uint64_t{window_field} << rcv_shift_));
  unacked_segments_ = 0;
  delack_at_.reset();
  return length + ((flags & kFIN) ? 1 : 0);
}

void Tcb::send_reset() {
  send_bare(kRST | kACK, wire_seq(snd_nxt_), irs_ + static_cast<std::uint32_t>(rcv_nxt_));
}

void Tcb::send_bare(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack) {
  Packet packet = stack_.make_packet(kTCPHeaderSize);
  std::uint8_t* tcp = packet.data() + kIPv4HeaderSize;
  store16(tcp, local_.port);
  store16(tcp + 2, remote_.port);
  store32(tcp + 4, seq);
  store32(tcp + 8, ack);
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  store16(tcp + 14, 0);
  store16(tcp + 16, 0);
  store16(tcp + 18, 0);
  std::uint64_t sum = pseudo_header_sum(local_.addr, remote_.addr, kProtoTCP, kTCPHeaderSize);
  store16(tcp + 16, checksum_finish(checksum_add(sum, {tcp, kTCPHeaderSize})));
  stack_.send_ip(std::move(packet), kProtoTCP, local_.addr, remote_.addr);
}

}  // namespace tovik::clientstack
