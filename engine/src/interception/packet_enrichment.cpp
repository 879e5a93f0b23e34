#include "interception/packet_enrichment.h"

#include "common/log.h"
#include "interception/conntrack.h"
#include "interception/pump_channels.h"
#include "process/provenance.h"

namespace quarnel::interception {

void enrich_packet(const EnrichmentSources& s, std::span<const std::uint8_t> data, core::PacketContext& ctx) {
  // 1. Router advertisements.
  if (!data.empty() && (data[0] >> 4) == 6) {
    const std::int64_t wall = s.clock->wall_ns();
    const std::uint64_t now_ms = wall > 0 ? static_cast<std::uint64_t>(wall) / 1'000'000u : 0u;
    core::record_router_advertisement(*s.ra_store, data, now_ms);
  }

  // 2. Domain.
  if (!ctx.domain) {
    if (auto d = s.ip_domains->lookup_fresh_domain(ctx.dst.ip, ctx.pid)) {
      LOG_TRACE(kPumpLogTarget, "IP->domain enrichment dst={} domain={}", config::format_ip_address(ctx.dst.ip), *d);
      ctx.domain = std::move(d);
    }
  }
  if (!ctx.domain && ctx.pid && s.pid_domains) {
    if (auto d = s.pid_domains->lookup_domain(*ctx.pid)) {
      LOG_TRACE(kPumpLogTarget, "PID→domain enrichment pid={} domain={}", *ctx.pid, *d);
      ctx.domain = std::move(d);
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
  if (ctx.pid && *ctx.pid != 0) proc = s.provenance->process_facts(*ctx.pid);
  if (!ctx.process_path && proc && proc->image_path) ctx.process_path = proc->image_path;

  // 5. Provenance of the executable.
  if (ctx.process_path) {
    const std::string& path = *ctx.process_path;
    const auto facts = s.provenance->image_facts(path);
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

  // 7. Packet analysis.
  if (!data.empty()) s.analysis->analyse(ctx, data);
}

std::shared_ptr<EnrichmentSources> system_enrichment_sources(std::shared_ptr<core::RaObservationStore> ra_store,
                                                             std::shared_ptr<const PidTupleTable> pid_table,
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
  s->ip_domains = std::shared_ptr<const core::IpDomainMap>(none, &core::ip_domain_map());
  if (etw_listener_running) s->pid_domains = std::shared_ptr<const core::PidDomainMap>(none, &core::pid_domain_map());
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
