#include "os/wfp_sim.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace quarnel::os {

namespace st = wfp_status;

namespace {

std::size_t idx(WfpCall call) { return static_cast<std::size_t>(call); }

std::uint32_t v4_host(const std::array<std::uint8_t, 16>& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

bool prefix_equal(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, unsigned prefix) {
  prefix = std::min(prefix, 128u);
  const unsigned full = prefix / 8, rest = prefix % 8;
  for (unsigned i = 0; i < full; ++i)
    if (a[i] != b[i]) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

bool condition_matches(const WfpCondition& c, const WfpConnectAttempt& a, const std::vector<std::uint8_t>& app_id,
                       bool v6) {
  const WfpValue& v = c.value;
  switch (c.field) {
    case WfpConditionField::AleAppId:
      return c.match == WfpMatch::Equal && v.type == WfpValueType::ByteBlob && a.app_path && v.blob == app_id;
    case WfpConditionField::IpRemoteAddress:
      if (c.match != WfpMatch::Equal) return false;
      if (!v6 && v.type == WfpValueType::Uint32) return v.number == v4_host(a.remote_addr);
      if (!v6 && v.type == WfpValueType::V4AddrMask) return (v.v4_addr & v.v4_mask) == (v4_host(a.remote_addr) & v.v4_mask);
      if (v6 && v.type == WfpValueType::ByteArray16) return v.bytes == a.remote_addr;
      if (v6 && v.type == WfpValueType::V6AddrMask) return prefix_equal(v.bytes, a.remote_addr, v.v6_prefix);
      return false;
    case WfpConditionField::IpRemotePort:
      if (c.match == WfpMatch::Equal && v.type == WfpValueType::Uint16) return v.number == a.remote_port;
      if (c.match == WfpMatch::Range && v.type == WfpValueType::Range)
        return a.remote_port >= v.range_low && a.remote_port <= v.range_high;
      return false;
    case WfpConditionField::IpProtocol:
      return c.match == WfpMatch::Equal && v.type == WfpValueType::Uint8 && v.number == a.ip_protocol;
  }
  return false;
}

// Explicit weights (0..15) rank above every automatic one; automatic weights
// rank by condition count.
std::uint64_t effective_weight(const WfpFilterRecord& f) {
  if (f.weight) return (std::uint64_t{*f.weight} + 1) << 56;
  return f.conditions.size();
}

}  // namespace

SimulatedWfpEngine::SimulatedWfpEngine(std::shared_ptr<const common::Clock> clock) : clock_(std::move(clock)) {}

WfpStatus SimulatedWfpEngine::State::enter(WfpCall call) {
  ++calls[idx(call)];
  if (failing_always[idx(call)]) return *failing_always[idx(call)];
  auto& q = failures[idx(call)];
  if (q.empty()) return st::kOk;
  const WfpStatus s = q.front();
  q.pop_front();
  return s;
}

std::optional<WfpHandle> SimulatedWfpEngine::State::owner_for(WfpHandle engine) const {
  auto it = sessions.find(engine);
  if (it != sessions.end() && it->second.dynamic) return engine;
  return std::nullopt;
}

void SimulatedWfpEngine::State::drop_owned(WfpHandle engine) {
  std::erase_if(filters, [&](const auto& kv) { return kv.second.owner == engine; });
  std::erase_if(sublayers, [&](const auto& kv) { return kv.second.owner == engine; });
  std::erase_if(filter_enums, [&](const auto& kv) { return kv.second.engine == engine; });
  std::erase_if(event_enums, [&](const auto& kv) { return kv.second.engine == engine; });
}

void SimulatedWfpEngine::State::append_event(WfpNetEvent event) {
  if (events.size() >= kNetEventLogCap) events.pop_front();
  events.push_back(std::move(event));
}

WfpStatus SimulatedWfpEngine::engine_open(const WfpSessionRecord& session, WfpHandle& engine) {
  auto sim = state_.lock();
  if (auto s = sim->enter(WfpCall::EngineOpen)) return s;
  engine = sim->next_handle++;
  sim->sessions[engine] = Session{(session.flags & kWfpSessionFlagDynamic) != 0};
  return st::kOk;
}

WfpStatus SimulatedWfpEngine::engine_close(WfpHandle engine) {
  auto sim = state_.lock();
  if (auto s = sim->enter(WfpCall::EngineClose)) return s;
  if (!sim->valid_engine(engine)) return st::kInvalidHandle;
  sim->drop_owned(engine);
  sim->sessions.erase(engine);
  return st::kOk;
}

WfpStatus SimulatedWfpEngine::engine_get_option(WfpHandle engine, WfpEngineOption, std::optional<WfpValue>& value) {
  auto sim = state_.lock();
  if (auto s = sim->enter(WfpCall::EngineGetOption)) return s;
  if (!sim->valid_engine(engine)) return st::kInvalidHandle;
  value = sim->collect;
  return st::kOk;
}

WfpStatus SimulatedWfpEngine::engine_set_option(WfpHandle engine, WfpEngineOption, const WfpValue& value) {
  auto sim = state_.lock();
  if (auto s = sim->enter(WfpCall::EngineSetOption)) return s;
  if (!sim->valid_engine(engine)) return st::kInvalidHandle;
  if (value.type != WfpValueType::Uint32) return st::kInvalidParameter;
  sim->collect = value;
  return st::kOk;
}

WfpStatus SimulatedWfpEngine::sublayer_add(WfpHandle engine, const WfpSublayerRecord& sublayer) {
  auto sim = state_.lock();
  if (auto s = sim->enter(WfpCall::SublayerAdd)) return s;
  if (!sim->valid_engine(engine)) return st::kInvalidHandle;
  const auto owner = sim->owner_for(engine);
  if (owner && (sublayer.flags & kWfpSublayerFlagPersistent)) return st::kDynamicSessionInProgress;
  if (sim->sublayers.contains(sublayer.key.bytes)) return st::kAlreadyExists;
  sim->sublayers[sublayer.key.bytes] = Sublayer{sublayer, owner};
  return st::kOk;
}

WfpStatus SimulatedWfpEngine::sublayer_delete_by_key(WfpHandle engine, const WfpGuid& key) {
  auto sim = state_.lock();
  if (auto s = sim->enter(WfpCall::SublayerDeleteByKey)) return s;
  if (!sim->valid_engine(engine)) return st::kInvalidHandle;
  if (!sim->sublayers.contains(key.bytes)) return st::kSublayerNotFound;
  for (const auto& [id, f] : sim->filters)
    if (f.record.sublayer_key == key) return st::kInUse;
  sim->sublayers.erase(key.bytes);
  return st::kOk;
}

std::vector<std::uint8_t> SimulatedWfpEngine::app_id_of(std::string_view path) {
  std::vector<std::uint8_t> blob;
  blob.reserve(path.size() * 2 + 2);
  for (char c : path) {
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    blob.push_back(static_cast<std::uint8_t>(l));
    blob.push_back(0);
  }
  blob.push_back(0);
  blob.push_back(0);
  return blob;
}

WfpStatus SimulatedWfpEngine::get_app_id_from_file_name(std::string_view path,
                                                        std::optional<std::vector<std::uint8_t>>& blob) {
  auto sim = state_.lock();
  if (auto s = sim->enter(WfpCall::GetAppIdFromFileName)) return s;
  std::error_code ec;
  const bool exists = sim->app_files.contains(std::string(path)) ||
                      (!path.empty() && std::filesystem::is_regular_file(std::filesystem::path(path), ec));
  if (!exists) return st::kFileNotFound;
  blob = app_id_of(path);
  return st::kOk;
}

WfpStatus SimulatedWfpEngine::filter_add(WfpHandle engine, const WfpFilterRecord& filter, std::uint64_t& id) {
  auto sim = state_.lock();
  if (auto s = sim->enter(WfpCall::FilterAdd)) return s;
  if (!sim->valid_engine(engine)) return st::kInvalidHandle;
  const auto owner = sim->owner_for(engine);
  if (owner && (filter.flags & kWfpFilterFlagPersistent)) return st::kDynamicSessionInProgress;
  if (!sim->sublayers.contains(filter.sublayer_key.bytes)) return st::kSublayerNotFound;
  if (filter.weight && *filter.weight > 15) return st::kInvalidParameter;
  WfpHeldFilter held{filter, owner};
  held.record.filter_id = sim->next_filter_id++;
  id = held.record.filter_id;
  sim->filters[id] = std::move(held);
  return st::kOk;
}

WfpStatus SimulatedWfpEngine::filter_delete_by_id(WfpHandle engine, std::uint64_t id) {
  auto sim = state_.lock();
  if (auto s = sim->enter(WfpCall::FilterDeleteById)) return s;
  if (!sim->valid_engine(engine)) return st::kInvalidHandle;
  return sim->filters.erase(id) ? st::kOk : st::kFilterNotFound;
}

WfpStatus SimulatedWfpEngine::filter_create_enum_handle(WfpHandle engine, WfpHandle& enumeration) {
  auto sim = state_.lock();
  if (auto s = sim->enter(WfpCall::FilterCreateEnumHandle)) return s;
  if (!sim->valid_engine(engine)) return st::kInvalidHandle;
  FilterEnumState e{engine, {}, 0};
  for (const auto& [fid, f] : sim->filters) e.items.push_back(f.record);
  enumeration = sim->next_handle++;
  sim->filter_enums[enumeration] = std::move(e);
  return st::kOk;
}

WfpStatus SimulatedWfpEngine::filter_enum(WfpHandle engine, WfpHandle enumeration, std::uint32_t requested,
                                          std::vector<WfpFilterRecord>& out) {
  auto sim = state_.lock();
  if (auto s = sim->enter(WfpCall::FilterEnum)) return s;
  if (!sim->valid_engine(engine)) return st::kInvalidHandle;
  auto it = sim->filter_enums.find(enumeration);
  if (it == sim->filter_enums.end() || it->second.engine != engine) return st::kInvalidEnumerator;
  auto& e = it->second;
  out.clear();
  while (e.pos < e.items.size() && out.size() < requested) out.push_back(e.items[e.pos++]);
  return st::kOk;
}

WfpStatus SimulatedWfpEngine::filter_destroy_enum_handle(WfpHandle engine, WfpHandle enumeration) {
  auto sim = state_.lock();
  if (auto s = sim->enter(WfpCall::FilterDestroyEnumHandle)) return s;
  if (!sim->valid_engine(engine)) return st::kInvalidHandle;
  return sim->filter_enums.erase(enumeration) ? st::kOk : st::kInvalidEnumerator;
}

WfpStatus SimulatedWfpEngine::net_event_create_enum_handle(WfpHandle engine, const WfpNetEventTemplate& window,
                                                           WfpHandle& enumeration) {
  auto sim = state_.lock();
  if (auto s = sim->enter(WfpCall::NetEventCreateEnumHandle)) return s;
  if (!sim->valid_engine(engine)) return st::kInvalidHandle;
  if (!sim->collect || sim->collect->type != WfpValueType::Uint32 || sim->collect->number == 0)
    return st::kNetEventsDisabled;
  EventEnumState e{engine, {}, 0};
  for (const auto& ev : sim->events)
    if (ev.header.time >= window.start_time && ev.header.time <= window.end_time) e.items.push_back(ev);
  std::stable_sort(e.items.begin(), e.items.end(),
                   [](const WfpNetEvent& a, const WfpNetEvent& b) { return a.header.time < b.header.time; });
  enumeration = sim->next_handle++;
  sim->event_enums[enumeration] = std::move(e);
  return st::kOk;
}

WfpStatus SimulatedWfpEngine::net_event_enum(WfpHandle engine, WfpHandle enumeration, std::uint32_t requested,
                                             std::vector<WfpNetEvent>& out) {
  auto sim = state_.lock();
  if (auto s = sim->enter(WfpCall::NetEventEnum)) return s;
  if (!sim->valid_engine(engine)) return st::kInvalidHandle;
  auto it = sim->event_enums.find(enumeration);
  if (it == sim->event_enums.end() || it->second.engine != engine) return st::kInvalidEnumerator;
  auto& e = it->second;
  out.clear();
  while (e.pos < e.items.size() && out.size() < requested) out.push_back(e.items[e.pos++]);
  return st::kOk;
}

WfpStatus SimulatedWfpEngine::net_event_destroy_enum_handle(WfpHandle engine, WfpHandle enumeration) {
  auto sim = state_.lock();
  if (auto s = sim->enter(WfpCall::NetEventDestroyEnumHandle)) return s;
  if (!sim->valid_engine(engine)) return st::kInvalidHandle;
  return sim->event_enums.erase(enumeration) ? st::kOk : st::kInvalidEnumerator;
}

void SimulatedWfpEngine::fail(WfpCall call, WfpStatus status, std::uint32_t times) {
  auto sim = state_.lock();
  if (times == kAlways) {
    sim->failing_always[idx(call)] = status;
    return;
  }
  for (std::uint32_t i = 0; i < times; ++i) sim->failures[idx(call)].push_back(status);
}

void SimulatedWfpEngine::clear_failures() {
  auto sim = state_.lock();
  for (auto& q : sim->failures) q.clear();
  for (auto& a : sim->failing_always) a.reset();
}

std::uint64_t SimulatedWfpEngine::hold_foreign_filter(WfpFilterRecord filter) {
  auto sim = state_.lock();
  if (!sim->sublayers.contains(filter.sublayer_key.bytes))
    sim->sublayers[filter.sublayer_key.bytes] = Sublayer{WfpSublayerRecord{filter.sublayer_key, "foreign", 0, 0}, {}};
  filter.filter_id = sim->next_filter_id++;
  const auto id = filter.filter_id;
  sim->filters[id] = WfpHeldFilter{std::move(filter), std::nullopt};
  return id;
}

void SimulatedWfpEngine::add_app_file(std::string path) {
  auto sim = state_.lock();
  sim->app_files.insert(std::move(path));
}

void SimulatedWfpEngine::set_collect_option(std::optional<WfpValue> value) {
  auto sim = state_.lock();
  sim->collect = std::move(value);
}

WfpClassifyResult SimulatedWfpEngine::classify(const WfpConnectAttempt& a) {
  auto sim = state_.lock();
  const bool v6 = a.ip_version == WfpIpVersion::V6;
  const WfpLayer layer = a.inbound ? (v6 ? WfpLayer::AleAuthRecvAcceptV6 : WfpLayer::AleAuthRecvAcceptV4)
                                   : (v6 ? WfpLayer::AleAuthConnectV6 : WfpLayer::AleAuthConnectV4);
  const std::vector<std::uint8_t> app_id = a.app_path ? app_id_of(*a.app_path) : std::vector<std::uint8_t>{};

  // Sublayers heaviest first; each decides by its heaviest matching filter.
  std::vector<const Sublayer*> order;
  for (const auto& [k, s] : sim->sublayers) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(),
                   [](const Sublayer* x, const Sublayer* y) { return x->record.weight > y->record.weight; });
  std::optional<std::uint64_t> first_permit, block;
  for (const Sublayer* s : order) {
    const WfpFilterRecord* best = nullptr;
    for (const auto& [id, f] : sim->filters) {
      const auto& r = f.record;
      if (r.layer != layer || !(r.sublayer_key == s->record.key)) continue;
      bool all = true;
      for (const auto& c : r.conditions) all = all && condition_matches(c, a, app_id, v6);
      if (!all) continue;
      if (!best || effective_weight(r) > effective_weight(*best)) best = &r;
    }
    if (!best) continue;
    if (best->action == WfpActionType::Block) {
      block = best->filter_id;
      break;
    }
    if (!first_permit) first_permit = best->filter_id;
  }
  if (!block) return WfpClassifyResult{WfpActionType::Permit, first_permit};

  if (sim->collect && sim->collect->type == WfpValueType::Uint32 && sim->collect->number != 0) {
    namespace fl = wfp_net_event_flag;
    WfpNetEvent ev;
    ev.type = WfpNetEventType::ClassifyDrop;
    ev.filter_id = *block;
    ev.layer = layer;
    auto& h = ev.header;
    h.time = filetime_from_unix_ns(clock_->wall_ns());
    h.flags = fl::kIpVersionSet | fl::kIpProtocolSet | fl::kLocalAddrSet | fl::kRemoteAddrSet | fl::kLocalPortSet |
              fl::kRemotePortSet;
    h.ip_version = a.ip_version;
    h.ip_protocol = a.ip_protocol;
    if (v6) {
      h.local_v6 = a.local_addr;
      h.remote_v6 = a.remote_addr;
    } else {
      h.local_v4 = v4_host(a.local_addr);
      h.remote_v4 = v4_host(a.remote_addr);
    }
    h.local_port = a.local_port;
    h.remote_port = a.remote_port;
    if (a.app_path) {
      h.flags |= fl::kAppIdSet;
      h.app_id = app_id;
    }
    sim->append_event(std::move(ev));
  }
  return WfpClassifyResult{WfpActionType::Block, block};
}

void SimulatedWfpEngine::log_net_event(WfpNetEvent event) {
  auto sim = state_.lock();
  sim->append_event(std::move(event));
}

void SimulatedWfpEngine::restart_service() {
  auto sim = state_.lock();
  std::erase_if(sim->filters, [](const auto& kv) { return !(kv.second.record.flags & kWfpFilterFlagPersistent); });
  std::erase_if(sim->sublayers, [](const auto& kv) { return !(kv.second.record.flags & kWfpSublayerFlagPersistent); });
  sim->sessions.clear();
  sim->filter_enums.clear();
  sim->event_enums.clear();
}

std::vector<WfpHeldFilter> SimulatedWfpEngine::filters() const {
  auto sim = state_.lock();
  std::vector<WfpHeldFilter> out;
  for (const auto& [id, f] : sim->filters) out.push_back(f);
  return out;
}

std::vector<WfpSublayerRecord> SimulatedWfpEngine::sublayers() const {
  auto sim = state_.lock();
  std::vector<WfpSublayerRecord> out;
  for (const auto& [k, s] : sim->sublayers) out.push_back(s.record);
  return out;
}

std::vector<WfpNetEvent> SimulatedWfpEngine::net_events() const {
  auto sim = state_.lock();
  return {sim->events.begin(), sim->events.end()};
}

std::optional<WfpValue> SimulatedWfpEngine::collect_option() const {
  auto sim = state_.lock();
  return sim->collect;
}

std::size_t SimulatedWfpEngine::open_handles() const {
  auto sim = state_.lock();
  return sim->sessions.size();
}

std::uint64_t SimulatedWfpEngine::calls(WfpCall call) const {
  auto sim = state_.lock();
  return sim->calls[idx(call)];
}

std::shared_ptr<SimulatedWfpEngine> simulated_wfp_engine() {
  static const auto engine = std::make_shared<SimulatedWfpEngine>();
  return engine;
}

}  // namespace quarnel::os
