// HotSwapResolver: the resolver chain's exchangeable stage. It holds one
// {inner resolver, mode} value in a swappable cell; every query takes the
// current value with a lock-free, allocation-free load and finishes on the
// inner resolver it started with, whatever `swap` installs meanwhile. The old
// value goes when the cell has let go of it and its last query has finished.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/swap_cell.h"
#include "dns/resolver.h"

namespace quarnel::dns {

enum class DnsMode : std::uint8_t { PublicEncrypted, VpnTunnelCooperative };

// "public-encrypted", "vpn-tunnel-cooperative".
std::string_view dns_mode_text(DnsMode mode) noexcept;

class HotSwapResolver final : public DnsResolver {
 public:
  HotSwapResolver(std::shared_ptr<DnsResolver> inner, DnsMode mode);

  Task<common::Result<Message>> resolve(Message query) override;

  // Installs the new inner resolver and mode; returns the mode it replaced.
  DnsMode swap(std::shared_ptr<DnsResolver> inner, DnsMode mode);
  DnsMode current_mode() const noexcept;
  // Closes the inner resolver in place now (the one a mid-run swap put there
  // is closed as well as the one it started with).
  void close() override;

 private:
  struct Value {
    std::shared_ptr<DnsResolver> inner;
    DnsMode mode;
  };
  common::SwapCell<Value> cell_;
};

}  // namespace quarnel::dns
