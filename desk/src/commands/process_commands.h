// Process inspection: the family of one process (its parent, children and
// siblings), the executable path of a process id, and the host name behind
// a public address.
//
// None of them keeps state or changes anything. The family comes from one
// full process snapshot per call. The reverse look-up is the only one that
// waits on the network; it goes through the host's resolver, which answers
// "no name" once its time limit (os::kReverseLookupTimeLimit, 2 s) has
// passed, so a silent resolver cannot hold up the commands queued behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "common/result.h"
#include "os/process_tree.h"

namespace quarnel::state {
struct ResolvePidPathArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

// Names are cut to this many characters (the snapshot's fixed name field on
// the system this was designed for).
inline constexpr std::size_t kLineageNameMaxChars = 260;
inline constexpr std::string_view kSnapshotFailedPrefix = "CreateToolhelp32Snapshot failed: ";

// The ProcessLineage answer for `pid` over one snapshot, in snapshot order.
std::string process_lineage_json(std::span<const os::ProcessEntry> snapshot, std::uint32_t pid);

CommandAnswer handle_get_process_lineage(CommandHost& host, const Invocation& call);
CommandAnswer handle_resolve_pid_path(CommandHost& host, state::ResolvePidPathArgs args);
CommandAnswer handle_resolve_reverse_dns(CommandHost& host, const Invocation& call);

}  // namespace quarnel::commands
