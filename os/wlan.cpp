#include "os/wlan.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace quarnel::os {
namespace {

class NoWlanClient final : public WlanClient {
 public:
  common::Result<std::vector<WlanInterface>> interfaces() override {
    return common::fail("the WLAN service is not running", ENOENT);
  }
  common::Result<WlanSsid> current_ssid(const WlanInterface&) override {
    return common::fail("the WLAN service is not running", ENOENT);
  }
};

}  // namespace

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
  static const auto client = std::make_shared<NoWlanClient>();
  return client;
}

}  // namespace quarnel::os
