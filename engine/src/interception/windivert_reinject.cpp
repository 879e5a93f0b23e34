#include "interception/windivert_reinject.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>

#include "common/byte_order.h"
#include "common/log.h"
#include "core/flow_model.h"
#include "core/packet_key.h"
#include "interception/capture_state.h"

namespace quarnel::interception {

using core::Verdict;

// --- armed connections --------------------------------------------------------

std::size_t FlowPairKeyHash::operator()(const FlowPairKey& k) const noexcept {
  // family, address and port of both ends, as one byte string
  std::array<char, 2 * (1 + 16 + 2)> bytes{};
  std::size_t at = 0;
  for (const FlowEndpoint* e : {&k.first, &k.second}) {
    bytes[at++] = static_cast<char>(e->family);
    std::memcpy(&bytes[at], e->addr.data(), 16);
    at += 16;
    bytes[at++] = static_cast<char>(e->port >> 8);
    bytes[at++] = static_cast<char>(e->port & 0xff);
  }
  return std::hash<std::string_view>{}(std::string_view(bytes.data(), bytes.size()));
}

FlowPairKey make_flow_pair_key(const FlowEndpoint& a, const FlowEndpoint& b) noexcept {
  // Family, then address as a big-endian number (byte order compares the
  // same), then port; equal ends keep the smaller-or-equal port first.
  return (b < a) ? FlowPairKey{b, a} : FlowPairKey{a, b};
}

std::size_t RstArmedFlows::arm(std::span<const FlowPairKey> keys) {
  auto set = keys_.lock();
  std::size_t added = 0;
  for (const auto& k : keys) {
    if (set->size() >= kRstArmedFlowsLimit) break;
    if (set->insert(k).second) ++added;
  }
  non_empty_.store(!set->empty(), std::memory_order_release);
  return added;
}

bool RstArmedFlows::disarm(const FlowPairKey& key) {
  auto set = keys_.lock();
  const bool was_armed = set->erase(key) > 0;
  if (was_armed && set->empty()) non_empty_.store(false, std::memory_order_release);
  return was_armed;
}

void RstArmedFlows::clear() {
  auto set = keys_.lock();
  set->clear();
  non_empty_.store(false, std::memory_order_release);
}

namespace {

// Where the IP header of a packet ends and which protocol follows.
struct IpLayout {
  bool v4 = false;
  std::size_t header = 0;  // IP header length including IPv6 extension headers
  std::uint8_t proto = 0;
};

std::optional<IpLayout> ip_layout(std::span<const std::uint8_t> p) noexcept {
  if (p.empty()) return std::nullopt;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (p.size() < 20 || ihl < 20) return std::nullopt;
    return IpLayout{true, ihl, p[9]};
  }
  if (version == 6) {
    if (p.size() < 40) return std::nullopt;
    auto upper = core::walk_ipv6_extension_headers(p[6], p.subspan(40));
    if (!upper) return std::nullopt;
    return IpLayout{false, 40 + upper->offset, upper->protocol};
  }
  return std::nullopt;
}

}  // namespace

std::optional<FlowPairKey> tcp_flow_pair_key(std::span<const std::uint8_t> p) noexcept {
  auto ip = ip_layout(p);
  if (!ip || ip->proto != 6 || ip->header > p.size() || p.size() - ip->header < 4) return std::nullopt;
  FlowEndpoint src, dst;
  if (ip->v4) {
    src.family = dst.family = 4;
    std::memcpy(src.addr.data(), &p[12], 4);
    std::memcpy(dst.addr.data(), &p[16], 4);
  } else {
    src.family = dst.family = 6;
    std::memcpy(src.addr.data(), &p[8], 16);
    std::memcpy(dst.addr.data(), &p[24], 16);
  }
  src.port = common::be16(p, ip->header);
  dst.port = common::be16(p, ip->header + 2);
  return make_flow_pair_key(src, dst);
}

// --- resets -------------------------------------------------------------------

