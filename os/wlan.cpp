#include "os/wlan.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/unique_fd.h"

namespace quarnel::os {
namespace {

// One netlink message of a datagram: its header fields and what follows the
// header.
struct NetlinkMessage {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t seq = 0;
  std::span<const std::uint8_t> payload;
};

// The whole messages of a datagram, in order; a message whose length runs
// past the datagram ends the walk. Fields are copied out, since a datagram
// handed in need not be aligned.
std::vector<NetlinkMessage> netlink_messages(std::span<const std::uint8_t> datagram) {
  std::vector<NetlinkMessage> out;
  std::size_t at = 0;
  while (datagram.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + at, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size() - at) break;
    out.push_back({header.nlmsg_type, header.nlmsg_flags, header.nlmsg_seq,
                   datagram.subspan(at + sizeof header, header.nlmsg_len - sizeof header)});
    at += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size() - at);
  }
  return out;
}

// The attributes of an area, each with its type (flags masked off) and
// payload; an attribute whose length runs past the area ends the walk.
template <typename Fn>
void for_each_attribute(std::span<const std::uint8_t> area, Fn&& fn) {
  std::size_t at = 0;
  while (area.size() - at >= sizeof(nlattr)) {
    nlattr attribute;
    std::memcpy(&attribute, area.data() + at, sizeof attribute);
    if (attribute.nla_len < sizeof attribute || attribute.nla_len > area.size() - at) return;
    fn(static_cast<std::uint16_t>(attribute.nla_type & NLA_TYPE_MASK),
       area.subspan(at + sizeof attribute, attribute.nla_len - sizeof attribute));
    at += std::min<std::size_t>(NLA_ALIGN(attribute.nla_len), area.size() - at);
  }
}

// The attributes after a generic-netlink header; none when the message is
// too short to carry one.
std::span<const std::uint8_t> genl_attributes(std::span<const std::uint8_t> payload) {
  if (payload.size() < GENL_HDRLEN) return {};
  return payload.subspan(GENL_HDRLEN);
}

template <typename T>
std::optional<T> read_scalar(std::span<const std::uint8_t> payload) {
  if (payload.size() < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, payload.data(), sizeof value);
  return value;
}

// The error of an error message: 0 for an acknowledgement, EPROTO for one
// too short to say or whose number is no negated errno (the most negative
// value has no positive).
int netlink_error_code(const NetlinkMessage& message) {
  const auto error = read_scalar<std::int32_t>(message.payload);
  if (!error || *error == std::numeric_limits<std::int32_t>::min()) return EPROTO;
  return -*error;
}

bool client_mode(std::uint32_t iftype) {
  return iftype == NL80211_IFTYPE_STATION || iftype == NL80211_IFTYPE_P2P_CLIENT;
}

constexpr std::uint32_t kFamilySeq = 1;
constexpr std::uint32_t kInterfaceSeq = 2;
// A kernel that keeps sending must not hold the caller for ever.
constexpr int kMaxDatagrams = 256;

