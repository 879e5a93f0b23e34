#include "monitors/ra_monitor.h"

#include <algorithm>
#include <map>

#include <boost/asio/awaitable.hpp>

#include "bootstrap/dns_redirect_slot.h"
#include "bridge/sources/event_helpers.h"
#include "bridge/sources/source_context.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/time_text.h"
#include "common/written_value.h"
#include "platform/interface_dns.h"
#include "state/data_dir.h"
#include "state/status_records.h"

namespace quarnel::monitors {
namespace {

bool is_unspecified(const std::array<std::uint8_t, 16>& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

bool is_loopback6(const config::IpAddress& a) {
  config::IpAddress one = config::IpAddress::v6({});
  one.bytes[15] = 1;
  return a == one;
}

template <typename T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Milliseconds from `then` to `now`; 0 when `then` is later (a clock set back).
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

void sort_newest_first(std::vector<RaFinding>& findings) {
  std::stable_sort(findings.begin(), findings.end(),
                   [](const RaFinding& a, const RaFinding& b) { return a.at_ms > b.at_ms; });
}

// The re-pin of the system's DNS at the local resolver, on the runtime. The
// slot's lock is held for the whole PowerShell work, as every other user of
// the pin does.
common::Task<void> repin_loopback_dns(std::shared_ptr<bootstrap::DnsRedirectSlot> slot,
                                      std::function<void(bool)> done) {
  auto lock = co_await slot->lock();
  if (!lock) co_return;
  if (!lock->guard()) {
    LOG_INFO(kRaLogTarget, "NewRdnss response: DNS redirect not armed — alert only (no re-pin)");
    co_return;
  }
  const auto& guard = *lock->guard();
  auto pinned = platform::reassert_loopback_dns_pin(guard.runner(), guard.if_index, guard.dual_stack);
  lock.reset();
  if (!pinned) {
    LOG_ERROR(kRaLogTarget, "NewRdnss response: re-assert failed: {}", pinned.error().full_text());
    done(false);
    co_return;
  }
  done(true);
}

}  // namespace

std::string format_mac_address(const core::MacAddress& mac) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(17);
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xF];
  }
  return out;
}

RaFinding build_ra_finding(const RaAnomaly& anomaly, std::string_view source, std::uint64_t now_ms) {
  RaFinding f;
  f.source = std::string(source);
  f.at_ms = now_ms;
  std::visit(
      [&f](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, core::RaNewRouter>) {
          f.kind = "new_router";
          f.detail = config::format_ip_address(a.source);
          if (a.source_link_layer) f.detail += " (" + format_mac_address(*a.source_link_layer) + ")";
        } else if constexpr (std::is_same_v<A, core::RaNewRdnss>) {
          f.kind = "new_rdnss";
          f.detail = config::format_ip_address(a.address);
        } else if constexpr (std::is_same_v<A, core::RaNewPrefix>) {
          f.kind = "new_prefix";
          f.detail = config::format_ip_address(a.prefix.address) + "/" + std::to_string(a.prefix.length);
        } else if constexpr (std::is_same_v<A, RaMultipleRouters>) {
          f.kind = "multiple_routers";
          f.detail = std::to_string(a.advertising) + " advertising, " + std::to_string(a.trusted) + " trusted";
        } else {
          f.kind = "flood";
          f.detail = std::to_string(a.count) + " RAs/min";
        }
      },
      anomaly);
  return f;
}

