#include "interception/windivert_recv.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/log.h"
#include "core/packet_key.h"
#include "interception/capture_state.h"
#include "os/thread_priority.h"

namespace quarnel::interception {

CaptureMetrics::Snapshot CaptureMetrics::snapshot() const noexcept {
  auto r = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return {r(received),          r(accepted),           r(dropped),
          r(reinject_failed),   r(oversized_skipped),  r(rst_injected),
          r(passed_unevaluated), r(ext_header_dropped), r(fragments_forwarded),
          r(latency_us_ewma)};
}

UnparsedFate ipv6_chain_guard(std::span<const std::uint8_t> p) noexcept {
  if (p.size() < 40) return UnparsedFate::Other;
  const std::span<const std::uint8_t> rest = p.subspan(40);
  std::uint8_t type = p[6];
  std::size_t off = 0;
  for (int budget = 8; budget > 0; --budget) {
    std::size_t len = 0;
    switch (type) {
      case 0:
      case 43:
      case 60:
      case 135:
        if (off + 1 >= rest.size()) return UnparsedFate::Drop;
        len = 8 + 8 * static_cast<std::size_t>(rest[off + 1]);
        break;
      case 51:
        if (off + 1 >= rest.size()) return UnparsedFate::Drop;
        len = 8 + 4 * static_cast<std::size_t>(rest[off + 1]);
        break;
      case 44: {
        if (off + 8 > rest.size()) return UnparsedFate::Drop;
        const unsigned frag = static_cast<unsigned>(rest[off + 2] << 8 | rest[off + 3]) >> 3;
        if (frag != 0) return UnparsedFate::Fragment;
        len = 8;
        break;
      }
      default:
        return UnparsedFate::Other;
    }
    type = rest[off];
    // A header that runs past the packet is a truncated chain: dropped like
    // one whose length byte is missing, not passed on as unparseable.
    if (off > SIZE_MAX - len || off + len > rest.size()) return UnparsedFate::Drop;
    off += len;
  }
  return UnparsedFate::Drop;
}

UnparsedFate classify_unparsed(std::span<const std::uint8_t> p) noexcept {
  if (p.empty()) return UnparsedFate::Other;
  const unsigned version = p[0] >> 4;
  if (version == 6 && p.size() >= 40) return ipv6_chain_guard(p);
  if (version == 4 && p.size() >= 20 && ((p[6] << 8 | p[7]) & 0x1fff) != 0) return UnparsedFate::Fragment;
  return UnparsedFate::Other;
}

std::optional<std::span<const std::uint8_t>> transport_payload_range(std::span<const std::uint8_t> p) noexcept {
  if (p.empty()) return std::nullopt;
  std::size_t l4 = 0;
  std::uint8_t proto = 0;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20 || ((p[6] << 8 | p[7]) & 0x1fff) != 0) return std::nullopt;
    l4 = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (p.size() < l4) return std::nullopt;
    proto = p[9];
  } else if (version == 6) {
    if (p.size() < 40) return std::nullopt;
    auto upper = core::walk_ipv6_extension_headers(p[6], p.subspan(40));
    if (!upper) return std::nullopt;
    l4 = 40 + upper->offset;
    if (l4 > p.size()) return std::nullopt;
    proto = upper->protocol;
  } else {
    return std::nullopt;
  }
  const std::size_t after = p.size() - l4;
  std::size_t start = 0;
  if (proto == 6) {
    if (after < 13) return std::nullopt;
    start = l4 + static_cast<std::size_t>(p[l4 + 12] >> 4) * 4;
  } else if (proto == 17) {
    if (after < 8) return std::nullopt;
    start = l4 + 8;
  } else {
    return std::nullopt;
  }
  if (start >= p.size()) return std::nullopt;  // no payload, or a header that does not fit
  const std::size_t n = std::min(p.size() - start, kPrefillPayloadMax);
  return p.subspan(start, n);
}

std::optional<std::vector<std::uint8_t>> transport_payload_prefix(std::span<const std::uint8_t> p) {
  const auto range = transport_payload_range(p);
  if (!range) return std::nullopt;
  return std::vector<std::uint8_t>(range->begin(), range->end());
}

