// The connected networks as the Network List Manager of the system this
// firewall was designed for reports them, simulated for Linux.
//
// The manager answers, for each connected network in enumeration order, its
// name, its category (0 public, 1 private, 2 domain, other values possible)
// and whether it is connected to the internet; each of the three calls can
// fail on its own, and the manager itself can be missing or refuse the
// enumeration. Callers see exactly that: `NetworkListAnswer` is either an
// error (the manager could not be created or enumerated) or the networks,
// each field absent when its call failed.
//
// Linux has no such manager: a network's name and category are what an
// operator gave it on that other system. So the simulation answers
// "unavailable" until a network is set: by a test through the injection API,
// or by the demo mode through the file that $QUARNEL_NETWORK_LIST names,
// read afresh on every query (outside input: at most kNetworkListMaxBytes,
// a regular file, strict JSON). The file is an array of objects
// {"name": text or null, "category": integer, "internet": boolean}; a file
// that is missing or does not parse makes the manager unavailable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarnel::os {

inline constexpr std::size_t kNetworkListMaxBytes = 64 * 1024;
inline constexpr std::size_t kNetworkListMaxNetworks = 64;

struct ListedNetwork {
  std::optional<std::string> name;  // none: the name call failed
  std::optional<std::int32_t> category;
  std::optional<bool> connected_to_internet;

  bool operator==(const ListedNetwork&) const = default;
};

class NetworkList {
 public:
  virtual ~NetworkList() = default;
  // The connected networks in enumeration order, or an error when the
  // manager is unavailable.
  virtual common::Result<std::vector<ListedNetwork>> connected_networks() = 0;
};

// The demo file's form; an error names the fault.
common::Result<std::vector<ListedNetwork>> parse_network_list(std::string_view json);

class SimulatedNetworkList final : public NetworkList {
 public:
  // No file: only the injection API sets networks.
  explicit SimulatedNetworkList(std::optional<std::filesystem::path> demo_file = std::nullopt);

  common::Result<std::vector<ListedNetwork>> connected_networks() override;

  // The networks from now on (an empty list: the manager answers with none).
  void set_networks(std::vector<ListedNetwork> networks);
  // The manager is unavailable again (the state it starts in).
  void set_unavailable();

 private:
  std::optional<std::filesystem::path> demo_file_;
  std::mutex mu_;
  std::optional<std::vector<ListedNetwork>> networks_;
};

// The process's manager: a simulation over $QUARNEL_NETWORK_LIST when set.
std::shared_ptr<NetworkList> system_network_list();

}  // namespace quarnel::os