RaOsSnapshot read_ra_os_snapshot(os::RouteTables& routes, os::AdapterTable& adapters) {
  RaOsSnapshot snap;
  // 1. Neighbours with a 6-byte link-layer address (a later row replaces).
  std::map<std::array<std::uint8_t, 16>, core::MacAddress> macs;
  if (auto rows = routes.ip_net_table(os::RouteFamily::v6)) {
    for (const auto& row : *rows) {
      if (row.physical_address_length != 6) continue;
      if (macs.size() >= kRaMaxNeighbours && !macs.contains(row.address)) continue;
      core::MacAddress mac{};
      std::copy_n(row.physical_address.begin(), 6, mac.begin());
      macs[row.address] = mac;
    }
  }
  // 2. Default routes' next hops, in table order, no repeats.
  if (auto rows = routes.ip_forward_table(os::RouteFamily::v6)) {
    for (const auto& row : *rows) {
      if (row.prefix_length != 0 || is_unspecified(row.next_hop)) continue;
      const auto hop = config::IpAddress::v6(row.next_hop);
      if (std::any_of(snap.routers.begin(), snap.routers.end(), [&](const RaRouter& r) { return r.address == hop; }))
        continue;
      if (snap.routers.size() >= kRaMaxRouters) break;
      RaRouter router{hop, std::nullopt};
      if (auto it = macs.find(row.next_hop); it != macs.end()) router.mac = it->second;
      snap.routers.push_back(router);
    }
  }
  // 3. The adapters' IPv6 DNS servers; ::1 is our own pin.
  const std::uint32_t flags = os::kGaaFlagSkipAnycast | os::kGaaFlagSkipMulticast;
  auto answer = adapters.get_adapters_addresses(os::kAfInet6, flags, kRaFirstAdapterBuffer);
  if (answer.rc == os::kErrorBufferOverflow)
    answer = adapters.get_adapters_addresses(os::kAfInet6, flags, answer.required_size);
  if (answer.rc != os::kErrorSuccess) return snap;
  for (const auto& adapter : answer.adapters) {
    for (const auto& server : adapter.dns_servers) {
      if (!server || server->family != os::kAfInet6 || server->address.size() != 16) continue;
      std::array<std::uint8_t, 16> bytes{};
      std::copy_n(server->address.begin(), 16, bytes.begin());
      const auto address = config::IpAddress::v6(bytes);
      if (is_loopback6(address)) {
        snap.dns_pinned = true;
      } else if (!contains(snap.dns, address) && snap.dns.size() < kRaMaxDnsServers) {
        snap.dns.push_back(address);
      }
    }
  }
  return snap;
}

// The status records are written, never read: fields holding records go
// through common::Written.
const common::RecordSpec<RaRouterRow>& record_spec(common::Tag<RaRouterRow>) {
  using R = RaRouterRow;
  static const auto spec =
      common::RecordSpec<R>("RaRouterRow").field("addr", &R::addr).field("mac", &R::mac).field("known", &R::known);
  return spec;
}

const common::RecordSpec<RaDnsRow>& record_spec(common::Tag<RaDnsRow>) {
  static const auto spec =
      common::RecordSpec<RaDnsRow>("RaDnsRow").field("addr", &RaDnsRow::addr).field("known", &RaDnsRow::known);
  return spec;
}

const common::RecordSpec<RaFinding>& record_spec(common::Tag<RaFinding>) {
  using R = RaFinding;
  static const auto spec = common::RecordSpec<R>("RaFinding")
                               .field("kind", &R::kind)
                               .field("detail", &R::detail)
                               .field("at_ms", &R::at_ms)
                               .field("source", &R::source);
  return spec;
}

const common::RecordSpec<RaMonitorStatus>& record_spec(common::Tag<RaMonitorStatus>) {
  using R = RaMonitorStatus;
  static const auto spec = common::RecordSpec<R>("RaMonitorStatus")
                               .field("available", &R::available)
                               .field("network", &R::network)
                               .field("network_trusted", &R::network_trusted)
                               .field("baselined", &R::baselined)
                               .field("baseline_seeded_ms", &R::baseline_seeded_ms)
                               .field<common::Written<std::vector<RaRouterRow>>>("routers", &R::routers)
                               .field<common::Written<std::vector<RaDnsRow>>>("advertised_dns", &R::advertised_dns)
                               .field<common::Written<std::vector<RaFinding>>>("findings", &R::findings)
                               .field("dns_pinned", &R::dns_pinned)
                               .field("packet_tap_active", &R::packet_tap_active)
                               .field("packet_ras_seen", &R::packet_ras_seen)
                               .field("last_poll_ms", &R::last_poll_ms)
                               .field("repin_count", &R::repin_count);
  return spec;
}

