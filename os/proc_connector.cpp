#include "os/proc_connector.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quarnel::os {
namespace {

constexpr std::size_t kReceiveBuffer = 8'192;

// The layout of the kernel's records (linux/connector.h, linux/cn_proc.h),
// as offsets: the C header nests its event types and values inside
// struct proc_event, which C++ cannot name the way C does.
constexpr std::size_t kCnIdx = 0, kCnVal = 4, kCnLen = 16, kCnHeader = 20;
constexpr std::size_t kEventWhat = 0, kEventData = 16;
constexpr std::uint32_t kEventExec = 0x0000'0002, kEventExit = 0x8000'0000;
constexpr std::size_t kExecBytes = 8;
constexpr std::size_t kExitCode = 8, kExitParentTgid = 20, kExitShortBytes = 16, kExitBytes = 24;
static_assert(sizeof(cn_msg) == kCnHeader && offsetof(cn_msg, len) == kCnLen);
static_assert(offsetof(proc_event, event_data) == kEventData);

template <typename T>
T load(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

void parse_one(std::span<const std::uint8_t> payload, const std::function<void(const ProcConnectorEvent&)>& fn,
               std::size_t& count) {
  if (payload.size() < kCnHeader) return;
  const auto idx = load<std::uint32_t>(payload, kCnIdx);
  const auto val = load<std::uint32_t>(payload, kCnVal);
  const auto len = load<std::uint16_t>(payload, kCnLen);
  if (idx != CN_IDX_PROC || val != CN_VAL_PROC || kCnHeader + std::size_t{len} > payload.size()) return;
  const auto event = payload.subspan(kCnHeader, len);
  if (event.size() < kEventData) return;
  const auto what = load<std::uint32_t>(event, kEventWhat);
  const auto data = event.subspan(kEventData);
  ProcConnectorEvent e;
  if (what == kEventExec) {
    if (data.size() < kExecBytes) return;
    const auto pid = load<std::int32_t>(data, 0);
    const auto tgid = load<std::int32_t>(data, 4);
    if (pid <= 0 || pid != tgid) return;
    e.kind = ProcConnectorEvent::Kind::Start;
    e.pid = static_cast<std::uint32_t>(pid);
  } else if (what == kEventExit) {
    // Older kernels end the exit record after exit_signal: the parent is then unknown.
    if (data.size() < kExitShortBytes) return;
    const auto pid = load<std::int32_t>(data, 0);
    const auto tgid = load<std::int32_t>(data, 4);
    if (pid <= 0 || pid != tgid) return;  // a thread, not the process
    e.kind = ProcConnectorEvent::Kind::Exit;
    e.pid = static_cast<std::uint32_t>(pid);
    e.exit_code = load<std::uint32_t>(data, kExitCode);
    if (data.size() >= kExitBytes) {
      const auto parent = load<std::int32_t>(data, kExitParentTgid);
      e.parent_pid = parent > 0 ? static_cast<std::uint32_t>(parent) : 0;
    }
  } else {
    return;
  }
  fn(e);
  ++count;
}

}  // namespace

std::size_t parse_proc_connector_datagram(std::span<const std::uint8_t> bytes,
                                          const std::function<void(const ProcConnectorEvent&)>& fn) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (bytes.size() - at >= sizeof(nlmsghdr)) {
    const auto msg_len = load<std::uint32_t>(bytes, at + offsetof(nlmsghdr, nlmsg_len));
    const auto type = load<std::uint16_t>(bytes, at + offsetof(nlmsghdr, nlmsg_type));
    if (msg_len < NLMSG_HDRLEN || msg_len > bytes.size() - at) break;
    if (type == NLMSG_DONE || type >= NLMSG_MIN_TYPE) {
      parse_one(bytes.subspan(at + NLMSG_HDRLEN, msg_len - NLMSG_HDRLEN), fn, count);
    }
    const std::size_t step = NLMSG_ALIGN(msg_len);
    if (step > bytes.size() - at) break;
    at += step;
  }
  return count;
}

common::Result<ProcConnector> ProcConnector::open() {
  common::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
  if (!fd.valid()) return common::fail(std::string("process connector socket: ") + std::strerror(errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  addr.nl_pid = 0;  // the kernel picks a unique port id
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return common::fail(std::string("process connector bind: ") + std::strerror(errno));

  // nlmsghdr, cn_msg, then the operation: listen.
  std::uint8_t request[NLMSG_HDRLEN + kCnHeader + 4]{};
  const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(request + at, &v, 4); };
  const auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(request + at, &v, 2); };
  put32(offsetof(nlmsghdr, nlmsg_len), sizeof request);
  put16(offsetof(nlmsghdr, nlmsg_type), NLMSG_DONE);
  put32(NLMSG_HDRLEN + kCnIdx, CN_IDX_PROC);
  put32(NLMSG_HDRLEN + kCnVal, CN_VAL_PROC);
  put16(NLMSG_HDRLEN + kCnLen, 4);
  put32(NLMSG_HDRLEN + kCnHeader, PROC_CN_MCAST_LISTEN);
  if (::send(fd.get(), request, sizeof request, 0) != static_cast<ssize_t>(sizeof request))
    return common::fail(std::string("process connector listen: ") + std::strerror(errno));
  return ProcConnector(std::move(fd));
}

bool ProcConnector::receive(const std::function<void(const ProcConnectorEvent&)>& fn) {
  alignas(nlmsghdr) std::uint8_t buf[kReceiveBuffer];
  for (;;) {
    const ssize_t r = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    // ENOBUFS: the kernel dropped events while we were slow; go on reading.
    if (r < 0) return errno == ENOBUFS;
    parse_proc_connector_datagram(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(r)), fn);
    return true;
  }
}

}  // namespace quarnel::os
