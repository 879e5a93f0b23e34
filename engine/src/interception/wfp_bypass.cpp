#include "interception/wfp_bypass.h"

#include <cstdlib>
#include <set>

#include "common/ascii.h"
#include "common/log.h"
#include "common/utf8.h"
#include "config/ip_address.h"
#include "core/text_match.h"
#include "os/paths.h"

namespace quarnel::interception {

namespace {

constexpr std::string_view kDohResolvers[] = {
    "1.1.1.1",        "1.0.0.1",         "2606:4700:4700::1111", "2606:4700:4700::1001",  // Cloudflare
    "8.8.8.8",        "8.8.4.4",         "2001:4860:4860::8888", "2001:4860:4860::8844",  // Google
    "9.9.9.9",        "149.112.112.112", "2620:fe::fe",          "2620:fe::9",            // Quad9
    "208.67.222.222", "208.67.220.220",                                                   // OpenDNS
    "94.140.14.14",   "94.140.15.15",                                                     // AdGuard
};

bool switched_on(const std::optional<std::string>& v) {
  return v && (*v == "1" || core::eq_ignore_case(*v, "true"));
}

struct BlockEntry {
  std::uint8_t protocol;
  std::uint16_t port;
  std::optional<config::IpAddress> addr;
};

WfpFilterSpec spec_of(const BlockEntry& e) {
  WfpFilterSpec s;
  s.rule_id = std::string(kBypassRuleId);
  s.direction = false;
  s.remote_ports = std::pair{e.port, e.port};
  s.protocol = e.protocol;
  if (e.addr) {
    if (e.addr->is_v4()) {
      WfpV4Network n;
      std::copy_n(e.addr->bytes.begin(), 4, n.addr.begin());
      n.prefix = 32;
      s.remote_v4 = n;
    } else {
      s.remote_v6 = WfpV6Network{e.addr->bytes, 128};
    }
  }
  return s;
}

}  // namespace

BypassInputs process_bypass_inputs() {
  BypassInputs in;
  in.switch_value = []() -> std::optional<std::string> {
    const char* v = std::getenv("QUARNEL_BYPASS_WFP_ENFORCE");
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  in.own_exe_path = []() -> std::optional<std::string> {
    auto p = os::own_executable_path();
    if (!p) return std::nullopt;
    return p->string();
  };
  return in;
}

std::string exe_file_name_lower(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  return common::ascii_lowercase(common::trim_unicode_space(name));
}

std::vector<WfpFilterSpec> sync_bypass_prevention_filters(const BypassInputs& in) {
  if (!in.switch_value || !switched_on(in.switch_value())) return {};
  if (!in.state->bypass_prevention_enabled.load(std::memory_order_acquire)) return {};
  const auto exe = in.own_exe_path ? in.own_exe_path() : std::nullopt;
  if (!exe) {
    LOG_WARN(kWfpLogTarget,
             "bypass WFP-mainline enforcement: could not resolve Quarnel's own exe path — skipping this tick's bypass "
             "filters entirely (fail-safe) rather than installing broad blocks with no self-exemption, which could "
             "black-hole our own DNS proxy");
    return {};
  }
  if (!common::valid_utf8(*exe)) {
    LOG_WARN(kWfpLogTarget,
             "bypass WFP-mainline enforcement: Quarnel's own exe path is not valid UTF-8 — skipping this tick's "
             "bypass filters entirely (fail-safe)");
    return {};
  }
  const std::string own_name = exe_file_name_lower(*exe);
  std::vector<std::string> allowlist;
  {
    auto guard = in.state->lock_bypass_allowlist();
    if (!guard.poisoned()) allowlist = *guard;
  }
  const bool proxy_owns_dns = in.state->dns_redirect_interface_index.load(std::memory_order_acquire) != 0;

  std::vector<BlockEntry> blocks{{6, 853, std::nullopt}, {17, 853, std::nullopt}};
  for (auto text : kDohResolvers) {
    const auto addr = config::parse_ip_address(text);
    if (!addr) continue;
    blocks.push_back({6, 443, addr});
    blocks.push_back({17, 443, addr});
  }
  if (proxy_owns_dns) {
    blocks.push_back({6, 53, std::nullopt});
    blocks.push_back({17, 53, std::nullopt});
  }

  std::vector<std::string> names{own_name};
  for (const auto& entry : allowlist) {
    std::string n = common::ascii_lowercase(common::trim_unicode_space(entry));
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }

  std::vector<WfpFilterSpec> specs;
  specs.reserve(blocks.size() * 2);
  for (const auto& b : blocks) {
    auto s = spec_of(b);
    s.weight = 1;
    s.action = WfpFilterAction::Block;
    specs.push_back(std::move(s));
  }
  std::set<std::string> unenforced;
  for (const auto& name : names) {
    if (name != own_name) {
      // WFP matches applications by full path; the allow-list holds file
      // names, so only the packet path can honour it.
      unenforced.insert(name);
      continue;
    }
    for (const auto& b : blocks) {
      auto s = spec_of(b);
      s.app_path = *exe;
      s.weight = 15;
      s.action = WfpFilterAction::Allow;
      specs.push_back(std::move(s));
    }
  }
  if (!unenforced.empty()) {
    std::string list = "{";
    bool first = true;
    for (const auto& n : unenforced) {
      list += (first ? "\"" : ", \"") + n + "\"";
      first = false;
    }
    list += "}";
    LOG_WARN(kWfpLogTarget,
             "bypass-prevention allowlist entries are NOT enforced on the WFP-mainline path (only the deep-inspection "
             "add-on can exempt them by basename) — these apps may be blocked by the broad any-app bypass filters "
             "while QUARNEL_BYPASS_WFP_ENFORCE is on entries={}",
             list);
  }
  return specs;
}

}  // namespace quarnel::interception
