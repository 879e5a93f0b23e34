#include "os/network_list.h"

#include <cstdlib>

#include "common/file_read.h"
#include "common/json_read.h"

namespace quarnel::os {
namespace {

// One network of the demo file: every key required, "name" may be null.
struct DemoNetwork {
  std::optional<std::string> name;
  std::int32_t category = 0;
  bool internet = false;
};

const common::RecordSpec<DemoNetwork>& record_spec(common::Tag<DemoNetwork>) {
  static const auto spec = common::RecordSpec<DemoNetwork>("DemoNetwork")
                               .field("name", &DemoNetwork::name, common::Presence::required)
                               .field("category", &DemoNetwork::category, common::Presence::required)
                               .field("internet", &DemoNetwork::internet, common::Presence::required);
  return spec;
}

}  // namespace

common::Result<std::vector<ListedNetwork>> parse_network_list(std::string_view json) {
  auto read = common::read_json<std::vector<DemoNetwork>>(json);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->size() > kNetworkListMaxNetworks) return common::fail("too many networks");
  std::vector<ListedNetwork> out;
  out.reserve(read->size());
  for (auto& n : *read) out.push_back(ListedNetwork{std::move(n.name), n.category, n.internet});
  return out;
}

SimulatedNetworkList::SimulatedNetworkList(std::optional<std::filesystem::path> demo_file)
    : demo_file_(std::move(demo_file)) {}

common::Result<std::vector<ListedNetwork>> SimulatedNetworkList::connected_networks() {
  std::optional<std::filesystem::path> file;
  {
    std::lock_guard lock(mu_);
    if (networks_) return *networks_;
    file = demo_file_;
  }
  if (!file) return common::fail("the network list manager is not available");
  auto text = common::read_file_bytes<std::string>(*file, kNetworkListMaxBytes, common::FileLinks::refuse);
  if (!text) return common::fail_with("the network list manager is not available", std::move(text.error()));
  return parse_network_list(*text);
}

void SimulatedNetworkList::set_networks(std::vector<ListedNetwork> networks) {
  std::lock_guard lock(mu_);
  networks_ = std::move(networks);
}

void SimulatedNetworkList::set_unavailable() {
  std::lock_guard lock(mu_);
  networks_.reset();
  demo_file_.reset();
}

std::shared_ptr<NetworkList> system_network_list() {
  static const std::shared_ptr<NetworkList> list = [] {
    std::optional<std::filesystem::path> file;
    if (const char* path = std::getenv("QUARNEL_NETWORK_LIST"); path != nullptr && *path != '\0') file = path;
    return std::make_shared<SimulatedNetworkList>(std::move(file));
  }();
  return list;
}

}  // namespace quarnel::os