std::optional<TcpReset> build_tcp_rst(std::span<const std::uint8_t> p, bool forward) {
  auto ip = ip_layout(p);
  if (!ip || ip->proto != 6) return std::nullopt;
  const std::size_t h = ip->header;
  if (h > p.size() || p.size() - h < 20) return std::nullopt;
  const std::uint8_t* tcp = &p[h];
  const std::size_t t = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (t < 20 || h + t > p.size()) return std::nullopt;
  const std::uint8_t flags = tcp[13];
  constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
  if (!(flags & kAck) || (flags & kRst)) return std::nullopt;
  const std::size_t l = ip->v4 ? common::be16(p, 2) : static_cast<std::size_t>(common::be16(p, 4)) + 40;
  if (l < h + t) return std::nullopt;

  const std::uint32_t s = common::be32(p, h + 4);
  const std::uint32_t k = common::be32(p, h + 8);
  const std::uint32_t d = static_cast<std::uint32_t>(l - h - t);
  const std::uint32_t next = s + d + ((flags & kSyn) ? 1u : 0u) + ((flags & kFin) ? 1u : 0u);

  const std::size_t iph = ip->v4 ? 20 : 40;
  TcpReset rst;
  rst.length = iph + 20;
  std::uint8_t* out = rst.bytes.data();
  const std::size_t alen = ip->v4 ? 4 : 16;
  const std::size_t src_at = ip->v4 ? 12 : 8;
  const std::size_t dst_at = src_at + alen;
  if (ip->v4) {
    static constexpr std::uint8_t kHead[12] = {0x45, 0x00, 0x00, 0x28, 0x00, 0x00, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00};
    std::memcpy(out, kHead, sizeof kHead);
  } else {
    static constexpr std::uint8_t kHead[8] = {0x60, 0x00, 0x00, 0x00, 0x00, 0x14, 0x06, 0x40};
    std::memcpy(out, kHead, sizeof kHead);
  }
  // Addresses sit at the same offsets in the captured fixed header.
  std::memcpy(&out[src_at], &p[forward ? src_at : dst_at], alen);
  std::memcpy(&out[dst_at], &p[forward ? dst_at : src_at], alen);
  const std::span<std::uint8_t> o = std::span<std::uint8_t>(rst.bytes).first(rst.length).subspan(iph);
  std::memcpy(&o[0], &tcp[forward ? 0 : 2], 2);
  std::memcpy(&o[2], &tcp[forward ? 2 : 0], 2);
  common::store_be32(o, 4, forward ? next : k);
  common::store_be32(o, 8, forward ? 0 : next);
  o[12] = 0x50;
  o[13] = forward ? kRst : static_cast<std::uint8_t>(kRst | kAck);
  common::store_be16(o, 14, 0);
  return rst;
}

namespace {

void report_lost(CaptureMetrics& m, std::string_view reason) {
  const std::uint64_t r = add_as_only_writer(m.reinject_failed);
  if (r % 256 == 0)
    LOG_WARN(kWinDivertLogTarget,
             "WinDivert: PACKET LOST on reinject — this packet was neither delivered nor counted as a block. "
             "Non-zero reinject_failed means we are not passing every packet we captured. reason=\"{}\" "
             "reinject_failed_total={}",
             reason, r + 1);
}

}  // namespace

void inject_tcp_rst(const WinDivertLibrary& lib, void* handle, std::span<const std::uint8_t> packet,
                    const os::DivertAddress& address, CaptureMetrics& metrics) {
  if (packet.empty() || address.loopback() || address.impostor()) return;
  for (const bool forward : {true, false}) {
    auto rst = build_tcp_rst(packet, forward);
    if (!rst) return;
    os::DivertAddress a = address;
    a.set(os::DivertAddress::kImpostor, false);
    a.set(os::DivertAddress::kOutbound, forward ? address.outbound() : !address.outbound());
    const auto len = static_cast<std::uint32_t>(rst->size());
    if (!lib.calc_checksums || !lib.calc_checksums(rst->data(), len, &a, 0)) {
      report_lost(metrics, "checksum helper unavailable — RST not injected");
      continue;
    }
    std::uint32_t sent = 0;
    if (lib.send(handle, rst->data(), len, &sent, &a))
      add_as_only_writer(metrics.rst_injected);
    else
      report_lost(metrics, "WinDivertSend failed — RST not injected");
  }
}

// --- holding delayed packets ------------------------------------------------------

