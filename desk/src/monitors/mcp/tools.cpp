#include "monitors/mcp/tools.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "common/ascii.h"
#include "common/written_text.h"
#include "monitors/mcp/reply_text.h"
#include "state/app_rule_json.h"
#include "state/status_records.h"

namespace quarnel::monitors {
namespace {

using common::RecordSpec;
using common::Tag;

constexpr std::array<McpTool, 4> kTools{{
    {"firewall_status", "Current Quarnel engine status and event-pipeline statistics.", "status"},
    {"flows_summary", "Summary of recent network flows: totals, top processes, top domains, and the most recent entries.",
     "flows"},
    {"rules_list", "The full current firewall rule set.", "rules"},
    {"intel_stats", "Threat-intelligence stats: IOC entry count, last refresh, and per-feed snapshots.", "intel"},
}};

struct StatusSection {
  state::EngineStats stats;
  state::EngineStatus status;
};
const RecordSpec<StatusSection>& record_spec(Tag<StatusSection>) {
  static const auto spec = RecordSpec<StatusSection>("StatusSection")
                               .field<common::Written<state::EngineStats>>("stats", &StatusSection::stats)
                               .field<common::Written<state::EngineStatus>>("status", &StatusSection::status);
  return spec;
}

// A feed as the intel section shows it.
struct FeedSnapshot {
  std::uint32_t entry_count = 0;
  std::string format;
  std::string id;
  std::uint64_t last_refresh = 0;
  std::string name;
  std::string url;
};
const RecordSpec<FeedSnapshot>& record_spec(Tag<FeedSnapshot>) {
  using F = FeedSnapshot;
  static const auto spec = RecordSpec<F>("FeedSnapshot")
                               .field("entry_count", &F::entry_count)
                               .field("format", &F::format)
                               .field("id", &F::id)
                               .field("last_refresh", &F::last_refresh)
                               .field("name", &F::name)
                               .field("url", &F::url);
  return spec;
}

struct IntelSection {
  std::vector<FeedSnapshot> feeds;
  state::IntelStats stats;
};
const RecordSpec<IntelSection>& record_spec(Tag<IntelSection>) {
  static const auto spec = RecordSpec<IntelSection>("IntelSection")
                               .field<common::Written<std::vector<FeedSnapshot>>>("feeds", &IntelSection::feeds)
                               .field<common::Written<state::IntelStats>>("stats", &IntelSection::stats);
  return spec;
}

struct Tally {
  std::string_view key;
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
  std::uint64_t blocked = 0;
};

bool counts_as_blocked(std::string_view verdict) {
  return common::eq_ignore_case(verdict, "block") || common::eq_ignore_case(verdict, "drop");
}

// Tallies in first-seen order, found through an index by key.
Tally& tally_of(std::vector<Tally>& tallies, std::unordered_map<std::string_view, std::size_t>& index,
                std::string_view key) {
  const auto [it, fresh] = index.try_emplace(key, tallies.size());
  if (fresh) {
    tallies.push_back({});
    tallies.back().key = key;
  }
  return tallies[it->second];
}

void keep_top(std::vector<Tally>& tallies) {
  std::stable_sort(tallies.begin(), tallies.end(), [](const Tally& a, const Tally& b) { return a.events > b.events; });
  if (tallies.size() > kMcpTopItems) tallies.resize(kMcpTopItems);
}

std::optional<std::string> status_section(state::SharedShellState& shell) {
  StatusSection section;
  {
    auto s = shell.lock();
    if (s.poisoned()) return std::nullopt;
    section.status = s->status;
    section.stats = s->stats;
  }
  return mcp_reply_text(section);
}

std::optional<std::string> rules_section(state::SharedShellState& shell) {
  std::vector<state::AppUserRule> rules;
  {
    auto s = shell.lock();
    if (s.poisoned()) return std::nullopt;
    rules = s->rules;
  }
  return mcp_reply_text(rules);
}

std::optional<std::string> intel_section(state::SharedShellState& shell) {
  IntelSection section;
  {
    auto s = shell.lock();
    if (s.poisoned()) return std::nullopt;
    section.stats = s->intel;
    for (const auto& f : s->threat_feeds)
      section.feeds.push_back({f.entry_count, f.format, f.id, f.last_refresh_ms, f.name, f.url});
  }
  return mcp_reply_text(section);
}

}  // namespace

const RecordSpec<McpEmptyObject>& record_spec(Tag<McpEmptyObject>) {
  static const auto spec = RecordSpec<McpEmptyObject>("EmptyObject");
  return spec;
}

const RecordSpec<McpInputSchema>& record_spec(Tag<McpInputSchema>) {
  static const auto spec = RecordSpec<McpInputSchema>("InputSchema")
                               .field("additionalProperties", &McpInputSchema::additional_properties)
                               .field<common::Written<McpEmptyObject>>("properties", &McpInputSchema::properties)
                               .field<common::WrittenText>("type", &McpInputSchema::type);
  return spec;
}

const RecordSpec<McpToolListing>& record_spec(Tag<McpToolListing>) {
  static const auto spec = RecordSpec<McpToolListing>("ToolListing")
                               .field<common::WrittenText>("description", &McpToolListing::description)
                               .field<common::Written<McpInputSchema>>("inputSchema", &McpToolListing::input_schema)
                               .field<common::WrittenText>("name", &McpToolListing::name);
  return spec;
}

const RecordSpec<McpToolList>& record_spec(Tag<McpToolList>) {
  static const auto spec = RecordSpec<McpToolList>("ToolList").field<common::Written<std::vector<McpToolListing>>>("tools", &McpToolList::tools);
  return spec;
}

McpToolList mcp_tool_list() {
  McpToolList list;
  for (const auto& tool : kTools) list.tools.push_back({tool.description, {}, tool.name});
  return list;
}

const RecordSpec<McpTextContent>& record_spec(Tag<McpTextContent>) {
  static const auto spec = RecordSpec<McpTextContent>("TextContent")
                               .field("text", &McpTextContent::text)
                               .field<common::WrittenText>("type", &McpTextContent::type);
  return spec;
}

const RecordSpec<McpToolAnswer>& record_spec(Tag<McpToolAnswer>) {
  static const auto spec = RecordSpec<McpToolAnswer>("ToolAnswer")
                               .field<common::Written<std::vector<McpTextContent>>>("content", &McpToolAnswer::content)
                               .field("isError", &McpToolAnswer::is_error);
  return spec;
}

const RecordSpec<McpFlowSample>& record_spec(Tag<McpFlowSample>) {
  using S = McpFlowSample;
  static const auto spec = RecordSpec<S>("McpFlowSample")
                               .field("domain", &S::domain)
                               .field("dst", &S::dst)
                               .field("dst_port", &S::dst_port)
                               .field("process", &S::process)
                               .field("protocol", &S::protocol)
                               .field("timestamp", &S::timestamp)
                               .field("verdict", &S::verdict);
  return spec;
}

const RecordSpec<McpProcessTally>& record_spec(Tag<McpProcessTally>) {
  using S = McpProcessTally;
  static const auto spec = RecordSpec<S>("McpProcessTally")
                               .field("blocked", &S::blocked)
                               .field("bytes", &S::bytes)
                               .field("events", &S::events)
                               .field("process", &S::process);
  return spec;
}

const RecordSpec<McpDomainTally>& record_spec(Tag<McpDomainTally>) {
  static const auto spec = RecordSpec<McpDomainTally>("McpDomainTally")
                               .field("domain", &McpDomainTally::domain)
                               .field("events", &McpDomainTally::events);
  return spec;
}

const RecordSpec<McpFlowTotals>& record_spec(Tag<McpFlowTotals>) {
  static const auto spec = RecordSpec<McpFlowTotals>("McpFlowTotals")
                               .field("allowed", &McpFlowTotals::allowed)
                               .field("blocked", &McpFlowTotals::blocked)
                               .field("events", &McpFlowTotals::events);
  return spec;
}

const RecordSpec<McpFlowsSummary>& record_spec(Tag<McpFlowsSummary>) {
  using S = McpFlowsSummary;
  static const auto spec = RecordSpec<S>("McpFlowsSummary")
                               .field<common::Written<decltype(S::recent)>>("recent", &S::recent)
                               .field<common::Written<decltype(S::top_domains)>>("top_domains", &S::top_domains)
                               .field<common::Written<decltype(S::top_processes)>>("top_processes", &S::top_processes)
                               .field<common::Written<decltype(S::totals)>>("totals", &S::totals)
                               .field("window", &S::window);
  return spec;
}

std::span<const McpTool> mcp_tools() { return kTools; }

const McpTool* find_mcp_tool(std::string_view name) {
  for (const auto& tool : kTools)
    if (tool.name == name) return &tool;
  return nullptr;
}

std::optional<std::vector<McpFlowSample>> copy_flow_window(state::SharedShellState& shell) {
  std::vector<McpFlowSample> out;
  out.reserve(kMcpFlowWindow);
  auto s = shell.lock();
  if (s.poisoned()) return std::nullopt;
  const auto& ring = s->recent_events;
  const std::size_t n = std::min(ring.size(), kMcpFlowWindow);
  for (std::size_t i = 0; i < n; ++i) {
    const state::FlowLogEntry& e = ring[ring.size() - 1 - i];
    out.push_back({e.timestamp, e.verdict, e.process_name, e.dst_ip, e.dst_port, e.protocol, e.domain,
                   e.bytes_total.value_or(0)});
  }
  return out;
}

McpFlowsSummary summarize_flows(std::span<const McpFlowSample> newest_first) {
  std::vector<Tally> processes;
  std::vector<Tally> domains;
  std::unordered_map<std::string_view, std::size_t> process_index, domain_index;
  McpFlowsSummary summary;
  for (const auto& e : newest_first) {
    const bool is_blocked = counts_as_blocked(e.verdict);
    if (is_blocked) ++summary.totals.blocked;
    auto& p = tally_of(processes, process_index, e.process);
    ++p.events;
    p.bytes += e.bytes;
    if (is_blocked) ++p.blocked;
    if (e.domain) ++tally_of(domains, domain_index, *e.domain).events;
    if (summary.recent.size() < kMcpRecentItems) summary.recent.push_back(e);
  }
  keep_top(processes);
  keep_top(domains);
  for (const auto& p : processes) summary.top_processes.push_back({std::string(p.key), p.events, p.bytes, p.blocked});
  for (const auto& d : domains) summary.top_domains.push_back({std::string(d.key), d.events});
  summary.window = newest_first.size();
  summary.totals.events = summary.window;
  summary.totals.allowed = summary.window - summary.totals.blocked;
  return summary;
}

std::optional<std::string> build_mcp_snapshot(std::string_view section, state::SharedShellState& shell) {
  if (section == "status") return status_section(shell);
  if (section == "rules") return rules_section(shell);
  if (section == "intel") return intel_section(shell);
  if (section == "flows") {
    const auto samples = copy_flow_window(shell);  // the lock is released here
    if (!samples) return std::nullopt;
    return mcp_reply_text(summarize_flows(*samples));
  }
  return std::nullopt;
}

std::optional<McpToolAnswer> call_mcp_tool(const McpTool& tool, state::SharedShellState& shell) {
  auto data = build_mcp_snapshot(tool.section, shell);
  if (!data) return std::nullopt;
  McpToolAnswer answer;
  answer.content.push_back({std::move(*data)});
  return answer;
}

}  // namespace quarnel::monitors
