#include "protocol/tls_reassembly.h"

#include <optional>
#include <string>

#include "protocol/classifier.h"
#include "protocol/http_tls_fields.h"
#include "protocol/tls_fingerprint.h"

namespace quarnel::protocol {

namespace {

enum class Judgement { Incomplete, GivenUp, Complete };

// Stitches the held segments from the lowest one that opens a handshake record.
void assemble(const TlsHelloBuffer& buf, common::Bytes& assembled) {
  assembled.clear();
  auto it = buf.segments.begin();
  while (it != buf.segments.end() && (it->second.empty() || it->second.front() != 22)) ++it;
  if (it == buf.segments.end()) return;
  std::uint32_t seq = it->first;
  for (std::size_t i = 0; i < TlsHelloTable::kMaxSegments; ++i) {
    auto at = buf.segments.find(seq);
    if (at == buf.segments.end()) break;
    assembled.insert(assembled.end(), at->second.begin(), at->second.end());
    seq += static_cast<std::uint32_t>(at->second.size());
  }
}

Judgement judge(const common::Bytes& a) {
  if (a.empty()) return Judgement::Incomplete;
  if (a.size() >= TlsHelloTable::kMaxBytes + 1) return Judgement::GivenUp;
  if (a.size() < 5) return Judgement::Incomplete;
  if (a[1] != 3) return Judgement::GivenUp;
  const std::size_t record = 5 + ((static_cast<std::size_t>(a[3]) << 8) | a[4]);
  if (a.size() < record) return Judgement::Incomplete;
  return Judgement::Complete;
}

}  // namespace

void TlsHelloTable::reassemble(core::PacketContext& ctx, common::ByteView packet) {
  auto& meta = ctx.meta;
  const bool whole = meta.tls_sni() && meta.ja4();
  if (meta.l7_protocol != config::L7Protocol::Https && meta.l7_protocol != config::L7Protocol::DnsOverTls) return;
  const auto seg = tcp_segment_of_packet(packet);
  if (!seg || seg->payload.empty()) return;
  const core::FlowKey key{ctx.src, ctx.dst, core::Protocol::Tcp};
  const std::uint64_t hash = core::flow_key_hash(key);
  std::uint64_t& done = completed_[hash % kCompletedSlots];
  if (whole) {
    // The hello came whole in this packet and was read by the classifier:
    // the connection is complete as surely as one stitched here.
    if (seg->payload[0] == 22) done = hash;
    return;
  }
  const bool present = map_.contains(key);
  if (!present && seg->payload[0] != 22 && done == hash && hash != 0) return;
  if (map_.size() >= kResetEntries && !present) map_.clear();

  TlsHelloBuffer& buf = map_.entry(key);
  const std::size_t len = seg->payload.size();
  Judgement verdict = Judgement::Incomplete;
  if (buf.total_bytes + len > kMaxBytes || buf.segments.size() >= kMaxSegments) {
    verdict = Judgement::GivenUp;
  } else {
    bool inserted = false;
    map_.hold(map_.segment(buf, seg->seq, inserted), seg->payload);
    if (inserted) buf.total_bytes += len;
    assemble(buf, assembled_);
    verdict = judge(assembled_);
  }
  if (verdict == Judgement::Incomplete) return;
  map_.erase(key);
  if (verdict == Judgement::GivenUp) return;
  done = hash;
  if (tls_record_sni_into(assembled_, text_)) meta.set_tls_sni(text_);
  if (!meta.ja4() && tls_record_ja4_into(assembled_, text_)) meta.set_ja4(text_);
  if (!meta.ech_present) meta.ech_present = tls_record_has_ech(assembled_);
}

}  // namespace quarnel::protocol
