// The running processes as provenance needs them: the image path of one
// process, and a snapshot of every process with its executable name and its
// parent.
//
// On the system this firewall was designed for these come from the process
// query for the full image name and from a process snapshot (executable file
// name and parent id per entry). On Linux the image path is the target of
// /proc/<pid>/exe (without the kernel's " (deleted)" mark), and a snapshot
// walks /proc: the parent from /proc/<pid>/stat and, as the name, the last
// component of the image path, or the kernel's short command name where the
// image path may not be read (processes of other users). A FakeProcessTree
// with scripted processes serves the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/poison_lock.h"
#include "common/result.h"

namespace quarnel::os {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string exe_name;  // the executable's file name, as the system writes it

  bool operator==(const ProcessEntry&) const = default;
};

class ProcessTree {
 public:
  virtual ~ProcessTree() = default;
  // Full path of the process's executable; nothing when the process is gone
  // or may not be queried.
  virtual std::optional<std::string> image_path(std::uint32_t pid) = 0;
  // Every process of the machine; an error when no snapshot can be taken.
  virtual common::Result<std::vector<ProcessEntry>> snapshot() = 0;
};

// The image path of a process from a /proc tree: the target of <pid>/exe
// without a trailing " (deleted)".
std::optional<std::string> read_proc_image_path(const std::filesystem::path& proc_root, std::uint32_t pid);

// Parent pid and command name from the text of /proc/<pid>/stat; nothing
// when the text is malformed. The name is the text between the first '(' and
// the last ')', so a name holding ") " cannot shift the fields.
struct ProcStat {
  std::uint32_t parent_pid = 0;
  std::string comm;
};
std::optional<ProcStat> parse_proc_stat(std::string_view text);

class ProcProcessTree final : public ProcessTree {
 public:
  explicit ProcProcessTree(std::filesystem::path proc_root = "/proc") : root_(std::move(proc_root)) {}
  std::optional<std::string> image_path(std::uint32_t pid) override;
  common::Result<std::vector<ProcessEntry>> snapshot() override;

 private:
  std::filesystem::path root_;
};

class FakeProcessTree final : public ProcessTree {
 public:
  // A process with its parent and image path; its name is the path's last
  // component (after '\\' or '/').
  void add(std::uint32_t pid, std::uint32_t parent_pid, std::string image_path);
  void remove(std::uint32_t pid);
  void fail_snapshots(bool fail);
  std::optional<std::string> image_path(std::uint32_t pid) override;
  common::Result<std::vector<ProcessEntry>> snapshot() override;
  std::size_t snapshot_calls() const;
  std::size_t image_path_calls() const;

 private:
  struct Script {
    std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> procs;
    bool fail = false;
    std::size_t snapshots = 0, paths = 0;
  };
  mutable common::PoisonMutex<Script> script_;
};

}  // namespace quarnel::os
