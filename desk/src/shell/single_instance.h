// Single instance: one quarnel-desk per user. The first launch holds a lock
// file and serves a Unix socket in a private (0700) per-user directory under
// $XDG_RUNTIME_DIR (else "<temp>/quarnel-desk-<uid>"); a later launch finds
// the lock taken, hands its arguments over the socket and exits 0; when the
// running instance does not take them, it ends with a message and a failure
// status, and never runs as a second program beside the first.
//
// The running instance admits only peers of its own user (SO_PEERCRED on top
// of the directory's mode), reads at most `max_bytes` and `max_args`
// arguments (the rest is cut), and keeps only "quarnel:" links; its callback
// gets them on the thread "single-instance".
#pragma once

#include <sys/types.h>

#include <chrono>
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

class SingleInstance;

// What a launch found.
struct InstanceClaim {
  // This launch is the running instance; null when another one holds the lock.
  std::unique_ptr<SingleInstance> instance;
  // With no instance: why the running one did not take the arguments (none:
  // it did).
  std::optional<common::Error> hand_over_failed;
};

class SingleInstance {
 public:
  using OnArgs = std::function<void(std::vector<std::string> links)>;
  // Who may hand arguments over; the default admits this process's user.
  using PeerCheck = std::function<bool(uid_t peer_uid)>;

  // This launch is the instance, or another instance holds the lock and
  // `args` were handed to it (or that failed). An error: the lock file or
  // the socket failed, so whether another instance runs is not known.
  static common::Result<InstanceClaim> acquire(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                               OnArgs on_args, SingleInstanceLimits limits = {},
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

// How long a later launch waits for the running instance's answer.
inline constexpr std::chrono::milliseconds kHandOverAnswerWait{20'000};

// Hands `args` to the instance serving `socket`: success once the instance
// answered that it took them (the part within its limits), even when it
// stopped reading a longer message; an error when it refused, closed
// without answering, or did not answer within `answer_wait`.
common::Result<void> forward_to_instance(const std::filesystem::path& socket, const std::vector<std::string>& args,
                                         std::chrono::milliseconds answer_wait = kHandOverAnswerWait);

}  // namespace quarnel::shell
