#include "commands/process_commands.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/process/process_name.h"
#include "commands/command_json.h"
#include "common/written_record.h"
#include "common/utf8.h"
#include "config/ip_address.h"
#include "core/address.h"
#include "os/reverse_dns.h"

namespace quarnel::commands {
namespace {

struct LineageProcess {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string name;
};

inline constexpr auto lineage_process_fields = common::field_list(
    common::record_field("pid", &LineageProcess::pid), common::record_field("ppid", &LineageProcess::ppid),
    common::record_field("name", &LineageProcess::name));

const common::RecordSpec<LineageProcess>& record_spec(common::Tag<LineageProcess>) {
  static const auto spec = common::written_record_spec<LineageProcess>("LineageProcess", lineage_process_fields);
  return spec;
}

// The target and its parent (null when not found), its children and its
// siblings by pid.
struct Lineage {
  std::optional<LineageProcess> target;
  std::optional<LineageProcess> parent;
  std::vector<LineageProcess> children;
  std::vector<LineageProcess> siblings;
};

inline constexpr auto lineage_fields = common::field_list(
    common::record_field("target", &Lineage::target), common::record_field("parent", &Lineage::parent),
    common::record_field("children", &Lineage::children), common::record_field("siblings", &Lineage::siblings));

const common::RecordSpec<Lineage>& record_spec(common::Tag<Lineage>) {
  static const auto spec = common::written_record_spec<Lineage>("ProcessLineage", lineage_fields);
  return spec;
}

// The name as the answer carries it: up to the first NUL, invalid UTF-8
// replaced, at most kLineageNameMaxChars characters.
std::string lineage_name(std::string_view raw) {
  raw = raw.substr(0, raw.find('\0'));
  const std::string name = common::utf8_lossy(raw);
  return std::string(common::first_chars(name, kLineageNameMaxChars));
}

std::vector<LineageProcess> sorted_by_pid(std::vector<const LineageProcess*> list) {
  std::stable_sort(list.begin(), list.end(), [](const auto* a, const auto* b) { return a->pid < b->pid; });
  std::vector<LineageProcess> out;
  out.reserve(list.size());
  for (const auto* p : list) out.push_back(*p);
  return out;
}

}  // namespace

std::string process_lineage_json(std::span<const os::ProcessEntry> snapshot, std::uint32_t pid) {
  std::vector<LineageProcess> procs;
  const LineageProcess* target = nullptr;
  const LineageProcess* parent = nullptr;
  std::vector<const LineageProcess*> children, siblings;
  if (pid != 0) {
    procs.reserve(snapshot.size());
    for (const auto& e : snapshot) procs.push_back({e.pid, e.parent_pid, lineage_name(e.exe_name)});
    for (const auto& p : procs) {
      if (p.pid == pid) {
        target = &p;
        break;
      }
    }
    const std::uint32_t parent_pid = target != nullptr ? target->ppid : 0;
    for (const auto& p : procs) {
      if (parent_pid != 0 && parent == nullptr && p.pid == parent_pid) parent = &p;
      if (p.ppid == pid) children.push_back(&p);
      if (parent_pid != 0 && p.ppid == parent_pid && p.pid != pid) siblings.push_back(&p);
    }
  }
  Lineage lineage;
  if (target != nullptr) lineage.target = *target;
  if (parent != nullptr) lineage.parent = *parent;
  lineage.children = sorted_by_pid(std::move(children));
  lineage.siblings = sorted_by_pid(std::move(siblings));
  return common::write_json(lineage);
}

CommandAnswer handle_get_process_lineage(CommandHost& host, const Invocation& call) {
  auto pid = read_key_value<std::uint32_t>(call, ArgKey::pid);
  if (!pid) return std::unexpected(std::move(pid.error()));
  auto snapshot = host.process_tree().snapshot();
  if (!snapshot) return std::unexpected(std::string(kSnapshotFailedPrefix) + snapshot.error().message);
  return process_lineage_json(*snapshot, *pid);
}

CommandAnswer handle_resolve_pid_path(CommandHost& host, state::ResolvePidPathArgs args) {
  if (auto path = host.process_tree().image_path(args.pid); path && !path->empty()) return json_string(*path);
  // The cache keeps image paths; the answer from it is the bare file name.
  if (auto cached = host.cached_process_name(args.pid)) {
    const std::string_view name = bridge::process_name_of_path(*cached);
    if (!name.empty()) return json_string(name);
  }
  return json_null();
}

CommandAnswer handle_resolve_reverse_dns(CommandHost& host, const Invocation& call) {
  auto text = read_key_value<std::string>(call, ArgKey::ip);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto address = config::parse_ip_address(*text);
  if (!address || core::is_non_public_address(*address)) return json_null();
  const auto name = host.reverse_resolver().name_of(os::IpBytes{address->is_v6(), address->bytes});
  if (!name || name->empty()) return json_null();
  return json_string(*name);
}

}  // namespace quarnel::commands
