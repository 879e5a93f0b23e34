// UpstreamRegistry: the last step of the resolver chain. It answers from the
// shared response cache when it can; otherwise it asks every provider at once
// and takes the first NOERROR or NXDOMAIN answer, cancelling the rest. A
// non-success answer (SERVFAIL, REFUSED ...) is held as a fallback while the
// others race on; only when every provider failed is the query an error.
// Immutable once built; the attempts of one query run inside that query's
// task, so a registry starts no threads of its own.
#pragma once

#include <memory>
#include <vector>

#include "dns/resolver.h"
#include "dns/response_cache.h"
#include "dns/upstream.h"

namespace quarnel::dns {

inline constexpr const char* kRegistryLogTarget = "quarnel_engine::dns";

class UpstreamRegistry final : public DnsResolver {
 public:
  UpstreamRegistry(std::vector<std::shared_ptr<UpstreamProvider>> providers, std::shared_ptr<ResponseCache> cache);

  Task<common::Result<Message>> resolve(Message query) override;

  const std::vector<std::shared_ptr<UpstreamProvider>>& providers() const { return providers_; }
  // Closes every provider (see UpstreamProvider::close).
  void close() {
    for (const auto& p : providers_) p->close();
  }
  const std::shared_ptr<ResponseCache>& cache() const { return cache_; }

 private:
  std::vector<std::shared_ptr<UpstreamProvider>> providers_;
  std::shared_ptr<ResponseCache> cache_;
};

}  // namespace quarnel::dns
