#include "os/route_tables.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "common/unique_fd.h"

namespace quarnel::os {
namespace {

std::uint8_t af_of(RouteFamily family) { return family == RouteFamily::v4 ? AF_INET : AF_INET6; }
std::size_t address_length(RouteFamily family) { return family == RouteFamily::v4 ? 4 : 16; }

// One rtnetlink dump: sends the request (header and its family message) and
// hands each answer message of `answer_type` to `take`, whose return says
// whether it kept a row. Stops at the end of the dump, or quietly at
// kMaxTableRows rows (the rest of the dump is left unread on the socket,
// which is closed).
common::Result<void> rtnetlink_dump(std::uint16_t request_type, const void* body, std::size_t body_len,
                                    std::uint16_t answer_type, const std::function<bool(const nlmsghdr&)>& take) {
  common::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return common::fail_errno("cannot open rtnetlink", errno);
  // A kernel that stops answering must not hold the caller for ever.
  const timeval timeout{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  alignas(nlmsghdr) char request[NLMSG_SPACE(64)] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body_len));
  header->nlmsg_type = request_type;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header->nlmsg_seq = 1;
  std::memcpy(NLMSG_DATA(header), body, body_len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), request, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return common::fail_errno("cannot query rtnetlink", errno);

  alignas(nlmsghdr) static thread_local char buf[1 << 16];
  std::size_t rows = 0;
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return common::fail_errno("cannot read rtnetlink", errno);
    if (got == 0) return common::fail("rtnetlink closed before the end of the table");
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        int code = EPROTO;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
          code = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        return common::fail_errno("rtnetlink refused the request", code);
      }
      if (h->nlmsg_type != answer_type) continue;
      if (take(*h) && ++rows >= kMaxTableRows) return {};
    }
  }
}

// The attributes after a family message of `fixed` bytes, each checked
// against the message's length by RTA_OK.
template <typename Fn>
void for_each_attribute(const nlmsghdr& h, std::size_t fixed, Fn&& fn) {
  if (h.nlmsg_len < NLMSG_LENGTH(fixed)) return;
  int len = static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(fixed));
  const auto* a = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(&h)) + NLMSG_ALIGN(fixed));
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) fn(*a);
}

bool copy_address(const rtattr& a, std::size_t length, std::array<std::uint8_t, 16>& out) {
  if (RTA_PAYLOAD(&a) != length) return false;
  std::memcpy(out.data(), RTA_DATA(&a), length);
  return true;
}

