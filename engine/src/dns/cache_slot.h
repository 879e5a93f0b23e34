// DnsCacheSlot: the one process-wide place where the response cache that is
// serving now (the engine's or the lite proxy's) is registered, so the DNS
// health command can read its statistics without either owner handing it
// over. The slot holds a weak handle only: it never keeps a cache alive, and
// a reader finds no cache once its owner has released it. The last
// registration wins.
#pragma once

#include <memory>

#include "common/poison_lock.h"
#include "dns/response_cache.h"

namespace quarnel::dns {

void register_dns_cache(const std::shared_ptr<ResponseCache>& cache);

// Exclusive access to the slot's handle; upgrade with `cache.lock()` and read
// the statistics while holding the strong handle.
struct DnsCacheSlotGuard {
  common::PoisonMutex<std::weak_ptr<ResponseCache>>::Guard held;
  std::weak_ptr<ResponseCache>& cache;
};
DnsCacheSlotGuard lock_dns_cache_registry();

}  // namespace quarnel::dns
