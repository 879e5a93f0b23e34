// Test helper: a child process that runs one step, reports a byte to the
// parent and then waits to be killed, as a long-running process that ends by
// crashing (a lock holder, a server squatting a name). The parent reads the
// byte in the constructor; kill_and_reap (or the destructor) ends the child
// with SIGKILL and reaps it. Header-only, for test executables; the test must
// still be single-threaded when it forks.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace quarnel::common::testing {

class ForkedChild {
 public:
  // `step` runs in the child; its result is the byte reported (-1 in
  // reported() when the child died before reporting).
  explicit ForkedChild(const std::function<int()>& step) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const char byte = static_cast<char>(step());
      if (::write(fds[1], &byte, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char byte = 0;
    if (pid_ > 0 && ::read(fds[0], &byte, 1) == 1) reported_ = static_cast<unsigned char>(byte);
    ::close(fds[0]);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  ~ForkedChild() { kill_and_reap(); }

  pid_t pid() const { return pid_; }
  int reported() const { return reported_; }

  void kill_and_reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int reported_ = -1;
};

}  // namespace quarnel::common::testing
