// DnsRedirectSlot: the one place the engine keeps its system-DNS redirect.
//
// Creating, moving, re-pinning and releasing the pin all happen while the
// slot's asynchronous lock is held, for the whole PowerShell work of the
// operation: the start-up, the deferred pin, the roam watcher and the DNS
// watchdog share it and never act on the guard at the same time. The lock is
// awaited, not blocked on, so a task waiting for it keeps no thread. No other
// lock is taken while it is held. Dropping the slot drops the guard inside,
// which restores the system's DNS.
#pragma once

#include <memory>
#include <optional>

#include "dns/resolver.h"
#include "platform/dns_redirect.h"

namespace quarnel::dns::detail {
class AsyncMutex;
}

namespace quarnel::bootstrap {

class DnsRedirectSlot {
 public:
  explicit DnsRedirectSlot(std::optional<platform::DnsRedirectGuard> guard = std::nullopt);
  ~DnsRedirectSlot();
  DnsRedirectSlot(const DnsRedirectSlot&) = delete;
  DnsRedirectSlot& operator=(const DnsRedirectSlot&) = delete;

  // The held lock: the guard may be read, changed, taken or put in while it lives.
  class Lock {
   public:
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&&) = delete;
    std::optional<platform::DnsRedirectGuard>& guard() const { return slot_->guard_; }

   private:
    friend class DnsRedirectSlot;
    Lock(DnsRedirectSlot* slot, std::shared_ptr<void> hold) : slot_(slot), hold_(std::move(hold)) {}
    DnsRedirectSlot* slot_;
    std::shared_ptr<void> hold_;  // the mutex's own guard; unlocks when the last copy goes
  };

  // Waits for the lock; none when the caller was cancelled while waiting.
  dns::Task<std::optional<Lock>> lock();
  bool locked() const;

  // Takes the guard out without waiting, for the engine's stop once its
  // tasks have ended; none when the slot is empty or someone holds the lock.
  std::optional<platform::DnsRedirectGuard> take_if_idle();
  // Whether a guard is held, without waiting; false while the lock is held.
  bool holds_guard_if_idle();

 private:
  std::unique_ptr<dns::detail::AsyncMutex> mu_;
  std::optional<platform::DnsRedirectGuard> guard_;
};

}  // namespace quarnel::bootstrap
