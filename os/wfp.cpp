#include "os/wfp.h"

#include "common/base64.h"
#include "os/wfp_sim.h"

namespace quarnel::os {

std::optional<WfpGuid> WfpGuid::parse(std::string_view text) {
  // 8-4-4-4-12 hex digits inside braces.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::string hex;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    hex.push_back(text[i]);
  }
  auto bytes = common::hex_decode(hex);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  WfpGuid g;
  std::copy(bytes->begin(), bytes->end(), g.bytes.begin());
  return g;
}

std::string WfpGuid::text() const {
  const std::string h = common::hex_encode(bytes);
  std::string out;
  out.reserve(38);
  out.push_back('{');
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(h[i]);
  }
  out.push_back('}');
  return out;
}

bool WfpGuid::is_zero() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::string_view wfp_layer_name(WfpLayer layer) {
  switch (layer) {
    case WfpLayer::AleAuthConnectV4: return "FWPM_LAYER_ALE_AUTH_CONNECT_V4";
    case WfpLayer::AleAuthConnectV6: return "FWPM_LAYER_ALE_AUTH_CONNECT_V6";
    case WfpLayer::AleAuthRecvAcceptV4: return "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4";
    case WfpLayer::AleAuthRecvAcceptV6: return "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6";
  }
  return "FWPM_LAYER_UNKNOWN";
}

bool wfp_layer_is_v6(WfpLayer layer) {
  return layer == WfpLayer::AleAuthConnectV6 || layer == WfpLayer::AleAuthRecvAcceptV6;
}

std::shared_ptr<WfpEngine> wfp_engine() { return simulated_wfp_engine(); }

}  // namespace quarnel::os