std::string ra_monitor_status_json(const RaMonitorStatus& s) { return common::write_json(s); }

// ---- the monitor ----

RaMonitor::RaMonitor(RaMonitorDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = common::system_clock();
  if (!deps_.routes) deps_.routes = os::system_route_tables();
  if (!deps_.adapters) deps_.adapters = os::system_adapter_table();
  if (!deps_.networks) deps_.networks = os::system_network_list();
  if (!deps_.cells) deps_.cells = &own_cells_;
  if (!deps_.baselines_path) deps_.baselines_path = [] { return state::data_dir_file(kRaBaselinesFileName); };
}

std::uint64_t RaMonitor::now_ms() const {
  const std::int64_t ms = deps_.clock->wall_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

NetworkIdentity RaMonitor::network_identity() { return query_network_identity(*deps_.networks); }

void RaMonitor::load_baselines(State& s) {
  if (s.baselines_loaded) return;
  s.baselines_loaded = true;  // a failed load is not retried in this process
  const auto path = deps_.baselines_path();
  if (!path) return;
  // Missing, unreadable or malformed: no baselines, silently.
  if (auto map = read_ra_baselines_file(*path)) s.baselines = std::move(*map);
}

void RaMonitor::save_baselines(const State& s) {
  const auto path = deps_.baselines_path();
  if (!path) return;
  if (auto written = write_ra_baselines_file(*path, s.baselines); !written)
    LOG_INFO(kRaLogTarget, "baseline persist failed ({}) — continuing in-memory", written.error().full_text());
}

void RaMonitor::record(State& s, const RaAnomaly& anomaly, std::string_view source, std::string_view origin,
                       Pass& pass) {
  RaFinding finding = build_ra_finding(anomaly, source, pass.now);
  std::string fold_key = finding.kind + "|" + std::string(origin);
  std::string key = finding.kind + ":" + finding.detail;
  auto it = s.suppression.find(key);
  const bool suppressed = it != s.suppression.end() && elapsed(pass.now, it->second) < kRaSuppressionMs;
  // Past the pass's bound a finding is only counted toward its fold (a
  // repeat still silenced), and the map takes no new key.
  if (pass.recorded >= kRaMaxFindingsPerPass) {
    if (suppressed) {
      it->second = pass.now;
    } else {
      s.folder.count(fold_key, pass.now);
    }
    return;
  }
  ++pass.recorded;
  if (it != s.suppression.end()) {
    it->second = pass.now;
  } else {
    if (s.suppression.size() >= kRaMaxSuppressionKeys) {
      std::erase_if(s.suppression, [&](const auto& kv) { return elapsed(pass.now, kv.second) >= kRaSuppressionMs; });
      if (s.suppression.size() >= kRaMaxSuppressionKeys) {
        // The key unseen the longest goes: at worst it alerts again.
        auto oldest = std::min_element(s.suppression.begin(), s.suppression.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        s.suppression.erase(oldest);
      }
    }
    s.suppression.emplace(std::move(key), pass.now);
  }
  if (source == "packet") {
    if (s.packet_findings.size() >= kRaPacketFindingsKept) s.packet_findings.pop_front();
    s.packet_findings.push_back(finding);
  }
  if (suppressed) return;
  if (std::holds_alternative<core::RaNewRdnss>(anomaly)) pass.repin = true;
  pass.alerts.push_back({std::move(finding), std::move(fold_key)});
}

std::vector<std::pair<std::string, std::string>> RaMonitor::fold_alerts(State& s, const Pass& pass) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& f : s.folder.take_ended(pass.now)) {
    if (!f.source) {
      out.emplace_back("alerts", std::to_string(f.count) + " more from other sources");
      continue;
    }
    const auto bar = f.source->find('|');
    out.emplace_back(f.source->substr(0, bar), std::to_string(f.count) + " more from " + f.source->substr(bar + 1));
  }
  for (const auto& a : pass.alerts)
    if (s.folder.admit(a.fold_key, pass.now)) out.emplace_back(a.finding.kind, a.finding.detail);
  return out;
}

