#include "interception/packet_enrichment.h"

#include <algorithm>
#include <limits>

#include "common/log.h"
#include "interception/conntrack.h"
#include "interception/pump_channels.h"
#include "process/provenance.h"

namespace quarnel::interception {

namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// How long the answers of steps 2 to 6 hold (see EnrichmentMemo::Slot).
struct Horizon {
  std::int64_t domain_until = kNever;
  std::int64_t provenance_until = kNever;
  bool domain_from_address = false;
  bool domain_from_process = false;
};

void log_address_domain(const core::PacketContext& ctx) {
  LOG_TRACE(kPumpLogTarget, "IP->domain enrichment dst={} domain={}", config::format_ip_address(ctx.dst.ip),
            *ctx.domain);
}

void log_process_domain(const core::PacketContext& ctx) {
  LOG_TRACE(kPumpLogTarget, "PID→domain enrichment pid={} domain={}", *ctx.pid, *ctx.domain);
}

// Steps 2 to 6, asking the tables; `h` learns how long the answers hold.
void ask_tables(const EnrichmentSources& s, core::PacketContext& ctx, Horizon& h) {
  // 2. Domain.
  if (!ctx.domain) {
    if (auto d = s.ip_domains->lookup_fresh_domain(ctx.dst.ip, ctx.pid, h.domain_until)) {
      ctx.domain = std::move(d);
      h.domain_from_address = true;
      log_address_domain(ctx);
    }
  }
  if (!ctx.domain && ctx.pid && s.pid_domains) {
    if (auto d = s.pid_domains->lookup_domain(*ctx.pid)) {
      ctx.domain = std::move(d);
      h.domain_from_process = true;
      log_process_domain(ctx);
    }
  }

  // 3. Process from the connection tuple.
  if (!ctx.pid) {
    const bool inbound = ctx.direction == config::Direction::Inbound;
    const core::SocketAddr& local = inbound ? ctx.dst : ctx.src;
    const core::SocketAddr& remote = inbound ? ctx.src : ctx.dst;
    if (auto hit = lookup_pid_tuple(*s.pid_table, ctx.protocol, local, remote)) {
      if (hit->image_path) {
        if (!is_own_process_path(*hit->image_path, s.own_exe)) {
          ctx.pid = hit->pid;
          ctx.process_path = std::move(hit->image_path);
          if (hit->user) ctx.user_name = std::move(hit->user);
        }
      } else {
        ctx.pid = hit->pid;
        if (hit->user) ctx.user_name = std::move(hit->user);
      }
    }
  }

  // 4. Image path of a process known only by id.
  std::optional<process::ProcessFacts> proc;
  if (ctx.pid && *ctx.pid != 0) proc = s.provenance->process_facts(*ctx.pid, h.provenance_until);
  if (!ctx.process_path && proc && proc->image_path) ctx.process_path = proc->image_path;

  // 5. Provenance of the executable.
  if (ctx.process_path) {
    const std::string& path = *ctx.process_path;
    std::int64_t image_until = kNever;
    const auto facts = s.provenance->image_facts(path, image_until);
    h.provenance_until = std::min(h.provenance_until, image_until);
    if (facts) ctx.meta.from_internet = facts->from_internet;
    ctx.meta.unusual_location = process::is_suspicious_exe_path(path);
    if (facts) ctx.meta.code_signed = facts->code_signed;
    ctx.meta.containerized_unattributed = process::is_vm_host_process(path);
  }

  // 6. Lineage. Process id 0 has none.
  if (ctx.pid) {
    if (*ctx.pid == 0)
      ctx.meta.suspicious_lineage = false;
    else if (proc)
      ctx.meta.suspicious_lineage = proc->suspicious_lineage;
  }
}

// A packet that brings nothing steps 2 to 6 would fill or read.
bool bare(const core::PacketContext& ctx) {
  const core::FlowMetadata& m = ctx.meta;
  return !ctx.pid && !ctx.process_path && !ctx.user_name && !ctx.domain && !m.from_internet && !m.unusual_location &&
         !m.code_signed && !m.containerized_unattributed && !m.suspicious_lineage;
}

// The write counts are read before the tables are asked, so a write that
// lands during the asking leaves the memo behind and the next packet asks
// again.
EnrichmentMemo::Stamps stamps_of(const EnrichmentSources& s) {
  EnrichmentMemo::Stamps t;
  t.ip_domains = s.ip_domains.get();
  t.ip_domains_writes = s.ip_domains->generation();
  if (s.pid_domains) {
    t.pid_domains = s.pid_domains.get();
    t.pid_domains_writes = s.pid_domains->generation();
  }
  t.pid_table = s.pid_table.get();
  t.pid_table_writes = s.pid_table->generation.load();
  t.provenance = s.provenance.get();
  t.provenance_writes = s.provenance->generation();
  return t;
}

bool still_holds(const EnrichmentSources& s, const EnrichmentMemo::Slot& m) {
  if (m.domain_until != kNever && s.ip_domains->clock().mono_ns() >= m.domain_until) return false;
  if (m.provenance_until != kNever && s.provenance->clock().mono_ns() >= m.provenance_until) return false;
  return true;
}

void steps_2_to_6(const EnrichmentSources& s, core::PacketContext& ctx) {
  Horizon h;
  if (!s.memo || !bare(ctx)) {
    ask_tables(s, ctx, h);
    return;
  }
  const core::FlowKey key = ctx.key();
  EnrichmentMemo::Slot& m = s.memo->slot(core::flow_key_hash(key));
  const EnrichmentMemo::Stamps now = stamps_of(s);
  if (m.used && m.key == key && m.direction == ctx.direction && m.stamps == now && still_holds(s, m)) {
    s.memo->count(true);
    ctx.pid = m.pid;
    ctx.process_path = m.process_path;
    ctx.user_name = m.user_name;
    ctx.domain = m.domain;
    if (m.domain_from_address) log_address_domain(ctx);
    if (m.domain_from_process) log_process_domain(ctx);
    core::FlowMetadata& meta = ctx.meta;
    meta.from_internet = m.from_internet;
    meta.unusual_location = m.unusual_location;
    meta.code_signed = m.code_signed;
    meta.containerized_unattributed = m.containerized_unattributed;
    meta.suspicious_lineage = m.suspicious_lineage;
    return;
  }
  s.memo->count(false);
  ask_tables(s, ctx, h);
  m.used = true;
  m.key = key;
  m.direction = ctx.direction;
  m.stamps = now;
  m.domain_until = h.domain_until;
  m.provenance_until = h.provenance_until;
  m.domain_from_address = h.domain_from_address;
  m.domain_from_process = h.domain_from_process;
  m.pid = ctx.pid;
  m.process_path = ctx.process_path;
  m.user_name = ctx.user_name;
  m.domain = ctx.domain;
  const core::FlowMetadata& meta = ctx.meta;
  m.from_internet = meta.from_internet;
  m.unusual_location = meta.unusual_location;
  m.code_signed = meta.code_signed;
  m.containerized_unattributed = meta.containerized_unattributed;
  m.suspicious_lineage = meta.suspicious_lineage;
}

}  // namespace

