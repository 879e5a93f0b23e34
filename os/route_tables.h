// The machine's neighbour (ARP/NDP) and forwarding tables, as the IP Helper
// table calls report them (GetIpNetTable2 and GetIpForwardTable2 for one
// address family).
//
// The rows keep the fields their callers read of the Windows rows: the
// neighbour's address, its link-layer address with its length (up to 32
// bytes, as in MIB_IPNET_ROW2) and the interface; a route's destination
// prefix and length, its next hop, interface and metric. A failing call is
// an error: the caller then goes on with an empty table.
//
// On Linux both come from rtnetlink dumps (RTM_GETNEIGH, RTM_GETROUTE) on a
// socket of its own with a receive time limit, so a stuck kernel answer
// cannot hang the caller. Neighbours leave out proxy and NOARP entries
// (multicast mappings), as `ip neigh show` does. Routes are those of the main table (the ones
// `ip route show` lists), unicast only; a multipath route gives one row per
// next hop. Both dumps are bounded (kMaxTableRows rows): a table larger than
// that is cut, never grown without limit. ScriptedRouteTables serves tests
// with canned answers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/result.h"

namespace quarnel::os {

inline constexpr std::size_t kMaxTableRows = 8192;

enum class RouteFamily : std::uint8_t { v4, v6 };

struct NeighbourRow {
  RouteFamily family = RouteFamily::v6;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
  std::uint32_t interface_index = 0;
  std::array<std::uint8_t, 32> physical_address{};
  std::uint32_t physical_address_length = 0;

  bool operator==(const NeighbourRow&) const = default;
};

struct ForwardRow {
  RouteFamily family = RouteFamily::v6;
  std::array<std::uint8_t, 16> destination{};
  std::uint8_t prefix_length = 0;
  std::array<std::uint8_t, 16> next_hop{};  // all zero: on-link
  std::uint32_t interface_index = 0;
  std::uint32_t metric = 0;

  bool operator==(const ForwardRow&) const = default;
};

class RouteTables {
 public:
  virtual ~RouteTables() = default;
  virtual common::Result<std::vector<NeighbourRow>> ip_net_table(RouteFamily family) = 0;
  virtual common::Result<std::vector<ForwardRow>> ip_forward_table(RouteFamily family) = 0;
};

// The running system's tables through rtnetlink.
std::shared_ptr<RouteTables> system_route_tables();

// One answer per table; the last one set repeats. Counts the calls.
class ScriptedRouteTables final : public RouteTables {
 public:
  void set_neighbours(common::Result<std::vector<NeighbourRow>> answer);
  void set_routes(common::Result<std::vector<ForwardRow>> answer);
  common::Result<std::vector<NeighbourRow>> ip_net_table(RouteFamily family) override;
  common::Result<std::vector<ForwardRow>> ip_forward_table(RouteFamily family) override;
  std::size_t calls() const;

 private:
  mutable std::mutex mu_;
  common::Result<std::vector<NeighbourRow>> neighbours_{std::vector<NeighbourRow>{}};
  common::Result<std::vector<ForwardRow>> routes_{std::vector<ForwardRow>{}};
  std::size_t calls_ = 0;
};

}  // namespace quarnel::os
