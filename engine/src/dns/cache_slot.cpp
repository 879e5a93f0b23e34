#include "dns/cache_slot.h"

#include <utility>

namespace quarnel::dns {

void DnsCacheSlot::set(const std::shared_ptr<ResponseCache>& cache) {
  std::weak_ptr<ResponseCache> fresh = cache;
  std::weak_ptr<ResponseCache> previous;
  {
    auto held = slot_.lock();
    previous = std::exchange(*held, std::move(fresh));
  }
  // `previous` is released outside the lock.
}

DnsCacheSlotGuard DnsCacheSlot::lock() {
  auto held = slot_.lock();
  std::weak_ptr<ResponseCache>& cache = *held;
  return DnsCacheSlotGuard{std::move(held), cache};
}

}  // namespace quarnel::dns