void enrich_packet(const EnrichmentSources& s, std::span<const std::uint8_t> data, core::PacketContext& ctx) {
  // 1. Router advertisements.
  if (!data.empty() && (data[0] >> 4) == 6) {
    const std::int64_t wall = s.clock->wall_ns();
    const std::uint64_t now_ms = wall > 0 ? static_cast<std::uint64_t>(wall) / 1'000'000u : 0u;
    core::record_router_advertisement(*s.ra_store, data, now_ms);
  }

  // 2 to 6: domain, process, image path, provenance, lineage.
  steps_2_to_6(s, ctx);

  // 7. Packet analysis.
  if (!data.empty()) s.analysis->analyse(ctx, data);
}

std::shared_ptr<EnrichmentSources> system_enrichment_sources(std::shared_ptr<core::RaObservationStore> ra_store,
                                                             std::shared_ptr<const PidTupleTable> pid_table,
                                                             std::shared_ptr<const core::DomainMaps> domain_maps,
                                                             bool etw_listener_running) {
  // The process-wide objects live until the process ends; the handles below
  // share no ownership of them.
  const std::shared_ptr<void> none;
  auto resolver = std::make_shared<process::ProvenanceResolver>(
      std::shared_ptr<process::CodeSignatureChecker>(none, &process::code_signature_checker()),
      std::shared_ptr<process::ProcessProvenance>(none, &process::process_provenance()));
  resolver->start_worker();
  auto s = std::make_shared<EnrichmentSources>();
  s->ra_store = std::move(ra_store);
  // Aliases into the engine's record: the maps live as long as the sources do.
  s->ip_domains = std::shared_ptr<const core::IpDomainMap>(domain_maps, &domain_maps->ip);
  if (etw_listener_running) s->pid_domains = std::shared_ptr<const core::PidDomainMap>(domain_maps, &domain_maps->pid);
  s->pid_table = std::move(pid_table);
  s->provenance = std::move(resolver);
  return s;
}

PacketEnrichment make_packet_enrichment(std::shared_ptr<const EnrichmentSources> sources) {
  return [sources = std::move(sources)](std::span<const std::uint8_t> data, core::PacketContext& ctx) {
    enrich_packet(*sources, data, ctx);
  };
}

PidTupleObserver provenance_prefetch_observer(std::shared_ptr<process::ProvenanceResolver> provenance) {
  return [provenance = std::move(provenance)](std::uint32_t pid, const std::optional<std::string>& image_path) {
    provenance->prefetch(pid, image_path);
  };
}

}  // namespace quarnel::interception
