#include "os/attached_process.h"

#include "os/spawn_signals.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace quarnel::os {

common::Result<int> PosixAttachedRunner::run(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program.filename().string());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  spawn_with_default_signals(&attributes);
  pid_t pid = 0;
  // No file actions: the child inherits the three standard streams.
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return common::fail_errno("start " + program.string(), rc);
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return common::fail_errno("wait for " + program.string(), errno);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::vector<std::filesystem::path> system_program_dirs() {
  const char* root = std::getenv("SystemRoot");
  if (root != nullptr && *root != '\0') return {std::filesystem::path(root) / "System32", std::filesystem::path(root)};
  return {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
}

std::optional<std::filesystem::path> find_program_in(const std::vector<std::filesystem::path>& dirs,
                                                     std::string_view file_name) {
  for (const auto& dir : dirs) {
    const std::filesystem::path candidate = dir / file_name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

}  // namespace quarnel::os
