#include "os/process_tree.h"

#include <charconv>
#include <system_error>

#include "common/file_read.h"
#include "os/conn_table.h"

namespace quarnel::os {

namespace fs = std::filesystem;

namespace {

// /proc/<pid>/stat is one short line; the cap leaves room for any name.
constexpr std::size_t kStatCap = 4096;

std::string last_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool parse_pid(std::string_view s, std::uint32_t& out) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::optional<std::string> read_proc_image_path(const fs::path& proc_root, std::uint32_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink(proc_root / std::to_string(pid) / "exe", ec);
  if (ec || target.empty()) return std::nullopt;
  // A program replaced or removed since it started (an update) still has
  // its path, with the kernel's " (deleted)" after it.
  const std::string text = target.string();
  return std::string(strip_deleted_suffix(text));
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  // After the name: " <state> <ppid> ...".
  std::string_view rest = text.substr(close + 1);
  std::size_t i = 0;
  auto field = [&]() -> std::string_view {
    while (i < rest.size() && rest[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    return rest.substr(start, i - start);
  };
  if (field().empty()) return std::nullopt;  // state
  ProcStat st;
  if (!parse_pid(field(), st.parent_pid)) return std::nullopt;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  return st;
}

std::optional<std::string> ProcProcessTree::image_path(std::uint32_t pid) { return read_proc_image_path(root_, pid); }

common::Result<std::vector<ProcessEntry>> ProcProcessTree::snapshot() {
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return common::fail("cannot list " + root_.string() + ": " + ec.message(), ec.value());
  std::vector<ProcessEntry> out;
  for (const auto& dir : it) {
    std::uint32_t pid = 0;
    if (!parse_pid(dir.path().filename().string(), pid)) continue;
    auto text = common::read_file_bytes<std::string>(dir.path() / "stat", kStatCap);
    if (!text) continue;  // gone since the listing
    auto st = parse_proc_stat(*text);
    if (!st) continue;
    auto image = read_proc_image_path(root_, pid);
    out.push_back(ProcessEntry{pid, st->parent_pid, image ? last_component(*image) : std::move(st->comm)});
  }
  return out;
}

void FakeProcessTree::add(std::uint32_t pid, std::uint32_t parent_pid, std::string image_path) {
  auto script = script_.lock();
  script->procs[pid] = {parent_pid, std::move(image_path)};
}

void FakeProcessTree::remove(std::uint32_t pid) {
  auto script = script_.lock();
  script->procs.erase(pid);
}

void FakeProcessTree::fail_snapshots(bool fail) {
  auto script = script_.lock();
  script->fail = fail;
}

std::optional<std::string> FakeProcessTree::image_path(std::uint32_t pid) {
  auto script = script_.lock();
  ++script->paths;
  auto it = script->procs.find(pid);
  if (it == script->procs.end()) return std::nullopt;
  return it->second.second;
}

common::Result<std::vector<ProcessEntry>> FakeProcessTree::snapshot() {
  auto script = script_.lock();
  ++script->snapshots;
  if (script->fail) return common::fail("process snapshot failed");
  std::vector<ProcessEntry> out;
  for (const auto& [pid, p] : script->procs) out.push_back(ProcessEntry{pid, p.first, last_component(p.second)});
  return out;
}

std::size_t FakeProcessTree::snapshot_calls() const {
  auto script = script_.lock();
  return script->snapshots;
}

std::size_t FakeProcessTree::image_path_calls() const {
  auto script = script_.lock();
  return script->paths;
}

}  // namespace quarnel::os