std::size_t RaMonitor::suppression_keys() {
  std::lock_guard lock(mu_);
  return state_.suppression.size();
}

void RaMonitor::packet_view(State& s, const std::optional<std::string>& key, Pass& pass) {
  const auto* tap = deps_.cells->ra_packet_tap.get();
  if (tap == nullptr || !*tap) return;
  core::RaObservationStore& store = **tap;
  s.packet_tap_active = true;
  {
    std::lock_guard lock(store.mu);
    s.packet_ras_seen = store.total;
  }
  std::deque<core::RouterAdvertisement> taken;
  {
    std::lock_guard lock(store.mu);
    taken.swap(store.observations);
  }
  std::vector<std::uint64_t> times;
  {
    std::lock_guard lock(store.mu);
    times.assign(store.arrivals.begin(), store.arrivals.end());
  }

  if (key) {
    if (auto it = s.baselines.find(*key); it != s.baselines.end()) {
      StoredBaseline& entry = it->second;
      bool learned = false;
      const bool learning =
          entry.baseline.seeded && elapsed(pass.now, entry.seeded_ms) < kRaPrefixLearningMs;
      for (const auto& ra : taken) {
        // The baseline's own routers teach it their prefixes for a while
        // after seeding; nobody else does.
        if (learning && entry.baseline.routers.contains(ra.source)) {
          for (const auto& prefix : ra.prefixes) {
            if (entry.baseline.prefixes.size() >= kRaMaxBaselinePrefixes) break;
            learned |= entry.baseline.prefixes.insert(prefix).second;
          }
        }
        const std::string origin = config::format_ip_address(ra.source);
        for (const auto& item : core::ra_baseline_diff(ra, entry.baseline))
          std::visit([&](const auto& a) { record(s, RaAnomaly{a}, "packet", origin, pass); }, item);
      }
      if (learned) save_baselines(s);
    }
  }

  const std::uint64_t low = pass.now >= kRaFloodWindowMs ? pass.now - kRaFloodWindowMs : 0;
  const auto count = static_cast<std::uint64_t>(
      std::count_if(times.begin(), times.end(), [&](std::uint64_t t) { return t >= low && t <= pass.now; }));
  if (count >= kRaFloodThreshold)
    record(s, RaFlood{static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX))}, "packet", "packets",
           pass);
}

