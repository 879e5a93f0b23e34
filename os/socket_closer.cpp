#include "os/socket_closer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

namespace quarnel::os {

CloseResult close_result_of(int error_number) {
  if (error_number == 0) return {CloseOutcome::Closed, 0};
  if (error_number == EPERM || error_number == EACCES) return {CloseOutcome::Denied, error_number};
  if (error_number == ENOENT) return {CloseOutcome::Gone, error_number};
  return {CloseOutcome::Failed, error_number};
}

CloseResult SockDiagCloser::close_tcp(const TableEndpoint& local, const TableEndpoint& remote) {
  if (local.family != remote.family) return close_result_of(EINVAL);
  common::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return close_result_of(errno);
  // The kernel answers at once; a bound keeps a stuck one from holding the command.
  const timeval timeout{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DESTROY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  message.header.nlmsg_seq = 1;
  const bool v4 = local.family == AddrFamily::V4;
  message.request.sdiag_family = v4 ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(local.port);
  message.request.id.idiag_dport = htons(remote.port);
  const std::size_t addr_len = v4 ? 4 : 16;
  std::memcpy(message.request.id.idiag_src, local.addr.data(), addr_len);
  std::memcpy(message.request.id.idiag_dst, remote.addr.data(), addr_len);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return close_result_of(errno);

  alignas(nlmsghdr) char buf[1024];
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return close_result_of(errno);
    if (got == 0) return close_result_of(EPROTO);
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1 || h->nlmsg_type != NLMSG_ERROR) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return close_result_of(EPROTO);
      return close_result_of(-static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error);
    }
  }
}

SocketCloser& system_socket_closer() {
  static SockDiagCloser closer;
  return closer;
}

CloseResult FakeSocketCloser::close_tcp(const TableEndpoint& local, const TableEndpoint& remote) {
  auto s = script_.lock();
  const TcpTuple tuple{local, remote};
  s->requests.push_back(tuple);
  for (const auto& [key, result] : s->outcomes)
    if (key == tuple) return result;
  return s->fallback;
}

void FakeSocketCloser::script(const TableEndpoint& local, const TableEndpoint& remote, CloseResult result) {
  script_.lock()->outcomes.emplace_back(TcpTuple{local, remote}, result);
}

void FakeSocketCloser::set_fallback(CloseResult result) { script_.lock()->fallback = result; }

std::vector<TcpTuple> FakeSocketCloser::requests() const { return script_.lock()->requests; }

}  // namespace quarnel::os