class NetlinkRouteTables final : public RouteTables {
 public:
  common::Result<std::vector<NeighbourRow>> ip_net_table(RouteFamily family) override {
    ndmsg request{};
    request.ndm_family = af_of(family);
    std::vector<NeighbourRow> rows;
    auto done = rtnetlink_dump(RTM_GETNEIGH, &request, sizeof request, RTM_NEWNEIGH, [&](const nlmsghdr& h) {
      if (h.nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return false;
      const auto* m = static_cast<const ndmsg*>(NLMSG_DATA(&h));
      // Proxy entries are answers this host gives for others, and NOARP
      // entries (multicast groups, links without neighbour discovery) are
      // mappings, not neighbours: `ip neigh show` leaves both out too.
      if (m->ndm_family != af_of(family) || (m->ndm_flags & NTF_PROXY) != 0 || (m->ndm_state & NUD_NOARP) != 0)
        return false;
      NeighbourRow row;
      row.family = family;
      row.interface_index = static_cast<std::uint32_t>(m->ndm_ifindex);
      bool has_address = false;
      for_each_attribute(h, sizeof(ndmsg), [&](const rtattr& a) {
        if (a.rta_type == NDA_DST) has_address = copy_address(a, address_length(family), row.address);
        if (a.rta_type == NDA_LLADDR && RTA_PAYLOAD(&a) <= row.physical_address.size()) {
          row.physical_address_length = static_cast<std::uint32_t>(RTA_PAYLOAD(&a));
          std::memcpy(row.physical_address.data(), RTA_DATA(&a), row.physical_address_length);
        }
      });
      if (!has_address) return false;
      rows.push_back(row);
      return true;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return rows;
  }

  common::Result<std::vector<ForwardRow>> ip_forward_table(RouteFamily family) override {
    rtmsg request{};
    request.rtm_family = af_of(family);
    std::vector<ForwardRow> rows;
    const std::size_t alen = address_length(family);
    auto done = rtnetlink_dump(RTM_GETROUTE, &request, sizeof request, RTM_NEWROUTE, [&](const nlmsghdr& h) {
      if (h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
      const auto* m = static_cast<const rtmsg*>(NLMSG_DATA(&h));
      if (m->rtm_family != af_of(family) || m->rtm_type != RTN_UNICAST) return false;
      std::uint32_t table = m->rtm_table;
      ForwardRow base;
      base.family = family;
      base.prefix_length = m->rtm_dst_len;
      const rtattr* multipath = nullptr;
      for_each_attribute(h, sizeof(rtmsg), [&](const rtattr& a) {
        switch (a.rta_type) {
          case RTA_TABLE:
            if (RTA_PAYLOAD(&a) == sizeof(std::uint32_t)) std::memcpy(&table, RTA_DATA(&a), sizeof table);
            break;
          case RTA_DST:
            (void)copy_address(a, alen, base.destination);
            break;
          case RTA_GATEWAY:
            (void)copy_address(a, alen, base.next_hop);
            break;
          case RTA_OIF:
            if (RTA_PAYLOAD(&a) == sizeof(std::uint32_t)) std::memcpy(&base.interface_index, RTA_DATA(&a), 4);
            break;
          case RTA_PRIORITY:
            if (RTA_PAYLOAD(&a) == sizeof(std::uint32_t)) std::memcpy(&base.metric, RTA_DATA(&a), 4);
            break;
          case RTA_MULTIPATH:
            multipath = &a;
            break;
          default:
            break;
        }
      });
      if (table != RT_TABLE_MAIN) return false;
      if (multipath == nullptr) {
        rows.push_back(base);
        return true;
      }
      // One row per next hop; each rtnexthop carries its own attributes.
      bool kept = false;
      int left = static_cast<int>(RTA_PAYLOAD(multipath));
      const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(multipath));
      while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
             static_cast<int>(hop->rtnh_len) <= left && rows.size() < kMaxTableRows) {
        ForwardRow row = base;
        row.interface_index = static_cast<std::uint32_t>(hop->rtnh_ifindex);
        row.next_hop = {};
        int alen_left = static_cast<int>(hop->rtnh_len - RTNH_ALIGN(sizeof(rtnexthop)));
        for (const auto* a = reinterpret_cast<const rtattr*>(RTNH_DATA(hop)); RTA_OK(a, alen_left);
             a = RTA_NEXT(a, alen_left))
          if (a->rta_type == RTA_GATEWAY) (void)copy_address(*a, alen, row.next_hop);
        rows.push_back(row);
        kept = true;
        const int step = static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
        left -= step;
        hop = reinterpret_cast<const rtnexthop*>(reinterpret_cast<const char*>(hop) + step);
      }
      return kept;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    if (rows.size() > kMaxTableRows) rows.resize(kMaxTableRows);
    return rows;
  }
};

}  // namespace

std::shared_ptr<RouteTables> system_route_tables() {
  static const auto tables = std::make_shared<NetlinkRouteTables>();
  return tables;
}

void ScriptedRouteTables::set_neighbours(common::Result<std::vector<NeighbourRow>> answer) {
  std::lock_guard lock(mu_);
  neighbours_ = std::move(answer);
}

void ScriptedRouteTables::set_routes(common::Result<std::vector<ForwardRow>> answer) {
  std::lock_guard lock(mu_);
  routes_ = std::move(answer);
}

common::Result<std::vector<NeighbourRow>> ScriptedRouteTables::ip_net_table(RouteFamily) {
  std::lock_guard lock(mu_);
  ++calls_;
  return neighbours_;
}

common::Result<std::vector<ForwardRow>> ScriptedRouteTables::ip_forward_table(RouteFamily) {
  std::lock_guard lock(mu_);
  ++calls_;
  return routes_;
}

std::size_t ScriptedRouteTables::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace quarnel::os
