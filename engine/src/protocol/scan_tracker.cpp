#include "protocol/scan_tracker.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "common/hash_mix.h"
#include "core/packet_key.h"
#include "protocol/classifier.h"

namespace quarnel::protocol {

namespace {

enum Kind : int { kOther = 0, kAck = 1, kRst = 2 };

std::uint64_t random_seed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

// Every IPv4 address before every IPv6 one; then address, port, flow
// information and scope id.
bool addr_less(const core::SocketAddr& a, const core::SocketAddr& b) noexcept {
  if (a.ip.is_v4() != b.ip.is_v4()) return a.ip.is_v4();
  const std::size_t len = a.ip.is_v4() ? 4 : 16;
  if (int c = std::memcmp(a.ip.bytes.data(), b.ip.bytes.data(), len); c != 0) return c < 0;
  if (a.port != b.port) return a.port < b.port;
  if (a.ip.is_v4()) return false;
  if (a.flowinfo != b.flowinfo) return a.flowinfo < b.flowinfo;
  return a.scope_id < b.scope_id;
}

}  // namespace

std::size_t AckRstScanTracker::KeyHash::operator()(const core::FlowKey& k) const noexcept {
  return static_cast<std::size_t>(common::mix64(core::flow_key_hash(k) ^ seed));
}

std::size_t AckRstScanTracker::AddrHash::operator()(const config::IpAddress& a) const noexcept {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::memcpy(&lo, a.bytes.data(), 8);
  std::memcpy(&hi, a.bytes.data() + 8, 8);
  return static_cast<std::size_t>(common::mix64(lo ^ seed) ^ common::mix64(hi + static_cast<std::uint64_t>(a.family)));
}

AckRstScanTracker::KeySet::KeySet(KeyHash hash) : hash_(hash), index_(kMaxConnections) {
  keys_.reserve(kMaxConnections);
}

bool AckRstScanTracker::KeySet::contains(const core::FlowKey& key) const noexcept {
  const auto tag = static_cast<std::uint32_t>(hash_(key));
  return index_.find(tag, [&](const common::TaggedSlot& s) { return s.tag == tag && keys_[s.entry - 1] == key; }) !=
         common::TaggedProbeIndex::npos;
}

void AckRstScanTracker::KeySet::insert(const core::FlowKey& key) {
  keys_.push_back(key);
  index_.insert(common::TaggedSlot{static_cast<std::uint32_t>(hash_(key)), static_cast<std::uint32_t>(keys_.size())});
}

void AckRstScanTracker::KeySet::clear() noexcept {
  keys_.clear();
  index_.clear();
}

AckRstScanTracker::AckRstScanTracker(std::shared_ptr<const common::Clock> clock)
    : clock_(std::move(clock)),
      seed_(random_seed()),
      known_(KeyHash{seed_}),
      sources_(0, AddrHash{seed_}),
      last_clear_(clock_->mono_ns()) {}

void AckRstScanTracker::clear() {
  known_.clear();
  sources_.clear();
  last_clear_ = clock_->mono_ns();
}

void AckRstScanTracker::detect(core::PacketContext& ctx, common::ByteView packet) {
  if (failed_ || !ctx.meta.tcp_flags) return;  // the tracker starts with the first TCP packet
  const std::uint8_t flags = *ctx.meta.tcp_flags;
  int kind = kOther;
  if (auto seg = tcp_segment_of_packet(packet); seg && seg->payload.empty()) {
    if (flags == 0x10) {
      kind = kAck;
    } else if ((flags & 0xEF) == 0x04) {
      kind = kRst;
    }
  }
  core::FlowKey key{ctx.src, ctx.dst, core::Protocol::Tcp};
  if (addr_less(key.dst, key.src)) std::swap(key.src, key.dst);
  if (known_.contains(key)) return;  // known connections are never counted
  try {
    count_new(ctx, key, kind, clock_->mono_ns());
  } catch (...) {
    failed_ = true;
  }
}

void AckRstScanTracker::count_new(core::PacketContext& ctx, const core::FlowKey& key, int kind, std::int64_t now) {
  if (known_.size() >= kMaxConnections) {
    known_.clear();
    last_clear_ = now;
  }
  known_.insert(key);
  if (kind == kOther) return;

  auto it = sources_.find(ctx.src.ip);
  if (it == sources_.end()) {
    if (sources_.size() >= kMaxSources) sources_.clear();
    it = sources_.emplace(ctx.src.ip, SourceProbeRecord{}).first;
    it->second.ack_ports.reserve(kMaxPorts);
    it->second.rst_ports.reserve(kMaxPorts);
    it->second.window_start = now;
  }
  SourceProbeRecord& rec = it->second;
  if (now - rec.window_start > kWindowNs) {
    rec.window_start = now;
    rec.ack_ports.clear();
    rec.rst_ports.clear();
  }
  auto& ports = kind == kAck ? rec.ack_ports : rec.rst_ports;
  if (std::find(ports.begin(), ports.end(), ctx.dst.port) == ports.end() && ports.size() < kMaxPorts) {
    ports.push_back(ctx.dst.port);
  }
  if (now - last_clear_ >= kWarmupNs && ports.size() >= kMarkPorts) {
    ctx.meta.l7_protocol = kind == kAck ? config::L7Protocol::AckScan : config::L7Protocol::RstScan;
  }
}

}  // namespace quarnel::protocol
