#include "dns/cache_slot.h"

namespace quarnel::dns {

namespace {

using DnsCacheSlot = common::PoisonMutex<std::weak_ptr<ResponseCache>>;

DnsCacheSlot& slot() {
  static DnsCacheSlot instance;  // created on first use, thread-safely
  return instance;
}

}  // namespace

void register_dns_cache(const std::shared_ptr<ResponseCache>& cache) {
  std::weak_ptr<ResponseCache> fresh = cache;
  std::weak_ptr<ResponseCache> previous;
  {
    auto held = slot().lock();
    previous = std::exchange(*held, std::move(fresh));
  }
  // `previous` is released outside the lock.
}

DnsCacheSlotGuard lock_dns_cache_registry() {
  auto held = slot().lock();
  std::weak_ptr<ResponseCache>& cache = *held;
  return DnsCacheSlotGuard{std::move(held), cache};
}

}  // namespace quarnel::dns
