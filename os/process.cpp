#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <chrono>
#include <climits>
#include <string_view>
#include <cerrno>

#include <fmt/core.h>

#include "common/unique_fd.h"
#include "os/spawn_signals.h"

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

// Starts `argv` (found on PATH) with the given actions and attributes; the
// one place that turns a spawn failure into its message.
Result<pid_t> spawn_program(const std::vector<std::string>& argv, SpawnActions& actions, SpawnAttributes& attributes) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  spawn_with_default_signals(attributes.get());
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
  if (rc == ENOENT) return fail(fmt::format("program not found: {}", argv[0]), ENOENT);
  if (rc != 0) return fail_errno(fmt::format("cannot start {}", argv[0]), rc);
  return pid;
}

// Starts `argv` (the program found on PATH) with its standard streams on the
// pipes' child ends and nothing else open, in a process group of its own.
Result<pid_t> spawn_child(const std::vector<std::string>& argv, const Pipe& in, const Pipe& out, const Pipe& err) {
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

  return spawn_program(argv, actions, attributes);
}

// A started child seen through to its end: standard input fed and both
// outputs read from one poll loop, bounded by the deadline.
//
// The child itself is waited on, not its output: a child that closes its
// output and goes on running must still meet the deadline. A pidfd makes the
// child's exit one more descriptor to poll; where the kernel has none, the
// loop polls the child in short slices instead. Standard input is fed from
// the same loop, so a child that neither reads it nor ends cannot hold the
// caller past the deadline either.
class ChildExchange {
 public:
  ChildExchange(pid_t pid, Pipe& in, const Pipe& out, const Pipe& err, int cancel_fd, const RunOptions& options,
                ProcessOutput& result)
      : pid_(pid),
        // (Called through syscall: glibc 2.36 declares pidfd_open without C linkage.)
        pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        in_(in),
        options_(options),
        input_(options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view()),
        fds_{pollfd{out.fd[0], POLLIN, 0}, pollfd{err.fd[0], POLLIN, 0}, pollfd{pidfd_, POLLIN, 0},
             pollfd{in.fd[1], POLLOUT, 0}, pollfd{cancel_fd, POLLIN, 0}},
        sinks_{&result.out, &result.err} {
    if (input_.empty()) {
      in_.close_end(1);
      fds_[3].fd = -1;
    } else {
      ::fcntl(in_.fd[1], F_SETFL, ::fcntl(in_.fd[1], F_GETFL) | O_NONBLOCK);
    }
  }
  ChildExchange(const ChildExchange&) = delete;
  ChildExchange& operator=(const ChildExchange&) = delete;
  ~ChildExchange() {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  // True when the child ended before the deadline; otherwise `timed_out()`
  // and `cancelled()` tell a passed deadline and a fired cancellation from a
  // failed poll.
  bool run_until_exit(std::chrono::steady_clock::time_point deadline) {
    bool exited = false;
    while (!exited) {
      if (cancelled_) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        return false;
      }
      int slice = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
      if (pidfd_ < 0) slice = std::min(slice, 10);
      const int n = ::poll(fds_.data(), fds_.size(), slice);
      if (n < 0 && errno != EINTR) return false;
      for (std::size_t i = 0; n > 0 && i < sinks_.size(); ++i) {
        if (fds_[i].fd >= 0 && fds_[i].revents != 0) read_ready(i);
      }
      if (n > 0 && fds_[3].fd >= 0 && fds_[3].revents != 0) feed_input();
      if (n > 0 && fds_[4].fd >= 0 && fds_[4].revents != 0) cancelled_ = true;
      if (pidfd_ < 0 || (n > 0 && fds_[2].revents != 0)) exited = reap(WNOHANG);
    }
    return true;
  }

  // What the child wrote before it ended is in the pipes; take it without
  // waiting for descendants that may still hold them open.
  void take_remaining_output() {
    for (std::size_t i = 0; i < sinks_.size(); ++i) {
      if (fds_[i].fd < 0) continue;
      ::fcntl(fds_[i].fd, F_SETFL, ::fcntl(fds_[i].fd, F_GETFL) | O_NONBLOCK);
      while (read_ready(i)) {
      }
    }
  }

