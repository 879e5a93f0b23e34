// The wireless-network client of the system this firewall was designed for:
// which wireless interfaces there are, their state, and the network (SSID)
// each connected one is associated with.
//
// The calls mirror that client: opening it and listing the interfaces can
// fail as a whole (no WLAN service, no adapter), and the current-connection
// query of each interface can fail on its own. An SSID is handed on as the
// system gives it: a length field and a 32-byte buffer, the length not yet
// checked against the buffer.
//
// On Linux the system's instance asks the kernel's wireless configuration
// layer (nl80211, over generic netlink, as `iw dev` does): the interfaces
// are the client wireless interfaces (station mode or P2P client) in the
// kernel's order, each connected while it is associated (the kernel then
// reports its network's SSID); without a wireless stack or device the
// listing fails, which callers take as no WLAN service. Its reply readers
// are below, apart from the socket, so recorded replies can be checked.
// Tests of callers use SimulatedWlanClient and set the interfaces it reports.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarnel::os {

// Interface states as the client numbers them; only "connected" matters here.
inline constexpr std::uint32_t kWlanInterfaceConnected = 1;
inline constexpr std::size_t kWlanSsidBytes = 32;

struct WlanInterface {
  std::uint32_t index = 0;  // the caller's handle for current_ssid
  std::uint32_t state = 0;
};

struct WlanSsid {
  std::uint32_t length = 0;  // as reported; may exceed the buffer
  std::array<std::uint8_t, kWlanSsidBytes> bytes{};
};

class WlanClient {
 public:
  virtual ~WlanClient() = default;
  // The interfaces in the system's order; an error when the client cannot be
  // opened or the interfaces cannot be listed.
  virtual common::Result<std::vector<WlanInterface>> interfaces() = 0;
  // The SSID of the interface's current association; an error when the
  // query fails or returns no data.
  virtual common::Result<WlanSsid> current_ssid(const WlanInterface& interface) = 0;
};

// A client whose interfaces a test sets: each with its state and the answer
// of its current-connection query (none: the query fails).
class SimulatedWlanClient final : public WlanClient {
 public:
  struct Entry {
    std::uint32_t state = kWlanInterfaceConnected;
    std::optional<WlanSsid> ssid;
  };
  // Unavailable until interfaces are set.
  void set_interfaces(std::vector<Entry> entries);
  void set_unavailable();

  common::Result<std::vector<WlanInterface>> interfaces() override;
  common::Result<WlanSsid> current_ssid(const WlanInterface& interface) override;

 private:
  std::mutex mu_;
  std::optional<std::vector<Entry>> entries_;
};

// An SSID record of these bytes (at most 32 kept; `length` as given).
WlanSsid wlan_ssid(std::string_view bytes, std::optional<std::uint32_t> length = std::nullopt);

// The interface state of one that is up but not associated.
inline constexpr std::uint32_t kWlanInterfaceDisconnected = 4;

// One wireless interface of an nl80211 interface reply.
struct Nl80211Interface {
  std::uint32_t ifindex = 0;
  std::uint32_t iftype = 0;  // NL80211_IFTYPE_*
  std::optional<WlanSsid> ssid;  // while associated
};

// The nl80211 family's number from the generic-netlink controller's reply
// (one datagram) to a family request of sequence `seq`; an error when the
// controller refused it (ENOENT: no wireless stack) or the reply holds no
// number.
common::Result<std::uint16_t> read_nl80211_family(std::span<const std::uint8_t> datagram, std::uint32_t seq);

// Reads one datagram of the answer to an interface request (a dump or one
// interface) of sequence `seq` to the family `family`, appending the
// interfaces that have an index. True once the answer is whole (the dump's
// end, or a single answer); an error when the kernel refused the request.
common::Result<bool> read_nl80211_interfaces(std::span<const std::uint8_t> datagram, std::uint16_t family,
                                            std::uint32_t seq, std::vector<Nl80211Interface>& out);

// The process's client: nl80211 on Linux.
std::shared_ptr<WlanClient> system_wlan_client();

}  // namespace quarnel::os
