#include "dns/cache_slot.h"

namespace quarnel::dns {

namespace {

struct DnsCacheSlot {
  std::mutex mu;
  std::weak_ptr<ResponseCache> cache;
};

DnsCacheSlot& slot() {
  static DnsCacheSlot instance;  // created on first use, thread-safely
  return instance;
}

}  // namespace

void register_dns_cache(const std::shared_ptr<ResponseCache>& cache) {
  std::weak_ptr<ResponseCache> fresh = cache;
  std::weak_ptr<ResponseCache> previous;
  {
    std::lock_guard lock(slot().mu);
    previous = std::exchange(slot().cache, std::move(fresh));
  }
  // `previous` is released outside the lock.
}

DnsCacheSlotGuard lock_dns_cache_registry() {
  DnsCacheSlot& s = slot();
  return DnsCacheSlotGuard{std::unique_lock(s.mu), s.cache};
}

}  // namespace quarnel::dns