PayloadSpan PayloadSpan::of(std::span<const std::uint8_t> packet) noexcept {
  const auto range = transport_payload_range(packet);
  if (!range || packet.size() > std::size_t{0xffff} + range->size()) return {};
  return {static_cast<std::uint16_t>(range->data() - packet.data()), static_cast<std::uint16_t>(range->size())};
}

std::optional<std::span<const std::uint8_t>> PayloadSpan::in(std::span<const std::uint8_t> packet) const noexcept {
  if (len == 0 || std::size_t{at} + len > packet.size()) return std::nullopt;
  return packet.subspan(at, len);
}

void ContextBuffers::hand_over(core::PacketContext& slot, core::PacketContext&& next,
                               std::span<const std::uint8_t> packet) {
  core::FlowMetaTexts texts = std::move(slot.meta.texts);
  slot = std::move(next);
  if (slot.meta.texts.empty()) {
    for (std::uint64_t m = texts.present_mask(); m != 0; m &= m - 1)
      texts.clear(static_cast<core::MetaText>(std::countr_zero(m)));
    slot.meta.texts = std::move(texts);
  }
  const auto range = transport_payload_range(packet);
  if (range)
    slot.payload.borrow(*range);
  else
    slot.payload.reset();
}

// Every field of the context is written here: one added to it must be
// reset here too (prefill_context's value), or a slot's earlier packet
// would leak into the next one's evaluation.
static_assert(sizeof(core::PacketContext) == 264, "a context field was added or changed: reset it in hand_over");
static_assert(sizeof(core::FlowMetadata) == 88, "a metadata field was added or changed: reset it in hand_over");

void ContextBuffers::hand_over(core::PacketContext& slot, const core::FlowKey& key, bool outbound,
                               std::span<const std::uint8_t> packet, PayloadSpan payload) {
  slot.process_path.reset();
  slot.user_name.reset();
  slot.domain.reset();
  core::FlowMetadata& meta = slot.meta;
  for (std::uint64_t m = meta.texts.present_mask(); m != 0; m &= m - 1)
    meta.texts.clear(static_cast<core::MetaText>(std::countr_zero(m)));
  meta.tls_version.reset();
  meta.dns_qtype.reset();
  meta.tcp_flags.reset();
  meta.icmp_type.reset();
  meta.icmp_code.reset();
  meta.ip_dscp.reset();
  meta.ip_ttl.reset();
  meta.ip_protocol.reset();
  meta.from_internet.reset();
  meta.unusual_location.reset();
  meta.suspicious_lineage.reset();
  meta.code_signed.reset();
  meta.containerized_unattributed.reset();
  meta.ip_fragmented.reset();
  meta.tiny_fragment.reset();
  meta.tcp_urgent.reset();
  meta.ech_present.reset();
  meta.overlap_seen.reset();
  meta.port_l7_mismatch.reset();
  meta.l7_protocol.reset();
  if (const auto range = payload.in(packet))
    slot.payload.borrow(*range);
  else
    slot.payload.reset();
  slot.pid.reset();
  slot.src = key.src;
  slot.dst = key.dst;
  slot.payload_len = static_cast<std::uint32_t>(packet.size());
  slot.icmp_code.reset();
  slot.src_is_bogon = false;
  slot.dst_is_bogon = false;
  slot.direction = outbound ? config::Direction::Outbound : config::Direction::Inbound;
  slot.protocol = key.protocol;
  slot.l3_protocol = core::L3Protocol::Unknown;
  slot.ip_version = 0;
}

void complete_context(PumpPacket& packet) {
  if (!packet.facts) return;
  const CaptureFacts& f = *packet.facts;
  ContextBuffers().hand_over(packet.ctx, f.key, f.outbound, packet.data, f.payload);
  packet.facts.reset();
}

unsigned handoff_polls() noexcept {
  static const unsigned polls = os::cpus_available() > kPipelineThreads ? 256u : 0u;
  return polls;
}

void raise_pipeline_thread() {
  // Best effort: a thread left at normal standing still works, only later
  // on a loaded machine (`ps -eLo tid,comm,rtprio,ni` shows what it got).
  (void)os::raise_packet_thread();
}