void RaMonitor::os_view(State& s, const std::optional<std::string>& key, const NetworkIdentity& identity,
                        const RaOsSnapshot& snap, Pass& pass) {
  if (key && !s.baselines.contains(*key) && !snap.routers.empty()) {
    if (s.baselines.size() >= kRaMaxBaselines) {
      LOG_WARN(kRaLogTarget, "baseline not seeded for {}: {} networks are baselined already", *key, kRaMaxBaselines);
    } else {
      StoredBaseline stored;
      for (const auto& r : snap.routers) stored.baseline.routers.insert(r.address);
      for (const auto& d : snap.dns) stored.baseline.rdnss.insert(d);
      stored.baseline.seeded = true;
      stored.seeded_ms = pass.now;
      s.baselines.insert_or_assign(*key, std::move(stored));
      save_baselines(s);
      LOG_INFO(kRaLogTarget, "baseline seeded for {}: {} router(s), {} resolver(s)", *key, snap.routers.size(),
               snap.dns.size());
    }
  }

  const StoredBaseline* entry = nullptr;
  if (key)
    if (auto it = s.baselines.find(*key); it != s.baselines.end()) entry = &it->second;

  std::vector<RaAnomaly> anomalies;
  if (entry) {
    // The snapshot as advertisements: one per router, then one carrying the
    // DNS servers.
    auto collect = [&](const core::RouterAdvertisement& ra) {
      for (const auto& item : core::ra_baseline_diff(ra, entry->baseline))
        std::visit([&](const auto& a) { anomalies.emplace_back(a); }, item);
    };
    for (const auto& r : snap.routers) {
      core::RouterAdvertisement ra;
      ra.source = r.address;
      ra.router_lifetime = 1;
      ra.source_link_layer = r.mac;
      collect(ra);
    }
    core::RouterAdvertisement servers;
    servers.source = config::IpAddress::v6({});
    servers.rdnss = snap.dns;
    collect(servers);
    if (entry->baseline.seeded && snap.routers.size() >= 2 && snap.routers.size() > entry->baseline.routers.size())
      anomalies.emplace_back(RaMultipleRouters{snap.routers.size(), entry->baseline.routers.size()});
  }
  for (const auto& a : anomalies) record(s, a, "poll", "the system's tables", pass);

  s.available = true;
  if (identity.available && identity.name)
    s.network = identity.name;
  else if (identity.available)
    s.network = identity.category;
  else
    s.network.reset();
  s.network_trusted = identity.available && identity.trusted;
  s.baselined = entry != nullptr && entry->baseline.seeded;
  s.baseline_seeded_ms = entry ? std::optional(entry->seeded_ms) : std::nullopt;
  s.dns_pinned = snap.dns_pinned;
  s.last_poll_ms = pass.now;
  s.routers.clear();
  for (const auto& r : snap.routers) {
    RaRouterRow row;
    row.addr = config::format_ip_address(r.address);
    if (r.mac) row.mac = format_mac_address(*r.mac);
    row.known = s.baselined && entry->baseline.routers.contains(r.address);
    s.routers.push_back(std::move(row));
  }
  s.advertised_dns.clear();
  for (const auto& d : snap.dns)
    s.advertised_dns.push_back({config::format_ip_address(d), s.baselined && entry->baseline.rdnss.contains(d)});

  s.findings.clear();
  for (const auto& a : anomalies) s.findings.push_back(build_ra_finding(a, "poll", pass.now));
  s.findings.insert(s.findings.end(), s.packet_findings.begin(), s.packet_findings.end());
  sort_newest_first(s.findings);

  std::erase_if(s.suppression, [&](const auto& kv) { return elapsed(pass.now, kv.second) >= kRaSuppressionMs; });
}

void RaMonitor::poll_once(bool os_pass) {
  Pass pass;
  std::vector<std::pair<std::string, std::string>> alerts;
  pass.now = now_ms();
  // The queries of the system come first, outside the lock: a hanging one
  // must not stall the status command.
  const NetworkIdentity identity = network_identity();
  const std::optional<std::string> key = ra_network_key(identity);
  std::optional<RaOsSnapshot> snap;
  if (os_pass) snap = read_ra_os_snapshot(*deps_.routes, *deps_.adapters);

  {
    std::lock_guard lock(mu_);
    State& s = state_;
    load_baselines(s);
    packet_view(s, key, pass);
    if (snap) {
      os_view(s, key, identity, *snap, pass);
    } else {
      std::vector<RaFinding> findings;
      for (const auto& f : s.findings)
        if (f.source == "poll") findings.push_back(f);
      findings.insert(findings.end(), s.packet_findings.begin(), s.packet_findings.end());
      sort_newest_first(findings);
      s.findings = std::move(findings);
    }
    alerts = fold_alerts(s, pass);
  }

  for (const auto& [kind, detail] : alerts) push_alert(kind, detail);
  if (pass.repin) respond_new_rdnss(pass.now);
}

