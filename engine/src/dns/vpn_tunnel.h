// VpnTunnelProvider: the upstream of cooperative DNS while a VPN owns the
// machine's DNS. Each query goes, as plain DNS over UDP, to port 53 of the
// VPN adapter's own resolver: that hop runs from this host into the VPN's
// virtual adapter and on through the encrypted tunnel, so it never crosses a
// physical link in the clear. The constructor refuses any address the
// detected adapter does not advertise as its DNS server, so this cleartext
// path can only ever reach the tunnel's own resolver.
//
// One socket per query, connected to the resolver so that only its
// datagrams are seen; an answer must be a response with the request's ID and
// questions (names compared without ASCII letter case), anything else is
// dropped while waiting; the wait ends 3 seconds after the query was sent.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "config/ip_address.h"
#include "dns/bootstrap.h"
#include "dns/response_cache.h"
#include "dns/upstream.h"
#include "platform/vpn_detect.h"

namespace quarnel::dns {

inline constexpr std::size_t kVpnTunnelReceiveBuffer = 4096;

struct VpnTunnelOptions {
  std::uint16_t port = 53;                    // tests point it at their own resolver
  std::chrono::milliseconds deadline{3000};  // from the moment the query was sent
};

class VpnTunnelProvider final : public UpstreamProvider, public std::enable_shared_from_this<VpnTunnelProvider> {
 public:
  std::string_view name() const override { return provider_name_; }
  Task<common::Result<Message>> query(Message request) override;

  const std::string& adapter_name() const { return adapter_name_; }
  const SocketAddress& server() const { return server_; }

 private:
  friend common::Result<std::shared_ptr<VpnTunnelProvider>> new_vpn_tunnel_provider(
      const platform::VpnDnsAdapter&, const config::IpAddress&, std::shared_ptr<ResponseCache>, VpnTunnelOptions);
  VpnTunnelProvider() = default;

  std::string adapter_name_;
  std::string provider_name_;
  SocketAddress server_;
  std::shared_ptr<ResponseCache> cache_;
  VpnTunnelOptions options_;
};

common::Result<std::shared_ptr<VpnTunnelProvider>> new_vpn_tunnel_provider(const platform::VpnDnsAdapter& adapter,
                                                                            const config::IpAddress& resolver,
                                                                            std::shared_ptr<ResponseCache> cache,
                                                                            VpnTunnelOptions options = {});

// The acceptance test of an answer datagram against the request.
bool vpn_answer_matches(const Message& request, const Message& answer);

// An address of the adapter list as a socket address's IP.
boost::asio::ip::address to_asio_address(const config::IpAddress& ip);

// A duration as the error texts write it: "3s", "250ms".
std::string format_duration(std::chrono::milliseconds d);

}  // namespace quarnel::dns