ReinjectScheduler::ReinjectScheduler(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {
  heap_.reserve(limit_);
  flows_.reserve(limit_);
}

namespace {
std::uint64_t order_flow(const ReinjectOrder& o) {
  auto key = core::parse_packet_flow_key(o.data);
  return key ? core::flow_key_hash(*key) : 0;
}
}  // namespace

std::optional<ReinjectOrder> ReinjectScheduler::admit(ReinjectOrder order, std::int64_t now_ns) {
  if (heap_.empty() && order.delay_ns == 0) return order;  // the common case: nothing held
  const std::uint64_t flow = order_flow(order);
  auto it = flows_.find(flow);
  if (it == flows_.end() && order.delay_ns == 0) return order;
  const auto delay = static_cast<std::int64_t>(std::min(order.delay_ns, kMaxShapingDelayNs));
  std::int64_t due = now_ns + delay;
  if (it == flows_.end()) {
    it = flows_.emplace(flow, FlowHold{}).first;
  } else {
    due = std::max(due, it->second.last_due);
  }
  it->second.last_due = due;
  ++it->second.count;
  heap_.push_back(Held{due, seq_++, flow, std::move(order)});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  return std::nullopt;
}

std::optional<ReinjectOrder> ReinjectScheduler::pop_due(std::int64_t now_ns) {
  if (heap_.empty() || heap_.front().due > now_ns) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), Later{});
  Held h = std::move(heap_.back());
  heap_.pop_back();
  if (auto it = flows_.find(h.flow); it != flows_.end() && --it->second.count == 0) flows_.erase(it);
  return std::move(h.order);
}

std::optional<std::int64_t> ReinjectScheduler::next_due_ns() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.front().due;
}

// --- sending in batches -------------------------------------------------------------

namespace {

void report_send_lost(CaptureMetrics& m) {
  // A closing handle fails every queued packet; the line is thinned like
  // every loss warning that can repeat per packet.
  const std::uint64_t r = add_as_only_writer(m.reinject_failed);
  if (r % 256 == 0) LOG_WARN(kWinDivertLogTarget, "WinDivert: WinDivertSend failed — packet lost (handle may be closing)");
}

void send_one(const WinDivertLibrary& lib, void* handle, std::span<const std::uint8_t> packet,
              const os::DivertAddress& address, CaptureMetrics& m) {
  std::uint32_t sent = 0;
  const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(packet.size(), UINT32_MAX));
  if (lib.send(handle, packet.data(), len, &sent, &address))
    add_as_only_writer(m.accepted);
  else
    report_send_lost(m);
}

}  // namespace

SendBatch::SendBatch(const WinDivertLibrary& lib, void* handle)
    : lib_(lib), handle_(handle), batched_(lib.send_ex != nullptr), bytes_(batched_ ? os::kDivertMaxPacket : 0) {}

void SendBatch::add(std::span<const std::uint8_t> packet, const os::DivertAddress& address, CaptureMetrics& m) {
  if (!batched_ || packet.empty() || packet.size() > bytes_.size()) {
    flush(m);  // what was gathered leaves first
    send_one(lib_, handle_, packet, address, m);
    return;
  }
  if (count_ == kSendBatchMax || closed_ || bytes_.size() - used_ < packet.size()) flush(m);
  std::memcpy(bytes_.data() + used_, packet.data(), packet.size());
  addresses_[count_] = address;
  lengths_[count_] = static_cast<std::uint32_t>(packet.size());
  ++count_;
  used_ += packet.size();
  closed_ = os::divert_packet_length(packet) != packet.size();
}

void SendBatch::flush(CaptureMetrics& m) {
  std::size_t from = 0, offset = 0;
  while (batched_ && from < count_) {
    std::uint32_t sent = 0;
    const auto addr_len = static_cast<std::uint32_t>((count_ - from) * sizeof(os::DivertAddress));
    if (lib_.send_ex(handle_, bytes_.data() + offset, static_cast<std::uint32_t>(used_ - offset), &sent, 0,
                     &addresses_[from], addr_len, nullptr)) {
      add_as_only_writer(m.accepted, count_ - from);
      from = count_;
      break;
    }
    const std::uint32_t err = os::divert_last_error();
    // The packets before the one it failed at have left.
    std::size_t left = 0;
    for (; from < count_ && sent >= lengths_[from]; ++from, ++left) {
      sent -= lengths_[from];
      offset += lengths_[from];
    }
    if (left != 0) add_as_only_writer(m.accepted, left);
    if (err == os::kDivertErrNotSupported && left == 0) {
      batched_ = false;  // this library cannot: one at a time from now on
      break;
    }
    if (from == count_) break;
    report_send_lost(m);  // the one it failed at; those after it go again
    offset += lengths_[from];
    ++from;
  }
  for (; from < count_; ++from) {
    send_one(lib_, handle_, std::span<const std::uint8_t>(bytes_.data() + offset, lengths_[from]), addresses_[from],
             m);
    offset += lengths_[from];
  }
  count_ = used_ = 0;
  closed_ = false;
}

// --- carrying out orders ----------------------------------------------------------

