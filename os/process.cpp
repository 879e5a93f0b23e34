#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/core.h>

extern char** environ;

namespace quarnel::os {
using common::fail;
using common::fail_errno;
using common::Result;

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&a_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a_); }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<ProcessOutput> PosixProcessRunner::run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return fail("no program given", EINVAL);
  // stdin is a socket pair so that writing to a child that stopped reading
  // fails with EPIPE through MSG_NOSIGNAL instead of raising SIGPIPE.
  Pipe in, out, err;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in.fd) != 0 || !out.open() || !err.open())
    return fail_errno("cannot create pipes", errno);

  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), in.fd[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.fd[1], STDERR_FILENO);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  if (rc == ENOENT) return fail(fmt::format("program not found: {}", argv[0]), ENOENT);
  if (rc != 0) return fail_errno(fmt::format("cannot start {}", argv[0]), rc);
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);

  // Feed stdin (small inputs: written before reading, then closed).
  if (options.stdin_data) {
    const std::string& data = *options.stdin_data;
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(in.fd[1], data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the child stopped reading; its output still matters
      done += static_cast<std::size_t>(n);
    }
  }
  in.close_end(1);

  ProcessOutput result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::array<pollfd, 2> fds{pollfd{out.fd[0], POLLIN, 0}, pollfd{err.fd[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  bool timed_out = false;
  char buf[8192];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;  // the Pipe closes it
        continue;
      }
      const std::size_t room = options.max_output - std::min(options.max_output, sinks[i]->size());
      sinks[i]->append(buf, std::min(room, static_cast<std::size_t>(got)));
    }
  }
  if (timed_out) ::kill(pid, SIGKILL);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    return fail(fmt::format("{} did not finish within {} ms", argv[0], options.timeout.count()), ETIMEDOUT);
  }
  result.exit_code = exit_code_of(status);
  return result;
}

void FakeProcessRunner::respond(std::vector<std::string> argv, Result<ProcessOutput> answer) {
  std::lock_guard lock(mu_);
  answers_.emplace_back(std::move(argv), std::move(answer));
}

Result<ProcessOutput> FakeProcessRunner::run(const std::vector<std::string>& argv, const RunOptions&) {
  std::lock_guard lock(mu_);
  calls_.push_back(argv);
  for (const auto& [want, answer] : answers_) {
    if (want == argv) return answer;
  }
  return fail(fmt::format("program not found: {}", argv.empty() ? std::string() : argv[0]), ENOENT);
}

std::vector<std::vector<std::string>> FakeProcessRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace quarnel::os
