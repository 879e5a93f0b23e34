#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <string_view>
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

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&a_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&a_); }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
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
  SpawnAttributes attributes;
  // A process group of its own, so that the time limit can end the child
  // together with anything it started.
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(attributes.get(), 0);
  posix_spawn_file_actions_adddup2(actions.get(), in.fd[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.fd[1], STDERR_FILENO);
  // Nothing but the three: a descriptor some library opened without
  // close-on-exec (a listening socket, say) must not live on in the child,
  // where it would hold a port or a file after the engine let go of it.
  // (glibc does this with close_range in the child.)
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
  if (rc == ENOENT) return fail(fmt::format("program not found: {}", argv[0]), ENOENT);
  if (rc != 0) return fail_errno(fmt::format("cannot start {}", argv[0]), rc);
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);

  // The child itself is waited on, not its output: a child that closes its
  // output and goes on running must still meet the deadline. A pidfd makes
  // the child's exit one more descriptor to poll; where the kernel has none,
  // the loop polls the child in short slices instead.
  // (Called through syscall: glibc 2.36 declares pidfd_open without C linkage.)
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ProcessOutput result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Standard input is fed from the same loop, so a child that neither reads
  // it nor ends cannot hold the caller past the deadline either.
  const std::string_view input = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  std::size_t fed = 0;
  if (input.empty()) {
    in.close_end(1);
  } else {
    ::fcntl(in.fd[1], F_SETFL, ::fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);
  }
  std::array<pollfd, 4> fds{pollfd{out.fd[0], POLLIN, 0}, pollfd{err.fd[0], POLLIN, 0}, pollfd{pidfd, POLLIN, 0},
                            pollfd{in.fd[1], POLLOUT, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  bool timed_out = false;
  bool exited = false;
  int status = 0;
  char buf[8192];
  // False once nothing more is to be had now: end of stream, an error, or
  // (on a non-blocking pipe) nothing buffered.
  const auto read_ready = [&](std::size_t i) {
    const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) return true;
    if (got < 0 && errno == EAGAIN) return false;
    if (got <= 0) {
      fds[i].fd = -1;  // the Pipe closes it
      return false;
    }
    const std::size_t room = options.max_output - std::min(options.max_output, sinks[i]->size());
    sinks[i]->append(buf, std::min(room, static_cast<std::size_t>(got)));
    return true;
  };
  const auto reap = [&](int flags) {
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, flags);
      if (r < 0 && errno == EINTR) continue;
      return r == pid;
    }
  };
  while (!exited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int slice = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
    if (pidfd < 0) slice = std::min(slice, 10);
    const int n = ::poll(fds.data(), fds.size(), slice);
    if (n < 0 && errno != EINTR) break;
    for (std::size_t i = 0; n > 0 && i < sinks.size(); ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) read_ready(i);
    }
    if (n > 0 && fds[3].fd >= 0 && fds[3].revents != 0) {
      const ssize_t sent = ::send(in.fd[1], input.data() + fed, input.size() - fed, MSG_NOSIGNAL);
      if (sent > 0) fed += static_cast<std::size_t>(sent);
      // Done, or the child stopped reading (its output still matters).
      if (fed == input.size() || (sent < 0 && errno != EINTR && errno != EAGAIN)) {
        fds[3].fd = -1;
        in.close_end(1);
      }
    }
    if (pidfd < 0 || (n > 0 && fds[2].revents != 0)) exited = reap(WNOHANG);
  }
  if (exited) {
    // What the child wrote before it ended is in the pipes; take it without
    // waiting for descendants that may still hold them open.
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      if (fds[i].fd < 0) continue;
      ::fcntl(fds[i].fd, F_SETFL, ::fcntl(fds[i].fd, F_GETFL) | O_NONBLOCK);
      while (read_ready(i)) {
      }
    }
  } else {
    // The child runs in its own process group: the kill reaches whatever it
    // started too, so nothing it left behind keeps running past the limit.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap(0);
  }
  if (pidfd >= 0) ::close(pidfd);
  if (timed_out) {
    return fail(fmt::format("{} did not finish within {} ms", argv[0], options.timeout.count()), ETIMEDOUT);
  }
  if (!exited) return fail_errno(fmt::format("cannot wait for {}", argv[0]), errno);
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