void RaMonitor::respond_new_rdnss(std::uint64_t now) {
  {
    std::lock_guard lock(mu_);
    if (elapsed(now, state_.last_repin_attempt_ms) < kRaRepinIntervalMs) return;
    state_.last_repin_attempt_ms = now;
  }
  std::shared_ptr<bootstrap::DnsRedirectSlot> slot;
  if (const auto* cell = deps_.cells->dns_redirect_guard.get()) slot = cell->lock();
  if (!slot || !deps_.spawn) {
    LOG_INFO(kRaLogTarget, "NewRdnss response: DNS redirect guard not live — alert only (no re-pin)");
    return;
  }
  std::weak_ptr<RaMonitor> self = weak_from_this();
  auto done = [self](bool pinned) {
    if (!pinned) return;
    auto monitor = self.lock();
    if (!monitor) return;
    monitor->repin_count_.fetch_add(1, std::memory_order_relaxed);
    LOG_INFO(kRaLogTarget, "NewRdnss response: loopback DNS pin re-asserted");
    monitor->push_alert("response", "DNS pin re-asserted (both families)");
  };
  deps_.spawn(repin_loopback_dns(std::move(slot), std::move(done)));
}

void RaMonitor::push_alert(std::string_view kind, std::string_view detail) {
  if (!deps_.shell) return;
  state::FlowLogEntry entry;
  entry.timestamp = common::format_epoch_ms(now_ms());
  entry.verdict = "Drop";
  entry.src_ip = std::string(detail);
  entry.dst_ip = "router-health";
  entry.dst_port = 0;
  entry.protocol = "Icmp";
  entry.direction = "Inbound";
  entry.process_name = "router-health " + std::string(kind);
  entry.src_is_bogon = false;
  entry.dst_is_bogon = false;
  auto shell = deps_.shell->lock();
  if (shell.poisoned()) return;
  const std::size_t length = bridge::append_recent_event(shell->recent_events, std::move(entry));
  shell->stats.log_buffer_len = state::saturate_u32(length);
}

RaMonitorStatus RaMonitor::status() {
  RaMonitorStatus out;
  {
    std::lock_guard lock(mu_);
    const State& s = state_;
    out.available = s.available;
    out.network = s.network;
    out.network_trusted = s.network_trusted;
    out.baselined = s.baselined;
    out.baseline_seeded_ms = s.baseline_seeded_ms;
    out.routers = s.routers;
    out.advertised_dns = s.advertised_dns;
    out.findings = s.findings;
    out.dns_pinned = s.dns_pinned;
    out.packet_tap_active = s.packet_tap_active;
    out.packet_ras_seen = s.packet_ras_seen;
    out.last_poll_ms = s.last_poll_ms;
  }
  out.repin_count = repin_count();
  return out;
}

RaMonitorStatus RaMonitor::rebaseline(bool all) {
  const std::optional<std::string> key = ra_network_key(network_identity());
  {
    std::lock_guard lock(mu_);
    State& s = state_;
    load_baselines(s);
    if (all) {
      s.baselines.clear();
      save_baselines(s);
    } else if (key) {
      s.baselines.erase(*key);
      save_baselines(s);
    }
    s.suppression.clear();
    s.packet_findings.clear();
  }
  poll_once(true);
  return status();
}

void RaMonitor::run(const common::CancellationToken& stop) {
  for (std::uint64_t pass = 0; !stop.is_cancelled(); ++pass) {
    poll_once(pass % 3 == 0);
    if (stop.wait_for(std::chrono::milliseconds(kRaPassPauseMs))) break;
  }
}

std::shared_ptr<RaMonitor> spawn_ra_monitor(RaMonitorDeps deps, MonitorThreads& threads) {
  auto monitor = std::make_shared<RaMonitor>(std::move(deps));
  (void)threads.spawn("ra-monitor", [monitor](const common::CancellationToken& stop) { monitor->run(stop); });
  return monitor;
}

}  // namespace quarnel::monitors
