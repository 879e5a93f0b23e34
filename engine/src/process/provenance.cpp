#include "process/provenance.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "common/ascii.h"
#include "common/file_read.h"
#include "common/utf8.h"
#include "process/bounded_cache.h"

namespace quarnel::process {
namespace {

constexpr std::array<std::string_view, 3> kUnusualLocations = {"\\appdata\\local\\temp\\", "\\windows\\temp\\",
                                                               "\\$recycle.bin\\"};

constexpr std::array<std::string_view, 11> kDocumentApps = {
    "winword.exe", "excel.exe", "powerpnt.exe", "outlook.exe", "onenote.exe", "mspub.exe",
    "msaccess.exe", "visio.exe", "acrord32.exe", "acrobat.exe", "wordpad.exe"};

constexpr std::array<std::string_view, 13> kScriptHosts = {
    "powershell.exe", "pwsh.exe",     "cmd.exe",      "wscript.exe",    "cscript.exe", "mshta.exe", "rundll32.exe",
    "regsvr32.exe",   "certutil.exe", "bitsadmin.exe", "installutil.exe", "msbuild.exe", "curl.exe"};

constexpr std::array<std::string_view, 3> kVmHosts = {"vmwp.exe", "wslrelay.exe", "wslhost.exe"};

constexpr std::size_t kLineageDepth = 8;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The ZoneId of one trimmed line, or nothing when the line names none.
std::optional<unsigned> zone_of_line(std::string_view line) {
  if (line.size() < 6 || !common::eq_ignore_case(line.substr(0, 6), "ZoneId")) return std::nullopt;
  std::string_view rest = line.substr(6);
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '=')) ++i;
  std::size_t j = i;
  while (j < rest.size() && common::is_ascii_digit(rest[j])) ++j;
  if (j == i) return std::nullopt;
  std::uint8_t zone = 0;
  const auto r = std::from_chars(rest.data() + i, rest.data() + j, zone);
  if (r.ec != std::errc()) return std::nullopt;  // above 255
  return zone;
}

}  // namespace

bool is_suspicious_exe_path(std::string_view path) {
  // Compared in place, '/' read as '\\' and letters folded, so the packet
  // path does not copy the path.
  const auto same = [](char p, char loc) { return (p == '/' ? '\\' : common::ascii_lower(p)) == loc; };
  return std::any_of(kUnusualLocations.begin(), kUnusualLocations.end(), [&](std::string_view loc) {
    return std::search(path.begin(), path.end(), loc.begin(), loc.end(), same) != path.end();
  });
}

std::optional<bool> is_vm_host_process(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  const std::string_view name = common::trim_unicode_space(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (name.empty()) return std::nullopt;
  constexpr std::string_view kVmmem = "vmmem";
  const bool vmmem = name.size() >= kVmmem.size() && common::eq_ignore_case(name.substr(0, kVmmem.size()), kVmmem);
  return vmmem || std::any_of(kVmHosts.begin(), kVmHosts.end(),
                              [&](std::string_view host) { return common::eq_ignore_case(name, host); });
}

bool zone_text_from_internet(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto zone = zone_of_line(common::trim_unicode_space(line))) return *zone > 2;
  }
  return false;
}

bool lineage_is_suspicious(const std::vector<std::string>& chain) {
  if (chain.size() < 2) return false;
  const bool document_ancestor =
      std::any_of(chain.begin() + 1, chain.end(), [](const std::string& n) { return listed(kDocumentApps, n); });
  const bool script_host = listed(kScriptHosts, chain[0]) || listed(kScriptHosts, chain[1]);
  return document_ancestor && script_host;
}

ProcessProvenance::ProcessProvenance(std::shared_ptr<os::ProcessTree> tree, std::size_t shard_count)
    : tree_(std::move(tree)), zones_(shard_count), lineages_(shard_count) {}

std::optional<std::string> ProcessProvenance::process_image_path(std::uint32_t pid) { return tree_->image_path(pid); }

std::optional<bool> ProcessProvenance::has_internet_zone_mark(const std::string& path) {
  if (auto hit = zones_.get(path)) return *hit;
  std::optional<bool> answer;
  auto text = common::read_file_bytes<std::string>(path + ":Zone.Identifier", kZoneIdentifierMaxBytes);
  if (!text) {
    // No stream: no mark. Anything else (no permission, too large, not a
    // file) cannot be answered.
    const int code = text.error().os_code;
    if (code == ENOENT || code == ENOTDIR) answer = false;
  } else if (common::valid_utf8(*text)) {
    answer = zone_text_from_internet(*text);
  }
  store_bounded(zones_, path, answer);
  return answer;
}

bool ProcessProvenance::classify_process_ancestry(std::uint32_t pid) {
  if (pid == 0) return false;
  if (auto hit = lineages_.get(pid)) return *hit;
  bool answer = false;
  if (auto snap = tree_->snapshot()) {
    std::unordered_map<std::uint32_t, std::pair<std::string, std::uint32_t>> table;
    table.reserve(snap->size());
    for (auto& e : *snap) table[e.pid] = {common::ascii_lowercase(e.exe_name), e.parent_pid};
    std::vector<std::string> chain;
    std::unordered_set<std::uint32_t> visited;
    std::uint32_t cur = pid;
    while (chain.size() < kLineageDepth) {
      auto it = table.find(cur);
      if (it == table.end() || !visited.insert(cur).second) break;
      chain.push_back(it->second.first);
      const std::uint32_t parent = it->second.second;
      if (parent == 0 || parent == cur) break;
      cur = parent;
    }
    answer = lineage_is_suspicious(chain);
  }
  store_bounded(lineages_, pid, answer);
  return answer;
}

ProcessProvenance& process_provenance() {
  static ProcessProvenance provenance(std::make_shared<os::ProcProcessTree>());
  return provenance;
}

}  // namespace quarnel::process