  // The child runs in its own process group: the kill reaches whatever it
  // started too, so nothing it left behind keeps running past the limit.
  void kill_group() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(0);
  }

  bool timed_out() const { return timed_out_; }
  bool cancelled() const { return cancelled_; }
  int status() const { return status_; }

 private:
  // False once nothing more is to be had now: end of stream, an error, or
  // (on a non-blocking pipe) nothing buffered.
  bool read_ready(std::size_t i) {
    const ssize_t got = ::read(fds_[i].fd, buf_, sizeof buf_);
    if (got < 0 && errno == EINTR) return true;
    if (got < 0 && errno == EAGAIN) return false;
    if (got <= 0) {
      fds_[i].fd = -1;  // the Pipe closes it
      return false;
    }
    const std::size_t room = options_.max_output - std::min(options_.max_output, sinks_[i]->size());
    sinks_[i]->append(buf_, std::min(room, static_cast<std::size_t>(got)));
    return true;
  }

  void feed_input() {
    const ssize_t sent = ::send(in_.fd[1], input_.data() + fed_, input_.size() - fed_, MSG_NOSIGNAL);
    if (sent > 0) fed_ += static_cast<std::size_t>(sent);
    // Done, or the child stopped reading (its output still matters).
    if (fed_ == input_.size() || (sent < 0 && errno != EINTR && errno != EAGAIN)) {
      fds_[3].fd = -1;
      in_.close_end(1);
    }
  }

  bool reap(int flags) {
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status_, flags);
      if (r < 0 && errno == EINTR) continue;
      return r == pid_;
    }
  }

  pid_t pid_;
  int pidfd_;
  Pipe& in_;
  const RunOptions& options_;
  std::string_view input_;
  std::size_t fed_ = 0;
  std::array<pollfd, 5> fds_;
  std::array<std::string*, 2> sinks_;
  bool timed_out_ = false;
  bool cancelled_ = false;
  int status_ = 0;
  char buf_[8192];
};

}  // namespace

Result<ProcessOutput> PosixProcessRunner::run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return fail("no program given", EINVAL);
  const auto cancelled = [&] { return fail(fmt::format("{} was stopped: cancelled", argv[0]), ECANCELED); };
  // The cancellation wakes the poll loop through an event descriptor; the
  // registration goes before the descriptor closes.
  common::UniqueFd cancel_fd;
  common::CancelRegistration on_cancel;
  if (options.cancel) {
    if (options.cancel->is_cancelled()) return cancelled();
    cancel_fd = common::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancel_fd.valid()) return fail_errno("cannot create an event descriptor", errno);
    on_cancel = options.cancel->on_cancel([fd = cancel_fd.get()] {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  // stdin is a socket pair so that writing to a child that stopped reading
  // fails with EPIPE through MSG_NOSIGNAL instead of raising SIGPIPE.
  Pipe in, out, err;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in.fd) != 0 || !out.open() || !err.open())
    return fail_errno("cannot create pipes", errno);
  auto pid = spawn_child(argv, in, out, err);
  if (!pid) return std::unexpected(pid.error());
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);

  ProcessOutput result;
  bool exited = false;
  int wait_errno = 0;
  bool timed_out = false;
  bool was_cancelled = false;
  int status = 0;
  {
    ChildExchange child(*pid, in, out, err, cancel_fd.valid() ? cancel_fd.get() : -1, options, result);
    exited = child.run_until_exit(std::chrono::steady_clock::now() + options.timeout);
    if (exited) {
      child.take_remaining_output();
    } else {
      child.kill_group();
      wait_errno = errno;
    }
    timed_out = child.timed_out();
    was_cancelled = !exited && child.cancelled();
    status = child.status();
  }
  on_cancel.reset();
  if (was_cancelled) return cancelled();
  if (timed_out) {
    return fail(fmt::format("{} did not finish within {} ms", argv[0], options.timeout.count()), ETIMEDOUT);
  }
  if (!exited) return fail_errno(fmt::format("cannot wait for {}", argv[0]), wait_errno);
  result.exit_code = exit_code_of(status);
  return result;
}

void FakeProcessRunner::respond(std::vector<std::string> argv, Result<ProcessOutput> answer) {
  auto script = script_.lock();
  script->answers.emplace_back(std::move(argv), std::move(answer));
}

Result<ProcessOutput> FakeProcessRunner::run(const std::vector<std::string>& argv, const RunOptions&) {
  auto script = script_.lock();
  script->calls.push_back(argv);
  for (const auto& [want, answer] : script->answers) {
    if (want == argv) return answer;
  }
  return fail(fmt::format("program not found: {}", argv.empty() ? std::string() : argv[0]), ENOENT);
}

std::vector<std::vector<std::string>> FakeProcessRunner::calls() const {
  auto script = script_.lock();
  return script->calls;
}

Result<void> PosixProcessLauncher::start(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail("no program to start", EINVAL);
  SpawnActions actions;
  SpawnAttributes attributes;
  // A session of its own: the program outlives this process and must not be
  // ended with our process group or take our terminal's signals.
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  auto started = spawn_program(argv, actions, attributes);
  if (!started) return std::unexpected(std::move(started.error()));
  const pid_t pid = *started;
  // Nobody waits for the program; a reaper collects its exit status so the
  // process table keeps no zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

void RecordingLauncher::fail_program(std::string program, common::Error error) {
  auto script = script_.lock();
  script->failures.emplace_back(std::move(program), std::move(error));
}

Result<void> RecordingLauncher::start(const std::vector<std::string>& argv) {
  auto script = script_.lock();
  script->calls.push_back(argv);
  for (const auto& [program, error] : script->failures)
    if (!argv.empty() && argv[0] == program) return std::unexpected(error);
  return {};
}

std::vector<std::vector<std::string>> RecordingLauncher::calls() const {
  auto script = script_.lock();
  return script->calls;
}

Result<void> open_with_default_program(ProcessLauncher& launcher, const std::filesystem::path& file) {
  return launcher.start({"xdg-open", file.string()});
}

}  // namespace quarnel::os
