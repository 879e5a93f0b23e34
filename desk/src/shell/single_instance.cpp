#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/log.h"
#include "common/thread.h"
#include "os/paths.h"
#include "os/private_dir.h"

namespace quarnel::shell {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kInstanceTarget = "shell";
// How long the running instance reads a hand-over before it answers for
// what it has.
constexpr auto kReadDeadline = 2s;

common::Result<sockaddr_un> unix_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return common::fail("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int ms_left(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Reads until end of stream, `cap` bytes or `until`.
std::string read_capped(int fd, std::size_t cap, std::chrono::steady_clock::time_point until) {
  std::string out;
  char buf[4096];
  while (out.size() < cap) {
    const int left = ms_left(until);
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, cap - out.size()), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends `data` until it is all gone, the peer answers or stops reading (it
// reads only so much and answers for what it took), or `until`. False only
// when the connection failed otherwise.
bool send_until_answered(int fd, std::string_view data, std::chrono::steady_clock::time_point until) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT | POLLIN, 0};
    const int r = ::poll(&p, 1, ms_left(until));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return true;  // the answer's wait says what came of it
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) return true;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno == EPIPE || errno == ECONNRESET;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::vector<std::string> forwarded_links(std::string_view raw, const SingleInstanceLimits& limits) {
  raw = raw.substr(0, std::min(raw.size(), limits.max_bytes));
  std::vector<std::string> links;
  std::size_t seen = 0;
  while (!raw.empty() && seen < limits.max_args) {
    const auto nul = raw.find('\0');
    // An argument the byte cap cut off has no end: it is not taken.
    if (nul == std::string_view::npos) break;
    const std::string_view arg = raw.substr(0, nul);
    raw.remove_prefix(nul + 1);
    ++seen;
    if (arg.starts_with("quarnel:")) links.emplace_back(arg);
  }
  return links;
}

common::Result<fs::path> single_instance_dir() {
  const uid_t uid = ::geteuid();
  fs::path dir;
  if (const auto runtime = os::xdg_runtime_dir())
    dir = *runtime / "quarnel-desk";
  else
    dir = os::temp_dir() / ("quarnel-desk-" + std::to_string(uid));
  if (auto r = os::ensure_private_dir(dir, uid); !r) return std::unexpected(r.error());
  return dir;
}

common::Result<void> forward_to_instance(const fs::path& socket_path, const std::vector<std::string>& args,
                                         std::chrono::milliseconds answer_wait) {
  auto addr = unix_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  // The running instance may be between taking the lock and listening.
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return common::fail_errno("socket", errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      std::string message;
      for (const auto& a : args) {
        message += a;
        message += '\0';
      }
      // The answer is what counts: the instance reads only so much, answers
      // and closes, and the rest of a long message then meets a closed
      // socket although the instance took what it could.
      const auto answer_until = std::chrono::steady_clock::now() + answer_wait;
      const bool sent = send_until_answered(fd, message, answer_until);
      ::shutdown(fd, SHUT_WR);
      const std::string answer = sent ? read_capped(fd, 16, answer_until) : std::string();
      ::close(fd);
      if (answer == "ok\n") return {};
      if (!sent) return common::fail("the hand-over to the running instance broke off");
      if (std::chrono::steady_clock::now() >= answer_until && answer.empty())
        return common::fail("the running instance did not answer the hand-over within " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(answer_wait).count()) + " s");
      return common::fail("the running instance did not take the arguments");
    }
    const int err = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() > until) return common::fail_errno("connect to the running instance", err);
    std::this_thread::sleep_for(50ms);
  }
}

common::Result<InstanceClaim> SingleInstance::acquire(const fs::path& dir, const std::vector<std::string>& args,
                                                     OnArgs on_args, SingleInstanceLimits limits,
                                                     PeerCheck peer_check) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->socket_path_ = dir / "instance.sock";
  self->lock_fd_ = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) return common::fail_errno("open the instance lock", errno);
  if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return common::fail_errno("lock the instance lock", errno);
    InstanceClaim later;
    if (auto f = forward_to_instance(self->socket_path_, args); !f) later.hand_over_failed = f.error();
    return later;
  }
  // We hold the lock: a socket left by a crashed instance goes.
  ::unlink(self->socket_path_.c_str());
  auto addr = unix_address(self->socket_path_);
  if (!addr) return std::unexpected(addr.error());
  self->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return common::fail_errno("socket", errno);
  if (::bind(self->listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return common::fail_errno("bind " + self->socket_path_.string(), errno);
  ::chmod(self->socket_path_.c_str(), 0600);
  if (::listen(self->listen_fd_, 8) != 0) return common::fail_errno("listen", errno);
  self->on_args_ = std::move(on_args);
  self->limits_ = limits;
  const uid_t own = ::geteuid();
  self->peer_check_ = peer_check ? std::move(peer_check) : PeerCheck([own](uid_t uid) { return uid == own; });
  SingleInstance* raw = self.get();
  self->thread_ = common::spawn_named("single-instance", [raw](std::stop_token stop) { raw->serve(stop); });
  return InstanceClaim{std::move(self), std::nullopt};
}

void SingleInstance::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, 200);
    if (r <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !peer_check_(cred.uid)) {
      LOG_WARN(kInstanceTarget, "second-launch hand-over refused: peer uid {} is not this user", cred.uid);
      ::close(fd);
      continue;
    }
    // Reads one byte more than the cap, so a longer message is known cut.
    const std::string raw = read_capped(fd, limits_.max_bytes + 1, std::chrono::steady_clock::now() + kReadDeadline);
    auto links = forwarded_links(raw, limits_);
    (void)send_all(fd, "ok\n");
    ::close(fd);
    if (on_args_) on_args_(std::move(links));
  }
}

void SingleInstance::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

SingleInstance::~SingleInstance() { stop(); }

}  // namespace quarnel::shell
