#include "protocol/tls_reassembly.h"

#include <optional>
#include <string>

#include "protocol/classifier.h"
#include "protocol/http_tls_fields.h"
#include "protocol/tls_fingerprint.h"

namespace quarnel::protocol {

namespace {

enum class Judgement { Incomplete, GivenUp, Complete };

struct HelloFacts {
  std::optional<std::string> sni;
  std::optional<std::string> ja4;
  std::optional<bool> ech;
};

// Stitches the held segments from the lowest one that opens a handshake record.
void assemble(TlsHelloBuffer& buf) {
  buf.assembled.clear();
  auto it = buf.segments.begin();
  while (it != buf.segments.end() && (it->second.empty() || it->second.front() != 22)) ++it;
  if (it == buf.segments.end()) return;
  std::uint32_t seq = it->first;
  for (std::size_t i = 0; i < TlsHelloTable::kMaxSegments; ++i) {
    auto at = buf.segments.find(seq);
    if (at == buf.segments.end()) break;
    buf.assembled.insert(buf.assembled.end(), at->second.begin(), at->second.end());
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
  if (meta.tls_sni() && meta.ja4()) return;
  if (meta.l7_protocol != config::L7Protocol::Https && meta.l7_protocol != config::L7Protocol::DnsOverTls) return;
  const auto seg = tcp_segment_of_packet(packet);
  if (!seg || seg->payload.empty()) return;
  const core::FlowKey key{ctx.src, ctx.dst, core::Protocol::Tcp};
  if (map_.size() >= kResetEntries && !map_.contains(key)) map_.clear();

  Judgement verdict = Judgement::Incomplete;
  HelloFacts facts;
  map_.upsert(key, [] { return TlsHelloBuffer{}; }, [&](TlsHelloBuffer& buf, bool) {
    const std::size_t len = seg->payload.size();
    if (buf.total_bytes + len > kMaxBytes || buf.segments.size() >= kMaxSegments) {
      verdict = Judgement::GivenUp;
      return;
    }
    auto [it, inserted] = buf.segments.try_emplace(seg->seq);
    it->second.assign(seg->payload.begin(), seg->payload.end());
    if (inserted) buf.total_bytes += len;
    assemble(buf);
    verdict = judge(buf.assembled);
    if (verdict == Judgement::Complete) {
      facts.sni = tls_record_sni(buf.assembled);
      facts.ja4 = tls_record_ja4(buf.assembled);
      facts.ech = tls_record_has_ech(buf.assembled);
    }
  });
  if (verdict == Judgement::Incomplete) return;
  map_.erase(key);
  if (verdict == Judgement::GivenUp) return;
  if (facts.sni) meta.set_tls_sni(*facts.sni);
  if (!meta.ja4() && facts.ja4) meta.set_ja4(*facts.ja4);
  if (!meta.ech_present) meta.ech_present = facts.ech;
}

void reassemble_tls_client_hello(core::PacketContext& ctx, common::ByteView packet) {
  static TlsHelloTable table;
  table.reassemble(ctx, packet);
}

}  // namespace quarnel::protocol
