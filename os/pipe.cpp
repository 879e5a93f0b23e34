#include "os/pipe.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quarnel::os {

namespace fs = std::filesystem;

namespace {

// A supplementary-group list longer than this is cut (Linux allows 65,536).
constexpr std::size_t kMaxPeerGroups = 65'536;

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

common::Error errno_error(std::string_view what, const fs::path& path, int err) {
  return common::Error(std::string(what) + " " + path.string() + ": " + std::strerror(err), err);
}

}  // namespace

// ---- peer policy -------------------------------------------------------------

std::optional<gid_t> administrators_group() {
  const char* value = std::getenv("QUARNEL_ADMIN_GROUP");
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string_view text(value);
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) && text.size() <= 9)
    return static_cast<gid_t>(std::strtoul(value, nullptr, 10));
  group grp{};
  group* found = nullptr;
  std::vector<char> buffer(16'384);
  if (::getgrnam_r(value, &grp, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->gr_gid;
}

bool is_administrator(const PeerCredentials& peer, std::optional<gid_t> admin_group) {
  if (peer.uid == 0) return true;
  if (!admin_group) return false;
  return peer.gid == *admin_group ||
         std::find(peer.groups.begin(), peer.groups.end(), *admin_group) != peer.groups.end();
}

PeerPolicy administrators_peer_policy() {
  return [group = administrators_group()](const PeerCredentials& peer) { return is_administrator(peer, group); };
}

// ---- stream ------------------------------------------------------------------

PipeStream::PipeStream(common::UniqueFd fd) : fd_(std::move(fd)) {}

PipeStream::PipeStream(PipeStream&& other) noexcept
    : fd_(std::move(other.fd_)), io_(other.io_.load(std::memory_order_relaxed)) {}

PipeStream& PipeStream::operator=(PipeStream&& other) noexcept {
  fd_ = std::move(other.fd_);
  io_.store(other.io_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}

common::Result<std::size_t> PipeStream::read_some(char* data, std::size_t size) {
  // The state is published before the call, so a cancel that sees it shuts
  // the socket down either before the call (which then returns at once) or
  // during it (which wakes it): no cancel is lost.
  io_.store(reading, std::memory_order_seq_cst);
  ssize_t n;
  do {
    n = ::recv(fd_.get(), data, size, 0);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  io_.store(idle, std::memory_order_seq_cst);
  if (n < 0) return common::fail_errno("pipe read", err);
  return static_cast<std::size_t>(n);
}

common::Result<std::size_t> PipeStream::write_some(const char* data, std::size_t size) {
  io_.store(writing, std::memory_order_seq_cst);
  ssize_t n;
  do {
    n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  io_.store(idle, std::memory_order_seq_cst);
  if (n < 0) return common::fail_errno("pipe write", err);
  return static_cast<std::size_t>(n);
}

bool PipeStream::cancel_blocked_io() {
  switch (io_.load(std::memory_order_seq_cst)) {
    case reading:
      // Only the receive side: the blocked read sees the end of the stream
      // and a reply can still be written afterwards.
      return ::shutdown(fd_.get(), SHUT_RD) == 0;
    case writing:
      return ::shutdown(fd_.get(), SHUT_RDWR) == 0;
    default:
      return false;
  }
}

void PipeStream::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

common::Result<PeerCredentials> PipeStream::peer_credentials() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return common::fail_errno("SO_PEERCRED", errno);
  PeerCredentials out;
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
  // Ask for the size first: the call fails with ERANGE and says how much.
  socklen_t glen = 0;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERGROUPS, nullptr, &glen) != 0 && errno != ERANGE)
    return out;  // an old kernel: the primary group alone
  const std::size_t count = std::min<std::size_t>(glen / sizeof(gid_t), kMaxPeerGroups);
  if (count == 0) return out;
  out.groups.resize(count);
  glen = static_cast<socklen_t>(count * sizeof(gid_t));
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERGROUPS, out.groups.data(), &glen) != 0) {
    out.groups.clear();
    return out;
  }
  out.groups.resize(std::min<std::size_t>(glen / sizeof(gid_t), count));
  return out;
}

// ---- client ------------------------------------------------------------------