core::PacketContext prefill_context(const core::FlowKey& key, std::span<const std::uint8_t> packet,
                                    const os::DivertAddress& address, bool with_payload) {
  core::PacketContext ctx;
  ctx.src = key.src;
  ctx.dst = key.dst;
  ctx.protocol = key.protocol;
  ctx.direction = address.outbound() ? config::Direction::Outbound : config::Direction::Inbound;
  if (with_payload) ctx.payload = transport_payload_prefix(packet);
  ctx.payload_len = static_cast<std::uint32_t>(packet.size());
  return ctx;
}

namespace {

constexpr std::uint32_t kBufSize = static_cast<std::uint32_t>(os::kDivertMaxPacket);

// Loss warnings that can repeat per packet are written for the first and
// every 256th occurrence; `seen` counts the occurrences of one warning.
bool thinned(std::uint64_t& seen) { return seen++ % 256 == 0; }

void reinject_as_is(const WinDivertLibrary& lib, void* handle, const std::uint8_t* data, std::uint32_t n,
                    const os::DivertAddress& addr, bool impostor, std::uint64_t& failures) {
  std::uint32_t sent = 0;
  if (lib.send(handle, data, n, &sent, &addr)) return;
  if (impostor)
    LOG_TRACE(kWinDivertLogTarget, "WinDivert: reinject of impostor packet failed (handle may be closing)");
  else if (thinned(failures))
    LOG_WARN(kWinDivertLogTarget, "WinDivert: reinject of unparseable packet failed");
}

void note_impostor(RecvCounters& c, std::int16_t priority) {
  const std::uint64_t i = add_as_only_writer(c.impostor_count) + 1;
  const std::uint64_t t = c.evaluable_total.load(std::memory_order_relaxed);
  if (t <= 99 || i * 100 / t <= 4) return;
  std::uint64_t expected = 0;
  if (!c.conflict_warned.compare_exchange_strong(expected, 1)) return;
  LOG_WARN(kWinDivertLogTarget,
           "WinDivert conflict detected: a significant fraction of received packets carry the Impostor flag, "
           "indicating another WinDivert enforcement handle is active at a LOWER priority (Quarnel = {}). Those "
           "packets are being passed through without re-evaluation. If both tools are enforcing, the "
           "lower-priority tool's blocks have no effect on traffic Quarnel already accepted. Consider "
           "coordinating priorities or disabling the other tool. impostor_count={} total_count={} "
           "impostor_pct={}",
           priority, i, t, i * 100 / t);
}

}  // namespace

std::size_t split_received_batch(std::span<const std::uint8_t> bytes, std::size_t count,
                                 std::span<std::span<const std::uint8_t>> out) noexcept {
  count = std::min(count, out.size());
  std::size_t found = 0;
  while (found < count) {
    const std::size_t len = os::divert_packet_length(bytes);
    if (found + 1 == count || len == 0 || len >= bytes.size()) {
      out[found++] = bytes;
      break;
    }
    out[found++] = bytes.first(len);
    bytes = bytes.subspan(len);
  }
  return found;
}

namespace {

// One receive thread's state between packets.
class Receiver {
 public:
  explicit Receiver(RecvLoopArgs& args)
      : args_(args), lib_(*args.lib), m_(args.state->metrics), c_(args.state->counters) {}

