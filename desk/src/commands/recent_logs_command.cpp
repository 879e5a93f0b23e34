#include "commands/recent_logs_command.h"

#include <algorithm>
#include <vector>

#include "commands/command_json.h"

namespace quarnel::commands {

std::string recent_logs_json(const std::deque<state::FlowLogEntry>& ring, const RecentLogsFilter& filter) {
  std::string out = "[";
  std::uint64_t taken = 0;
  for (auto it = ring.rbegin(); it != ring.rend() && taken < filter.limit; ++it) {
    if (filter.dst_ip && it->dst_ip != *filter.dst_ip) continue;
    if (filter.process_name && it->process_name.find(*filter.process_name) == std::string::npos) continue;
    if (taken > 0) out += ',';
    state::serialize_listed_flow_log_entry(*it, out);
    ++taken;
  }
  out += ']';
  return out;
}

CommandAnswer handle_get_recent_logs(CommandHost& host, state::RecentLogsArgs args) {
  RecentLogsFilter filter;
  filter.limit = args.limit ? std::min(*args.limit, kRecentLogsMaxLimit) : kRecentLogsDefaultLimit;
  if (args.dst_ip) filter.dst_ip = *args.dst_ip;
  if (args.process_name) filter.process_name = *args.process_name;
  // Only the taken entries are copied under the lock; the answer is written
  // after it (writing takes several times longer than copying).
  std::vector<state::FlowLogEntry> taken = host.with_shell([&](ShellView& view) {
    std::vector<state::FlowLogEntry> out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(filter.limit, view.recent_events.size())));
    for (auto it = view.recent_events.rbegin(); it != view.recent_events.rend() && out.size() < filter.limit; ++it) {
      if (filter.dst_ip && it->dst_ip != *filter.dst_ip) continue;
      if (filter.process_name && it->process_name.find(*filter.process_name) == std::string::npos) continue;
      out.push_back(*it);
    }
    return out;
  });
  return state::serialize_flow_log_entries(taken);
}

}  // namespace quarnel::commands