class Nl80211Socket {
 public:
  static common::Result<Nl80211Socket> open() {
    common::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC));
    if (!fd.valid()) return common::fail_errno("cannot open generic netlink", errno);
    // A kernel that stops answering must not hold the caller for ever.
    const timeval timeout{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return Nl80211Socket(std::move(fd));
  }

  common::Result<std::uint16_t> family() {
    const std::string_view name = "nl80211";
    std::vector<std::uint8_t> attribute(NLA_HDRLEN + NLA_ALIGN(name.size() + 1), 0);
    const nlattr header{static_cast<std::uint16_t>(NLA_HDRLEN + name.size() + 1), CTRL_ATTR_FAMILY_NAME};
    std::memcpy(attribute.data(), &header, sizeof header);
    std::memcpy(attribute.data() + NLA_HDRLEN, name.data(), name.size());
    if (auto sent = send(GENL_ID_CTRL, NLM_F_REQUEST, kFamilySeq, CTRL_CMD_GETFAMILY, 1, attribute); !sent)
      return std::unexpected(sent.error());
    auto datagram = receive();
    if (!datagram) return std::unexpected(datagram.error());
    return read_nl80211_family(*datagram, kFamilySeq);
  }

  // All interfaces (a dump), or the one of `ifindex`.
  common::Result<std::vector<Nl80211Interface>> interfaces(std::uint16_t family, std::optional<std::uint32_t> ifindex) {
    std::vector<std::uint8_t> attributes;
    std::uint16_t flags = NLM_F_REQUEST | NLM_F_DUMP;
    if (ifindex) {
      flags = NLM_F_REQUEST;
      attributes.resize(NLA_HDRLEN + sizeof(std::uint32_t));
      const nlattr header{static_cast<std::uint16_t>(attributes.size()), NL80211_ATTR_IFINDEX};
      std::memcpy(attributes.data(), &header, sizeof header);
      std::memcpy(attributes.data() + NLA_HDRLEN, &*ifindex, sizeof *ifindex);
    }
    if (auto sent = send(family, flags, kInterfaceSeq, NL80211_CMD_GET_INTERFACE, 0, attributes); !sent)
      return std::unexpected(sent.error());
    std::vector<Nl80211Interface> out;
    for (int i = 0; i < kMaxDatagrams; ++i) {
      auto datagram = receive();
      if (!datagram) return std::unexpected(datagram.error());
      auto whole = read_nl80211_interfaces(*datagram, family, kInterfaceSeq, out);
      if (!whole) return std::unexpected(whole.error());
      if (*whole) return out;
    }
    return common::fail("nl80211 sent no end to its interface list", EPROTO);
  }

 private:
  explicit Nl80211Socket(common::UniqueFd fd) : fd_(std::move(fd)) {}

  common::Result<void> send(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint8_t command,
                            std::uint8_t version, std::span<const std::uint8_t> attributes) {
    std::vector<std::uint8_t> request(NLMSG_HDRLEN + GENL_HDRLEN + attributes.size(), 0);
    const nlmsghdr header{static_cast<std::uint32_t>(request.size()), type, flags, seq, 0};
    const genlmsghdr genl{command, version, 0};
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + NLMSG_HDRLEN, &genl, sizeof genl);
    if (!attributes.empty()) std::memcpy(request.data() + NLMSG_HDRLEN + GENL_HDRLEN, attributes.data(), attributes.size());
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return common::fail_errno("cannot query generic netlink", errno);
    return {};
  }

  common::Result<std::span<const std::uint8_t>> receive() {
    for (;;) {
      const ssize_t got = ::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return common::fail_errno("cannot read generic netlink", errno);
      return std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(got));
    }
  }

  common::UniqueFd fd_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(1 << 16);
};

class Nl80211WlanClient final : public WlanClient {
 public:
  common::Result<std::vector<WlanInterface>> interfaces() override {
    auto rows = query({});
    if (!rows) return std::unexpected(rows.error());
    std::vector<WlanInterface> out;
    out.reserve(rows->size());
    for (const auto& row : *rows)
      out.push_back({row.ifindex, row.ssid ? kWlanInterfaceConnected : kWlanInterfaceDisconnected});
    return out;
  }

  common::Result<WlanSsid> current_ssid(const WlanInterface& interface) override {
    auto rows = query(interface.index);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows)
      if (row.ifindex == interface.index && row.ssid) return *row.ssid;
    return common::fail("the interface is not associated", ENOTCONN);
  }

 private:
  // Each query stands alone: a fresh socket and the family looked up again,
  // so a wireless stack loaded since the last call is found.
  static common::Result<std::vector<Nl80211Interface>> query(std::optional<std::uint32_t> ifindex) {
    auto socket = Nl80211Socket::open();
    if (!socket) return std::unexpected(socket.error());
    auto family = socket->family();
    if (!family) return std::unexpected(family.error());
    return socket->interfaces(*family, ifindex);
  }
};

}  // namespace