  // Deals with one received packet; false when the capture channel is gone.
  // Evaluable packets go out through `burst`: the back end is woken once for
  // the packets of one receive, not for each.
  bool take(std::span<const std::uint8_t> packet, const os::DivertAddress& addr,
            std::chrono::steady_clock::time_point captured_at, common::RingSender<CapturedPacket>::Burst& burst) {
    const std::uint8_t* data = packet.data();
    const auto n = static_cast<std::uint32_t>(packet.size());
    if (addr.impostor()) {
      note_impostor(c_, args_.priority);
      reinject_as_is(lib_, args_.handle, data, n, addr, true, reinject_failures_);
      return true;
    }
    add_as_only_writer(c_.evaluable_total);

    if (auto key = core::parse_packet_flow_key(packet)) {
      add_as_only_writer(m_.received);
      // Filled in its ring slot. The context is made where the packet is
      // handed to the pump, in the pump's slot (see CapturedPacket).
      return burst.send_with([&](CapturedPacket& cp) {
        cp.packet_id = add_as_only_writer(c_.next_packet_id);
        cp.key = *key;
        cp.payload = PayloadSpan::of(packet);
        if (args_.buffers)
          cp.data = args_.buffers->take(packet);
        else
          cp.data.assign(packet.begin(), packet.end());
        cp.address = addr;
        cp.captured_at = captured_at;
      });
    }

    switch (classify_unparsed(packet)) {
      case UnparsedFate::Drop: {
        const std::uint64_t v = add_as_only_writer(m_.ext_header_dropped);
        if (v % 256 == 0)
          LOG_WARN(kWinDivertLogTarget,
                   "WinDivert: DROPPED an IPv6 packet with a pathological/truncated extension-header chain "
                   "(fail-closed, ENF-1). Such a packet cannot be rule-evaluated; passing it would be a "
                   "deterministic bypass of Block/geo/DPI. If this fires on legitimate traffic, a device is "
                   "emitting >8 ext headers — investigate. ext_header_dropped_total={}",
                   v + 1);
        break;
      }
      case UnparsedFate::Fragment:
        add_as_only_writer(m_.fragments_forwarded);
        reinject_as_is(lib_, args_.handle, data, n, addr, false, reinject_failures_);
        break;
      case UnparsedFate::Other:
        add_as_only_writer(m_.passed_unevaluated);
        reinject_as_is(lib_, args_.handle, data, n, addr, false, reinject_failures_);
        break;
    }
    return true;
  }

  // A failed receive: true to go on (an oversized packet), false to leave.
  bool failed_receive() {
    const std::uint32_t err = os::divert_last_error();
    if (err == os::kDivertErrInsufficientBuffer) {
      if (add_as_only_writer(m_.oversized_skipped) % 256 == 0)
        LOG_WARN(kWinDivertLogTarget,
                 "WinDivert: recv packet exceeds capture buffer (LSO/GSO) — skipping; capture continues "
                 "os_error={} buf_size={}",
                 err, kBufSize);
      return true;
    }
    if (err == os::kDivertErrNoData || err == os::kDivertErrOperationAborted) {
      LOG_DEBUG(kWinDivertLogTarget, "WinDivert: recv handle closed (NO_DATA) — exiting recv thread");
    } else {
      LOG_ERROR(kWinDivertLogTarget, "WinDivert: recv unexpected failure — exiting recv thread os_error={}", err);
    }
    return false;
  }

 private:
  RecvLoopArgs& args_;
  const WinDivertLibrary& lib_;
  CaptureMetrics& m_;
  RecvCounters& c_;
  std::uint64_t reinject_failures_ = 0;
};

}  // namespace

void windivert_recv_loop(RecvLoopArgs args) {
  raise_pipeline_thread();
  const WinDivertLibrary& lib = *args.lib;
  Receiver receiver(args);
  std::vector<std::uint8_t> buf(kBufSize);
  std::array<os::DivertAddress, kRecvBatchMax> addrs{};
  std::array<std::span<const std::uint8_t>, kRecvBatchMax> packets{};
  // A library whose batch receive is refused as unsupported is read one
  // packet at a time from then on.
  bool batch = lib.recv_ex != nullptr;

  for (;;) {
    std::uint32_t n = 0;
    std::size_t count = 1;
    if (batch) {
      auto addr_len = static_cast<std::uint32_t>(sizeof(addrs));
      if (!lib.recv_ex(args.handle, buf.data(), kBufSize, &n, 0, addrs.data(), &addr_len, nullptr)) {
        if (os::divert_last_error() == os::kDivertErrNotSupported) {
          batch = false;
          continue;
        }
        if (receiver.failed_receive()) continue;
        break;
      }
      count = addr_len / sizeof(os::DivertAddress);
    } else if (!lib.recv(args.handle, buf.data(), kBufSize, &n, addrs.data())) {
      if (receiver.failed_receive()) continue;
      break;
    }
    const auto captured_at = std::chrono::steady_clock::now();
    const std::span<const std::uint8_t> bytes(buf.data(), std::min(n, kBufSize));
    const std::size_t found = count <= 1 ? (packets[0] = bytes, std::size_t{1})
                                         : split_received_batch(bytes, count, packets);
    bool open = true;
    {
      auto burst = args.packets.burst();
      for (std::size_t i = 0; i < found && open; ++i) open = receiver.take(packets[i], addrs[i], captured_at, burst);
    }
    if (!open) break;
  }
}

}  // namespace quarnel::interception
