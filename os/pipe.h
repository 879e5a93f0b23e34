// Local pipes: the stand-in for Windows named pipes.
//
// A pipe whose Windows name is \\.\pipe\quarnel-<role> is a Unix stream
// socket at pipe_path(role) (os/paths.h); messages keep the Windows names.
// Both ends live here, so the desktop's control server, the engine service's
// pipes and the command-line client share one implementation:
//
// Client side
//   connect_pipe(path) gives a connected PipeStream, or says why not in the
//   terms a named-pipe client uses: not_found (no such pipe: nothing at the
//   path, or a socket file nobody listens on any more), busy (the server's
//   queue of waiting connections is full: retry later), access_denied (the
//   file's mode keeps this user out), or other.
//
// Server side
//   PipeListener::bind(path) takes the pipe name for this process. Windows
//   has a "first instance" flag that fails when another process already owns
//   the name; here the owner holds an exclusive lock on "<path>.lock" for as
//   long as the listener lives (the process's life, for a server that never
//   stops). Only with the lock held is a socket file left at the path (by a
//   process that died) removed and the name bound again; a path holding
//   anything but a socket is never removed. A second bind, from this or any
//   other process, fails with in_use while the lock is held.
//   accept() returns the next client; PipeListener::shutdown() (from any
//   thread) makes a blocked accept return an error, so a server can stop.
//
// Access control
//   The Windows pipes are open to LocalSystem and Administrators only. Here
//   the server asks for the peer's credentials (SO_PEERCRED, SO_PEERGROUPS)
//   and applies a PeerPolicy; administrators_peer_policy() admits root and
//   the members of the administrators' group named by QUARNEL_ADMIN_GROUP
//   (a group name or number; unset: root only). The socket file is made
//   0600, or 0660 owned by that group when one is configured. Tests inject
//   a policy of their own.
//
// Cancelling
//   PipeStream::cancel_blocked_io() is the stand-in for CancelSynchronousIo:
//   called from another thread, it makes the stream's blocked read return
//   end-of-stream (writes still work, so a reply can follow) or its blocked
//   write fail, and reports false when the stream is not inside a read or
//   write at that moment. shutdown() ends both directions for good.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "common/byte_stream.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace quarnel::os {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;                // primary group
  std::vector<gid_t> groups;    // supplementary groups (may be empty)
};

// Decides whether a connected peer may use the pipe.
using PeerPolicy = std::function<bool(const PeerCredentials&)>;

// The group QUARNEL_ADMIN_GROUP names (a name or a number), or none when the
// variable is unset, empty or names no group.
std::optional<gid_t> administrators_group();
// Root always; a member of `admin_group` by primary or supplementary group.
bool is_administrator(const PeerCredentials& peer, std::optional<gid_t> admin_group);
// Root and the members of administrators_group(), looked up once when the
// policy is made.
PeerPolicy administrators_peer_policy();

class PipeStream final : public common::ByteReader, public common::ByteWriter {
 public:
  explicit PipeStream(common::UniqueFd fd);
  PipeStream(PipeStream&& other) noexcept;
  PipeStream& operator=(PipeStream&& other) noexcept;
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;
  ~PipeStream() override = default;

  // Blocking; interrupted system calls are resumed. A write to a peer that
  // has gone fails (no SIGPIPE).
  common::Result<std::size_t> read_some(char* data, std::size_t size) override;
  common::Result<std::size_t> write_some(const char* data, std::size_t size) override;

  // Thread-safe while the stream lives; see the header comment.
  bool cancel_blocked_io();
  void shutdown();

  common::Result<PeerCredentials> peer_credentials() const;
  int fd() const { return fd_.get(); }

 private:
  enum Io : std::uint8_t { idle = 0, reading = 1, writing = 2 };
  common::UniqueFd fd_;
  std::atomic<std::uint8_t> io_{idle};
};

enum class PipeConnectError : std::uint8_t { not_found, busy, access_denied, other };

struct PipeConnectFailure {
  PipeConnectError kind = PipeConnectError::other;
  common::Error error;  // "connect <path>: <system text>", with errno
};

std::expected<PipeStream, PipeConnectFailure> connect_pipe(const std::filesystem::path& socket_path);

struct PipeListenerOptions {
  // Group that may open the socket file (mode 0660); none: owner only (0600).
  std::optional<gid_t> group;
  int backlog = 64;
};

enum class PipeBindError : std::uint8_t { in_use, other };

struct PipeBindFailure {
  PipeBindError kind = PipeBindError::other;
  common::Error error;
};

class PipeListener {
 public:
  // Creates the pipe directory when missing (mode 0755), takes the
  // first-instance lock, replaces a stale socket file and listens.
  static std::expected<PipeListener, PipeBindFailure> bind(const std::filesystem::path& socket_path,
                                                           const PipeListenerOptions& options = {});

  PipeListener(PipeListener&&) noexcept = default;
  PipeListener& operator=(PipeListener&&) noexcept = default;
  // Removes the socket file (when it is still the one bound here), then
  // releases the lock.
  ~PipeListener();

  // The next client. Fails once shutdown() was called.
  common::Result<PipeStream> accept();
  // Thread-safe: wakes a blocked accept, which then fails.
  void shutdown();

  const std::filesystem::path& path() const { return path_; }

 private:
  PipeListener() = default;
  std::filesystem::path path_;
  common::UniqueFd lock_;
  common::UniqueFd socket_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace quarnel::os
