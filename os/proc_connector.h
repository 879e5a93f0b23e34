// The kernel's process connector: process starts and exits of the whole
// machine, as they happen.
//
// The simulated kernel session (os/etw_session.h) takes the process events
// it hands to a consumer from here when the program runs as root, so that
// the process provider reports the machine's real processes and not only
// what tests publish. It is a netlink multicast socket (NETLINK_CONNECTOR,
// the process group) that only a privileged process may join; a start is the
// kernel's exec event (the moment a process gets its image) and an exit that
// of a thread-group leader. The image path and the parent are read from
// /proc right away, while the process still exists.
//
// Datagrams come from the kernel, but they are parsed as outside bytes all
// the same: every length is checked against what was received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quarnel::os {

struct ProcConnectorEvent {
  enum class Kind : std::uint8_t { Start, Exit };
  Kind kind = Kind::Start;
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;  // exits only (0 on a start: read it from /proc)
  std::uint32_t exit_code = 0;   // exits only
};

// Calls fn for each process start and exit of one datagram (a netlink
// message stream); other process events, threads' exits and anything
// malformed are skipped. Returns the number of events passed to fn.
std::size_t parse_proc_connector_datagram(std::span<const std::uint8_t> bytes,
                                          const std::function<void(const ProcConnectorEvent&)>& fn);

class ProcConnector {
 public:
  // Joins the process group and asks the kernel to send. Fails without
  // privilege or where the kernel has no connector (another network
  // namespace, for instance).
  static common::Result<ProcConnector> open();

  int fd() const noexcept { return fd_.get(); }
  // Reads one queued datagram without waiting and hands its events to fn;
  // false when none was queued.
  bool receive(const std::function<void(const ProcConnectorEvent&)>& fn);

 private:
  explicit ProcConnector(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;
};

}  // namespace quarnel::os
