// Single instance: one quarnel-desk per user. The first launch holds a lock
// file and serves a Unix socket in a private (0700) per-user directory under
// $XDG_RUNTIME_DIR (else "<temp>/quarnel-desk-<uid>"); a later launch finds
// the lock taken, hands its arguments over the socket and exits 0.
//
// The running instance admits only peers of its own user (SO_PEERCRED on top
// of the directory's mode), reads at most `max_bytes` and `max_args`
// arguments (the rest is cut), and keeps only "quarnel:" links; its callback
// gets them on the thread "single-instance".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

namespace quarnel::shell {

struct SingleInstanceLimits {
  std::size_t max_args = 32;
  std::size_t max_bytes = 16 * 1024;
};

// The "quarnel:" links among NUL-separated arguments, within the limits.
std::vector<std::string> forwarded_links(std::string_view raw, const SingleInstanceLimits& limits);

// The directory of the lock and the socket for this user.
common::Result<std::filesystem::path> single_instance_dir();

class SingleInstance {
 public:
  using OnArgs = std::function<void(std::vector<std::string> links)>;
  // Who may hand arguments over; the default admits this process's user.
  using PeerCheck = std::function<bool(uid_t peer_uid)>;

  // Primary: a running instance; none: another instance runs and `args` went
  // to it (the caller exits 0). An error: the directory or socket failed.
  static common::Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir,
                                                                 const std::vector<std::string>& args, OnArgs on_args,
                                                                 SingleInstanceLimits limits = {},
                                                                 PeerCheck peer_check = nullptr);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  void stop();

 private:
  SingleInstance() = default;
  void serve(std::stop_token stop);
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  OnArgs on_args_;
  PeerCheck peer_check_;
  SingleInstanceLimits limits_;
  std::jthread thread_;
};

// Hands `args` to the instance serving `socket`; the instance's answer or an error.
common::Result<void> forward_to_instance(const std::filesystem::path& socket, const std::vector<std::string>& args);

}  // namespace quarnel::shell
