// The local API's tools and the sections they answer with: "status",
// "flows", "rules" and "intel", built from the shared ShellState. Each
// section copies what it needs under the lock and is written after
// releasing it (the flows summary copies at most the kMcpFlowWindow newest
// ring entries), so the ring's writers are never held up by JSON work.
// The same texts answer GET "/v1/<section>" and the JSON-RPC "tools/call".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/typed_read.h"
#include "state/shell_state.h"

namespace quarnel::monitors {

// The flows summary's window and its list lengths.
inline constexpr std::size_t kMcpFlowWindow = 500;
inline constexpr std::size_t kMcpRecentItems = 20;
inline constexpr std::size_t kMcpTopItems = 10;

struct McpTool {
  std::string_view name;
  std::string_view description;
  std::string_view section;
};

// The four tools, in their listed order.
std::span<const McpTool> mcp_tools();
// The tool of exactly this name (case-sensitive), or null.
const McpTool* find_mcp_tool(std::string_view name);

// What the flows summary reads of one ring entry, copied under the lock.
// Written as a "recent" entry: every member but `bytes`, domain null when
// none.
struct McpFlowSample {
  std::string timestamp;
  std::string verdict;
  std::string process;
  std::string dst;
  std::uint16_t dst_port = 0;
  std::string protocol;
  std::optional<std::string> domain;
  std::uint64_t bytes = 0;
};

struct McpProcessTally {
  std::string process;
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
  std::uint64_t blocked = 0;
};
struct McpDomainTally {
  std::string domain;
  std::uint64_t events = 0;
};
struct McpFlowTotals {
  std::uint64_t allowed = 0;
  std::uint64_t blocked = 0;
  std::uint64_t events = 0;
};
// The "flows" section: the newest 20 samples, the 10 busiest processes and
// domains (by events, first seen first among equals), totals and the
// window's length.
struct McpFlowsSummary {
  std::vector<McpFlowSample> recent;
  std::vector<McpDomainTally> top_domains;
  std::vector<McpProcessTally> top_processes;
  McpFlowTotals totals;
  std::uint64_t window = 0;
};

const common::RecordSpec<McpFlowSample>& record_spec(common::Tag<McpFlowSample>);
const common::RecordSpec<McpProcessTally>& record_spec(common::Tag<McpProcessTally>);
const common::RecordSpec<McpDomainTally>& record_spec(common::Tag<McpDomainTally>);
const common::RecordSpec<McpFlowTotals>& record_spec(common::Tag<McpFlowTotals>);
const common::RecordSpec<McpFlowsSummary>& record_spec(common::Tag<McpFlowsSummary>);

// Copies the newest `kMcpFlowWindow` entries of the ring (newest first);
// none when the lock was left poisoned.
std::optional<std::vector<McpFlowSample>> copy_flow_window(state::SharedShellState& shell);
// The flows summary of samples given newest first. Block and Drop both
// count as blocked.
McpFlowsSummary summarize_flows(std::span<const McpFlowSample> newest_first);

// The compact text of "status", "flows", "rules" or "intel"; none for any
// other name, or when the shared state's lock was left poisoned.
std::optional<std::string> build_mcp_snapshot(std::string_view section, state::SharedShellState& shell);

// {}: "ping"'s result, the tools capability and a schema's properties.
struct McpEmptyObject {};
const common::RecordSpec<McpEmptyObject>& record_spec(common::Tag<McpEmptyObject>);

// "tools/list"'s result: each tool with an input schema that takes no
// arguments.
struct McpInputSchema {
  bool additional_properties = false;
  McpEmptyObject properties;
  std::string_view type = "object";
};
struct McpToolListing {
  std::string_view description;
  McpInputSchema input_schema;
  std::string_view name;
};
struct McpToolList {
  std::vector<McpToolListing> tools;
};
const common::RecordSpec<McpInputSchema>& record_spec(common::Tag<McpInputSchema>);
const common::RecordSpec<McpToolListing>& record_spec(common::Tag<McpToolListing>);
const common::RecordSpec<McpToolList>& record_spec(common::Tag<McpToolList>);
McpToolList mcp_tool_list();

// "tools/call"'s result: the tool's section as one text.
struct McpTextContent {
  std::string text;
  std::string_view type = "text";
};
struct McpToolAnswer {
  std::vector<McpTextContent> content;
  bool is_error = false;
};
const common::RecordSpec<McpTextContent>& record_spec(common::Tag<McpTextContent>);
const common::RecordSpec<McpToolAnswer>& record_spec(common::Tag<McpToolAnswer>);
// None when the section could not be built (the lock was left poisoned).
std::optional<McpToolAnswer> call_mcp_tool(const McpTool& tool, state::SharedShellState& shell);

}  // namespace quarnel::monitors