common::Result<std::uint16_t> read_nl80211_family(std::span<const std::uint8_t> datagram, std::uint32_t seq) {
  for (const auto& message : netlink_messages(datagram)) {
    if (message.seq != seq) continue;
    if (message.type == NLMSG_ERROR) {
      const int code = netlink_error_code(message);
      if (code == 0) continue;
      return common::fail_errno("the generic-netlink controller has no nl80211 family", code);
    }
    if (message.type != GENL_ID_CTRL) continue;
    std::optional<std::uint16_t> id;
    for_each_attribute(genl_attributes(message.payload), [&](std::uint16_t type, std::span<const std::uint8_t> payload) {
      if (type == CTRL_ATTR_FAMILY_ID) id = read_scalar<std::uint16_t>(payload);
    });
    if (id) return *id;
  }
  return common::fail("the generic-netlink controller's reply names no nl80211 family", EPROTO);
}

common::Result<bool> read_nl80211_interfaces(std::span<const std::uint8_t> datagram, std::uint16_t family,
                                            std::uint32_t seq, std::vector<Nl80211Interface>& out) {
  for (const auto& message : netlink_messages(datagram)) {
    if (message.seq != seq) continue;
    if (message.type == NLMSG_DONE) return true;
    if (message.type == NLMSG_ERROR) {
      const int code = netlink_error_code(message);
      if (code == 0) return true;
      return common::fail_errno("nl80211 refused the interface request", code);
    }
    if (message.type != family) continue;
    std::optional<std::uint32_t> ifindex;
    std::uint32_t iftype = NL80211_IFTYPE_UNSPECIFIED;
    std::optional<WlanSsid> ssid;
    for_each_attribute(genl_attributes(message.payload), [&](std::uint16_t type, std::span<const std::uint8_t> payload) {
      if (type == NL80211_ATTR_IFINDEX) {
        ifindex = read_scalar<std::uint32_t>(payload);
      } else if (type == NL80211_ATTR_IFTYPE) {
        iftype = read_scalar<std::uint32_t>(payload).value_or(NL80211_IFTYPE_UNSPECIFIED);
      } else if (type == NL80211_ATTR_SSID) {
        // The length as the kernel gave it; callers cap it at the buffer.
        ssid = wlan_ssid(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                         static_cast<std::uint32_t>(payload.size()));
      }
    });
    // An access point's own network, a monitor or a device without a
    // network interface is no connection of this machine's.
    if (ifindex && client_mode(iftype)) out.push_back({*ifindex, iftype, ssid});
    if ((message.flags & NLM_F_MULTI) == 0) return true;
  }
  return false;
}

void SimulatedWlanClient::set_interfaces(std::vector<Entry> entries) {
  std::lock_guard lock(mu_);
  entries_ = std::move(entries);
}

void SimulatedWlanClient::set_unavailable() {
  std::lock_guard lock(mu_);
  entries_.reset();
}

common::Result<std::vector<WlanInterface>> SimulatedWlanClient::interfaces() {
  std::lock_guard lock(mu_);
  if (!entries_) return common::fail("the WLAN service is not running", ENOENT);
  std::vector<WlanInterface> out;
  out.reserve(entries_->size());
  for (std::uint32_t i = 0; i < entries_->size(); ++i) out.push_back({i, (*entries_)[i].state});
  return out;
}

common::Result<WlanSsid> SimulatedWlanClient::current_ssid(const WlanInterface& interface) {
  std::lock_guard lock(mu_);
  if (!entries_ || interface.index >= entries_->size()) return common::fail("no such interface", ENODEV);
  const auto& ssid = (*entries_)[interface.index].ssid;
  if (!ssid) return common::fail("the interface is not associated", ENOTCONN);
  return *ssid;
}

WlanSsid wlan_ssid(std::string_view bytes, std::optional<std::uint32_t> length) {
  WlanSsid out;
  const std::size_t kept = std::min(bytes.size(), kWlanSsidBytes);
  std::copy_n(bytes.begin(), kept, out.bytes.begin());
  out.length = length ? *length : static_cast<std::uint32_t>(kept);
  return out;
}

std::shared_ptr<WlanClient> system_wlan_client() {
  static const auto client = std::make_shared<Nl80211WlanClient>();
  return client;
}

}  // namespace quarnel::os
