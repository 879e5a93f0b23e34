#include "bootstrap/dns_redirect_slot.h"

#include "dns/async_mutex.h"

namespace quarnel::bootstrap {

DnsRedirectSlot::DnsRedirectSlot(std::optional<platform::DnsRedirectGuard> guard)
    : mu_(std::make_unique<dns::detail::AsyncMutex>()), guard_(std::move(guard)) {}

DnsRedirectSlot::~DnsRedirectSlot() {
  // The guard restores the system's DNS before the mutex goes.
  guard_.reset();
}

dns::Task<std::optional<DnsRedirectSlot::Lock>> DnsRedirectSlot::lock() {
  auto held = co_await mu_->lock();
  if (!held) co_return std::nullopt;
  co_return Lock(this, std::make_shared<dns::detail::AsyncMutex::Guard>(std::move(*held)));
}

bool DnsRedirectSlot::locked() const { return mu_->locked(); }

std::optional<platform::DnsRedirectGuard> DnsRedirectSlot::take_if_idle() {
  auto held = mu_->try_lock();
  if (!held) return std::nullopt;
  std::optional<platform::DnsRedirectGuard> taken = std::move(guard_);
  guard_.reset();
  return taken;
}

bool DnsRedirectSlot::holds_guard_if_idle() {
  auto held = mu_->try_lock();
  return held && guard_.has_value();
}

}  // namespace quarnel::bootstrap
