// UpstreamRegistry: the last step of the resolver chain. It answers from the
// shared response cache when it can; otherwise it asks every provider at once
// and takes the first NOERROR or NXDOMAIN answer, cancelling the rest. A
// non-success answer (SERVFAIL, REFUSED ...) is held as a fallback while the
// others race on; only when every provider failed is the query an error.
// Immutable once built; the attempts of one query run inside that query's
// task, so a registry starts no threads of its own.
//
// A provider that fails keeps failing for every query while the machine is
// offline, so its failure line is written at most once per provider per
// kProviderWarnInterval: the first failure of an interval is said at once,
// the ones after it only counted, and the next line that is written says
// how many were left out. The gate is two atomics per provider (no lock, no
// allocation on the query path).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/clock.h"

#include "dns/resolver.h"
#include "dns/response_cache.h"
#include "dns/upstream.h"

namespace quarnel::dns {

class ProviderStatsMap;

inline constexpr const char* kRegistryLogTarget = "quarnel_engine::dns";
inline constexpr std::chrono::seconds kProviderWarnInterval{60};

class UpstreamRegistry final : public DnsResolver {
 public:
  // `clock`: what the failure lines' interval is measured on (none: the
  // system's); `stats`: where every finished attempt is counted (the server
  // owner's, see dns/dns_diagnostics.h; none: nowhere).
  UpstreamRegistry(std::vector<std::shared_ptr<UpstreamProvider>> providers, std::shared_ptr<ResponseCache> cache,
                   std::shared_ptr<const common::Clock> clock = nullptr,
                   std::shared_ptr<ProviderStatsMap> stats = nullptr);

  Task<common::Result<Message>> resolve(Message query) override;

  const std::vector<std::shared_ptr<UpstreamProvider>>& providers() const { return providers_; }
  // Closes every provider (see UpstreamProvider::close).
  void close() override {
    for (const auto& p : providers_) p->close();
  }
  const std::shared_ptr<ResponseCache>& cache() const { return cache_; }

 private:
  // Whether a failure of provider `index` is written now; `left_out` gets
  // how many of its failures were not written since its last line.
  bool failure_line_due(std::size_t index, std::uint64_t& left_out);

  struct WarnGate {
    std::atomic<std::int64_t> next_line_ns{0};  // monotonic; 0: the first failure is said at once
    std::atomic<std::uint64_t> left_out{0};
  };

  std::vector<std::shared_ptr<UpstreamProvider>> providers_;
  std::shared_ptr<ResponseCache> cache_;
  std::shared_ptr<const common::Clock> clock_;
  std::shared_ptr<ProviderStatsMap> stats_;
  std::unique_ptr<WarnGate[]> warn_gates_;
};

}  // namespace quarnel::dns