namespace {

void carry_out(const WinDivertLibrary& lib, void* handle, bool terminate_on_block, const ReinjectOrder& order,
               CaptureMetrics& m, RstArmedFlows& armed, SendBatch* batch) {
  if (!order.data.empty() && armed.non_empty()) {
    if (auto key = tcp_flow_pair_key(order.data); key && armed.disarm(*key)) {
      if (batch) batch->flush(m);
      inject_tcp_rst(lib, handle, order.data, order.address, m);
      add_as_only_writer(m.dropped);
      return;
    }
  }

  const auto v = order.verdict;
  if (v == kVerdictDropUnevaluated) {
    add_as_only_writer(m.dropped);
    return;
  }
  if (v == static_cast<std::uint8_t>(Verdict::Block) || v == static_cast<std::uint8_t>(Verdict::Drop) ||
      v == static_cast<std::uint8_t>(Verdict::RerouteTunnel) || v == static_cast<std::uint8_t>(Verdict::RateLimited)) {
    add_as_only_writer(m.dropped);
    if (v == static_cast<std::uint8_t>(Verdict::RerouteTunnel)) {
      LOG_WARN(kWinDivertLogTarget,
               "WinDivert: RerouteTunnel with no tunnel available — dropping fail-closed rather than leaking "
               "cleartext");
      return;
    }
    if (v == static_cast<std::uint8_t>(Verdict::RateLimited)) {
      LOG_DEBUG(kWinDivertLogTarget, "WinDivert: packet RATE-LIMITED — excess dropped (reinject thread)");
      return;
    }
    LOG_DEBUG(kWinDivertLogTarget, "WinDivert: packet BLOCKED (reinject thread)");
    if (terminate_on_block) {
      if (batch) batch->flush(m);
      inject_tcp_rst(lib, handle, order.data, order.address, m);
    }
    return;
  }

  if (batch)
    batch->add(order.data, order.address, m);
  else
    send_one(lib, handle, order.data, order.address, m);
}

}  // namespace

void carry_out_reinject_order(const WinDivertLibrary& lib, void* handle, bool terminate_on_block,
                              const ReinjectOrder& order, CaptureMetrics& m, RstArmedFlows& armed) {
  carry_out(lib, handle, terminate_on_block, order, m, armed, nullptr);
}

void carry_out_reinject_order(const WinDivertLibrary& lib, void* handle, bool terminate_on_block,
                              const ReinjectOrder& order, CaptureMetrics& m, RstArmedFlows& armed,
                              SendBatch& batch) {
  carry_out(lib, handle, terminate_on_block, order, m, armed, &batch);
}

Reinjector::Reinjector(const WinDivertLibrary& lib, void* handle, bool terminate_on_block, CaptureState& state,
                       std::shared_ptr<PacketBufferPool> buffers, std::size_t hold_limit)
    : lib_(lib),
      handle_(handle),
      terminate_on_block_(terminate_on_block),
      metrics_(state.metrics),
      armed_(state.armed),
      buffers_(std::move(buffers)),
      held_(hold_limit),
      batch_(lib, handle) {}

namespace {
std::int64_t ns_of(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

void Reinjector::carry(ReinjectOrder& order) {
  carry_out(lib_, handle_, terminate_on_block_, order, metrics_, armed_, &batch_);
  // Its bytes are in the batch or gone: the buffer goes back to be filled
  // by the next receive.
  if (buffers_) buffers_->give(std::move(order.data));
}

void Reinjector::take(ReinjectOrder& order, Clock::time_point now) {
  // The common case: nothing held and no delay, carried out at once.
  if (held_.held() == 0 && order.delay_ns == 0) return carry(order);
  while (held_.full()) {
    // Every place is taken: what is gathered leaves first, then the
    // earliest held order's time is waited for.
    flush();
    const auto due = next_due();
    std::this_thread::sleep_until(*due);
    now = std::max(now, Clock::now());
    release_due(now);
  }
  if (auto ready = held_.admit(std::move(order), ns_of(now))) carry(*ready);
}

void Reinjector::release_due(Clock::time_point now) {
  if (held_.held() == 0) return;
  while (auto due = held_.pop_due(ns_of(now))) carry(*due);
}

void Reinjector::flush() { batch_.flush(metrics_); }

std::optional<Reinjector::Clock::time_point> Reinjector::next_due() const {
  const auto ns = held_.next_due_ns();
  if (!ns) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(*ns));
}

void Reinjector::release_all() {
  while (auto due = held_.pop_due(std::numeric_limits<std::int64_t>::max())) carry(*due);
  flush();
}

}  // namespace quarnel::interception
