#include "interception/wfp_filters.h"

#include <span>
#include <unordered_set>
#include <utility>

#include <fmt/core.h>

#include "config/ip_address.h"
#include "core/address.h"

namespace quarnel::interception {

namespace {

using os::WfpCondition;
using os::WfpConditionField;
using os::WfpLayer;
using os::WfpMatch;
using os::WfpValue;
using os::WfpValueType;

std::uint32_t host_order(const std::array<std::uint8_t, 4>& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

std::string v4_text(const WfpV4Network& n) {
  return fmt::format("{}.{}.{}.{}/{}", n.addr[0], n.addr[1], n.addr[2], n.addr[3], n.prefix);
}

std::string v6_text(const WfpV6Network& n) {
  return config::format_ip_address(config::IpAddress::v6(n.addr)) + "/" + std::to_string(n.prefix);
}

// The conditions of one filter on `layer`, in their fixed order.
std::vector<WfpCondition> conditions_for(const WfpFilterSpec& spec, WfpLayer layer,
                                         const std::optional<std::vector<std::uint8_t>>& app_id) {
  std::vector<WfpCondition> out;
  if (app_id) {
    WfpCondition c{WfpConditionField::AleAppId, WfpMatch::Equal, {}};
    c.value.type = WfpValueType::ByteBlob;
    c.value.blob = *app_id;
    out.push_back(std::move(c));
  }
  const bool v6 = os::wfp_layer_is_v6(layer);
  if (!v6 && narrows_v4(spec)) {
    WfpCondition c{WfpConditionField::IpRemoteAddress, WfpMatch::Equal, {}};
    const auto& n = *spec.remote_v4;
    if (n.prefix >= 32) {
      c.value = WfpValue::uint32(host_order(n.addr));
    } else {
      c.value.type = WfpValueType::V4AddrMask;
      c.value.v4_addr = host_order(n.addr);
      c.value.v4_mask = 0xFFFFFFFFu << (32 - n.prefix);
    }
    out.push_back(std::move(c));
  }
  if (v6 && narrows_v6(spec)) {
    WfpCondition c{WfpConditionField::IpRemoteAddress, WfpMatch::Equal, {}};
    const auto& n = *spec.remote_v6;
    c.value.bytes = n.addr;
    if (n.prefix >= 128) {
      c.value.type = WfpValueType::ByteArray16;
    } else {
      c.value.type = WfpValueType::V6AddrMask;
      c.value.v6_prefix = n.prefix;
    }
    out.push_back(std::move(c));
  }
  if (spec.remote_ports) {
    const auto [low, high] = *spec.remote_ports;
    if (low == high) {
      out.push_back(WfpCondition{WfpConditionField::IpRemotePort, WfpMatch::Equal, WfpValue::uint16(low)});
    } else {
      WfpCondition c{WfpConditionField::IpRemotePort, WfpMatch::Range, {}};
      c.value.type = WfpValueType::Range;
      c.value.range_low = low;
      c.value.range_high = high;
      out.push_back(std::move(c));
    }
  }
  if (spec.protocol)
    out.push_back(WfpCondition{WfpConditionField::IpProtocol, WfpMatch::Equal, WfpValue::uint8(*spec.protocol)});
  return out;
}

FilterAttribution attribution_of(const WfpFilterSpec& spec) {
  return FilterAttribution{spec.app_path ? *spec.app_path : std::string(kAnyApp), spec.rule_id};
}

}  // namespace

bool narrows_v4(const WfpFilterSpec& spec) noexcept { return spec.remote_v4 && spec.remote_v4->prefix != 0; }
bool narrows_v6(const WfpFilterSpec& spec) noexcept { return spec.remote_v6 && spec.remote_v6->prefix != 0; }

const os::WfpGuid& product_sublayer_key() {
  static const os::WfpGuid key = *os::WfpGuid::parse(kProductSublayerKeyText);
  return key;
}

std::size_t WfpSession::filter_count() const {
  std::size_t n = 0;
  for (const auto& [sig, ids] : installed) n += ids.size();
  return n + undeleted.size();
}

common::Result<WfpOpened> open_wfp_sublayer(os::WfpEngine& api, bool persistent) {
  os::WfpSessionRecord session;
  session.flags = persistent ? 0 : os::kWfpSessionFlagDynamic;
  os::WfpHandle engine = 0;
  if (const auto s = api.engine_open(session, engine); s != os::wfp_status::kOk)
    return common::fail(fmt::format("FwpmEngineOpen0 failed: {}", s));
  os::WfpSublayerRecord sublayer;
  sublayer.key = product_sublayer_key();
  sublayer.display_name = std::string(kProductSublayerName);
  sublayer.flags = persistent ? os::kWfpSublayerFlagPersistent : 0;
  sublayer.weight = kProductSublayerWeight;
  const auto s = api.sublayer_add(engine, sublayer);
  return WfpOpened{engine, s == os::wfp_status::kOk || s == os::wfp_status::kAlreadyExists, persistent};
}

std::string filter_signature(const WfpFilterSpec& spec) {
  std::string out = spec.app_path ? core::unicode_lower(*spec.app_path) : std::string(kAnyApp);
  out += spec.action == WfpFilterAction::Block ? "|Block|" : "|Allow|";
  out += narrows_v4(spec) ? "v4:" + v4_text(*spec.remote_v4) : "-";
  out += '|';
  out += narrows_v6(spec) ? "v6:" + v6_text(*spec.remote_v6) : "-";
  out += '|';
  out += spec.remote_ports ? fmt::format("p:{}-{}", spec.remote_ports->first, spec.remote_ports->second) : "-";
  out += '|';
  out += spec.protocol ? fmt::format("ip:{}", *spec.protocol) : "-";
  out += '|';
  out += spec.direction ? (*spec.direction ? "in" : "out") : "-";
  out += '|';
  out += spec.weight ? fmt::format("w:{}", *spec.weight) : "-";
  return out;
}

std::vector<os::WfpLayer> wfp_layers_for(const WfpFilterSpec& spec) {
  using L = WfpLayer;
  std::vector<std::pair<L, L>> pairs;
  if (!spec.direction) {
    pairs = {{L::AleAuthRecvAcceptV4, L::AleAuthRecvAcceptV6}, {L::AleAuthConnectV4, L::AleAuthConnectV6}};
  } else if (*spec.direction) {
    pairs = {{L::AleAuthRecvAcceptV4, L::AleAuthRecvAcceptV6}};
  } else {
    pairs = {{L::AleAuthConnectV4, L::AleAuthConnectV6}};
  }
  const bool v4 = narrows_v4(spec), v6 = narrows_v6(spec);
  std::vector<L> out;
  for (const auto& [l4, l6] : pairs) {
    if (v4 && !v6) {
      out.push_back(l4);
    } else if (v6 && !v4) {
      out.push_back(l6);
    } else {
      out.push_back(l4);
      out.push_back(l6);
    }
  }
  return out;
}

namespace {

// Deletes `ids`; those WFP refuses to delete join the session's `undeleted`
// (and keep their attribution), the rest leave the registry. A filter WFP no
// longer knows is gone, which is what deleting it was for.
std::uint64_t delete_filters(WfpSession& session, std::span<const std::uint64_t> ids, WfpFilterRegistry& registry) {
  std::vector<std::uint64_t> deleted;
  deleted.reserve(ids.size());
  for (const auto id : ids) {
    const auto s = session.api->filter_delete_by_id(session.engine, id);
    if (s == os::wfp_status::kOk || s == os::wfp_status::kFilterNotFound) {
      deleted.push_back(id);
    } else {
      session.undeleted.push_back(id);
    }
  }
  auto guard = registry.lock_wfp_filter_registry();
  if (!guard.poisoned())
    for (const auto id : deleted) guard->erase(id);
  return deleted.size();
}

}  // namespace

common::Result<WfpSyncCounts> sync_wfp_app_filters(WfpSession& session, const std::vector<WfpFilterSpec>& specs,
                                                   WfpFilterRegistry& registry) {
  std::unordered_set<std::string> wanted;
  std::vector<std::string> signatures;
  signatures.reserve(specs.size());
  for (const auto& spec : specs) wanted.insert(signatures.emplace_back(filter_signature(spec)));

  WfpSyncCounts counts;
  // Earlier passes' filters that would not go: they may still block or
  // allow what nobody wants any more.
  if (!session.undeleted.empty()) {
    const auto retry = std::exchange(session.undeleted, {});
    counts.removed += delete_filters(session, retry, registry);
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& spec = specs[i];
    if (session.installed.contains(signatures[i])) continue;
    if (!session.sublayer_registered) return common::fail("Quarnel WFP sublayer not registered");
    std::optional<std::vector<std::uint8_t>> app_id;
    if (spec.app_path) {
      const auto s = session.api->get_app_id_from_file_name(*spec.app_path, app_id);
      if (s != os::wfp_status::kOk || !app_id)
        return common::fail(fmt::format("FwpmGetAppIdFromFileName0('{}') failed: {} (does the file exist?)",
                                        *spec.app_path, s));
    }
    std::vector<std::uint64_t> ids;
    // A set whose add fails half-way is taken out again: its first layers'
    // filters would otherwise stay in WFP with nothing that knows of them.
    // Those that will not go are named like any filter still to delete.
    const auto fail_spec = [&](std::string text) {
      {
        auto guard = registry.lock_wfp_filter_registry();
        if (!guard.poisoned())
          for (auto id : ids) (*guard)[id] = attribution_of(spec);
      }
      delete_filters(session, ids, registry);
      return common::fail(std::move(text));
    };
    for (const auto layer : wfp_layers_for(spec)) {
      os::WfpFilterRecord filter;
      filter.conditions = conditions_for(spec, layer, app_id);
      if (filter.conditions.empty())
        return fail_spec("refusing to install an unconditional WFP filter (any-app with no narrowing)");
      filter.display_name = std::string(spec.action == WfpFilterAction::Block ? kBlockFilterName : kAllowFilterName);
      filter.flags = session.persistent ? os::kWfpFilterFlagPersistent : 0;
      filter.layer = layer;
      filter.sublayer_key = product_sublayer_key();
      filter.weight = spec.weight;
      filter.action = spec.action == WfpFilterAction::Block ? os::WfpActionType::Block : os::WfpActionType::Permit;
      std::uint64_t id = 0;
      if (const auto s = session.api->filter_add(session.engine, filter, id); s != os::wfp_status::kOk)
        return fail_spec(fmt::format("FwpmFilterAdd0 failed for layer: {}", s));
      ids.push_back(id);
    }
    {
      auto guard = registry.lock_wfp_filter_registry();
      if (!guard.poisoned())
        for (auto id : ids) (*guard)[id] = attribution_of(spec);
    }
    counts.added += ids.size();
    session.installed.emplace(signatures[i], std::move(ids));
  }

  std::vector<std::string> stale;
  for (const auto& [sig, ids] : session.installed)
    if (!wanted.contains(sig)) stale.push_back(sig);
  for (const auto& sig : stale) {
    auto node = session.installed.extract(sig);
    counts.removed += delete_filters(session, node.mapped(), registry);
  }
  counts.undeleted = session.undeleted.size();
  return counts;
}

std::optional<FilterAttribution> lookup_wfp_filter(std::uint64_t id, WfpFilterRegistry& registry) {
  auto guard = registry.lock_wfp_filter_registry();
  if (guard.poisoned()) return std::nullopt;
  auto it = guard->find(id);
  if (it == guard->end()) return std::nullopt;
  return it->second;
}

std::uint64_t now_filetime(const common::Clock& clock) { return os::filetime_from_unix_ns(clock.wall_ns()); }

}  // namespace quarnel::interception