std::expected<PipeStream, PipeConnectFailure> connect_pipe(const fs::path& socket_path) {
  auto addr = socket_address(socket_path);
  if (!addr)
    return std::unexpected(PipeConnectFailure{
        PipeConnectError::other, common::Error("connect " + socket_path.string() + ": path too long", ENAMETOOLONG)});
  // Non-blocking, so a full queue says "busy" instead of waiting.
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid())
    return std::unexpected(PipeConnectFailure{PipeConnectError::other, errno_error("socket for", socket_path, errno)});
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    PipeConnectError kind = PipeConnectError::other;
    switch (err) {
      case ENOENT:
      case ENOTDIR:
      case ECONNREFUSED:  // a socket file left behind, nobody listening
        kind = PipeConnectError::not_found;
        break;
      case EAGAIN:
        kind = PipeConnectError::busy;
        break;
      case EACCES:
      case EPERM:
        kind = PipeConnectError::access_denied;
        break;
      default:
        break;
    }
    return std::unexpected(PipeConnectFailure{kind, errno_error("connect", socket_path, err)});
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(PipeConnectFailure{PipeConnectError::other, errno_error("fcntl", socket_path, errno)});
  return PipeStream(std::move(fd));
}

// ---- server ------------------------------------------------------------------

std::expected<PipeListener, PipeBindFailure> PipeListener::bind(const fs::path& socket_path,
                                                                const PipeListenerOptions& options) {
  auto other = [](common::Error e) { return std::unexpected(PipeBindFailure{PipeBindError::other, std::move(e)}); };
  auto addr = socket_address(socket_path);
  if (!addr) return other(common::Error("bind " + socket_path.string() + ": path too long", ENAMETOOLONG));

  if (const fs::path dir = socket_path.parent_path(); !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return other(common::Error("create " + dir.string() + ": " + ec.message(), ec.value()));
  }

  PipeListener out;
  out.path_ = socket_path;
  const fs::path lock_path = socket_path.string() + ".lock";
  out.lock_ = common::UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.lock_.valid()) return other(errno_error("open", lock_path, errno));
  if (::flock(out.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK)
      return std::unexpected(PipeBindFailure{
          PipeBindError::in_use, common::Error(socket_path.string() + " is owned by another listener", err)});
    return other(errno_error("lock", lock_path, err));
  }

  // With the lock held nobody else serves this name: a socket file here is
  // stale. Anything else at the path is not ours to delete.
  struct stat st{};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return other(common::Error(socket_path.string() + " exists and is not a socket; not replacing it", EEXIST));
    if (::unlink(socket_path.c_str()) != 0) return other(errno_error("remove stale", socket_path, errno));
  }

  out.socket_ = common::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!out.socket_.valid()) return other(errno_error("socket for", socket_path, errno));
  if (::bind(out.socket_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return other(errno_error("bind", socket_path, errno));
  if (options.group) {
    if (::chown(socket_path.c_str(), static_cast<uid_t>(-1), *options.group) != 0 ||
        ::chmod(socket_path.c_str(), 0660) != 0) {
      const int err = errno;
      ::unlink(socket_path.c_str());
      return other(errno_error("set group of", socket_path, err));
    }
  } else if (::chmod(socket_path.c_str(), 0600) != 0) {
    const int err = errno;
    ::unlink(socket_path.c_str());
    return other(errno_error("chmod", socket_path, err));
  }
  if (::lstat(socket_path.c_str(), &st) == 0) {
    out.dev_ = st.st_dev;
    out.ino_ = st.st_ino;
  }
  if (::listen(out.socket_.get(), options.backlog) != 0) {
    const int err = errno;
    ::unlink(socket_path.c_str());
    return other(errno_error("listen on", socket_path, err));
  }
  return out;
}

PipeListener::~PipeListener() {
  if (!socket_.valid()) return;  // moved from, or never bound
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  socket_.reset();
  lock_.reset();
}

common::Result<PipeStream> PipeListener::accept() {
  for (;;) {
    int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return PipeStream(common::UniqueFd(fd));
    const int err = errno;
    // A client that gave up before it was taken is not the listener's fault.
    if (err == EINTR || err == ECONNABORTED) continue;
    return common::fail_errno("accept on " + path_.string(), err);
  }
}

void PipeListener::shutdown() { ::shutdown(socket_.get(), SHUT_RDWR); }

}  // namespace quarnel::os
