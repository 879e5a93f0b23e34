#include "shell/initial_state.h"

#include "dns/blocklist_categories.h"
#include "intelligence/feed_config.h"

namespace quarnel::shell {
namespace {

state::AppUserRule seed(std::string id, std::string name, std::string type, std::uint32_t priority) {
  state::AppUserRule r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.rule_type = std::move(type);
  r.domain = "global";
  r.priority = priority;
  r.active = true;
  return r;
}

}  // namespace

std::vector<state::AppUserRule> seed_rules() {
  std::vector<state::AppUserRule> rules;
  auto suspicious = seed("rule-block-suspicious", "Block suspicious binaries", "Block", 10);
  suspicious.process_path = "C:\\suspicious\\";
  rules.push_back(std::move(suspicious));
  auto chrome = seed("rule-allow-chrome", "Allow Chrome HTTPS", "Allow", 20);
  chrome.protocol = "Tcp";
  chrome.process_path = "Chrome";
  chrome.direction = "Outbound";
  chrome.dst_port = state::AppPortRange{443, 443};
  rules.push_back(std::move(chrome));
  auto bogon = seed("rule-block-rfc1918-outbound", "Block bogon destinations", "Block", 30);
  bogon.dst_ip = "203.0.113.0/24";
  rules.push_back(std::move(bogon));
  return rules;
}

state::ShellState initial_shell_state() {
  state::ShellState s;
  s.rules = seed_rules();
  s.status.rules_count = static_cast<std::uint32_t>(s.rules.size());
  s.settings = state::default_engine_settings();
  s.blocklist_primary_url = std::string(dns::kBlocklistCategoryCatalogue[0].source);
  for (const auto& c : dns::kBlocklistCategoryCatalogue) {
    state::BlocklistCategory category;
    category.id = std::string(c.id);
    category.label = c.id == "malware_phishing" ? "Malware & phishing (URLhaus by abuse.ch)" : std::string(c.label);
    s.blocklist_categories.push_back(std::move(category));
  }
  const auto feodo = intelligence::feodo_tracker_feed();
  const auto threatfox = intelligence::threatfox_feed();
  s.threat_feeds = {{"feodo", "Feodo Tracker", "feodo_csv", feodo.url, 0, 0},
                    {"threatfox", "ThreatFox", "threatfox_json", threatfox.url, 0, 0}};
  s.status.data_source = "pipe";
  return s;
}

}  // namespace quarnel::shell
