// Running a program attached to this process's console: the child shares
// our standard input, output and error, so its report reaches the operator
// as it writes it, and we only wait for its exit status. This is how the
// command-line client runs the Windows service control program.
//
// The program is named by its full path, never looked up on PATH: the
// caller decides which directories it trusts (system_program_dirs()).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarnel::os {

class AttachedRunner {
 public:
  virtual ~AttachedRunner() = default;
  // Starts `program` with argv[0] = its file name and `args` after it,
  // waits for it and gives its exit status (128+N when signal N ended it).
  // Fails when the program cannot be started.
  virtual common::Result<int> run(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
};

class PosixAttachedRunner final : public AttachedRunner {
 public:
  common::Result<int> run(const std::filesystem::path& program, const std::vector<std::string>& args) override;
};

// The system's own program directories, in search order: the Windows
// system directory and the Windows directory ($SystemRoot/System32 and
// $SystemRoot) when SystemRoot is set, else /usr/sbin, /usr/bin, /sbin, /bin.
std::vector<std::filesystem::path> system_program_dirs();

// The first regular file named `file_name` in `dirs`, in order; none when no
// directory has one. Programs a privileged process starts are found here,
// never through PATH, which whoever started the process controls.
std::optional<std::filesystem::path> find_program_in(const std::vector<std::filesystem::path>& dirs,
                                                     std::string_view file_name);

}  // namespace quarnel::os
