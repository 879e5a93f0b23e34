// DnsCacheSlot: where the owner of a DNS server registers the response cache
// that is serving now (the engine's or the lite proxy's), so the DNS health
// command can read its statistics without the server handing it over. The
// slot holds a weak handle only: it never keeps a cache alive, and a reader
// finds no cache once its owner has released it. The last registration wins.
#pragma once

#include <memory>

#include "common/poison_lock.h"
#include "dns/response_cache.h"

namespace quarnel::dns {

// Exclusive access to the slot's handle; upgrade with `cache.lock()` and read
// the statistics while holding the strong handle.
struct DnsCacheSlotGuard {
  common::PoisonMutex<std::weak_ptr<ResponseCache>>::Guard held;
  std::weak_ptr<ResponseCache>& cache;
};

class DnsCacheSlot {
 public:
  void set(const std::shared_ptr<ResponseCache>& cache);
  DnsCacheSlotGuard lock();

 private:
  common::PoisonMutex<std::weak_ptr<ResponseCache>> slot_;
};

}  // namespace quarnel::dns
