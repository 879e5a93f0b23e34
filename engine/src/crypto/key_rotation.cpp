#include "crypto/key_rotation.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "common/log.h"

namespace quarnel::crypto {
namespace fs = std::filesystem;

std::string_view key_kind_text(KeyKind kind) {
  switch (kind) {
    case KeyKind::DsaSigningKey: return "ML-DSA-65 signing key";
    case KeyKind::EnrollmentCertificate: return "SLH-DSA enrollment certificate";
  }
  return "ML-DSA-65 signing key";
}

std::uint64_t unix_now_secs(const common::Clock& clock) {
  const std::int64_t ns = clock.wall_ns();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000'000);
}

KeyRotationScheduler::KeyRotationScheduler(const config::KeyRotationConfig& settings,
                                           std::shared_ptr<const common::Clock> clock)
    : dsa_lifetime_secs_(settings.dsa_lifetime_secs),
      cert_lifetime_secs_(settings.cert_lifetime_secs),
      check_interval_secs_(std::max<std::uint64_t>(settings.check_interval_secs, 1)),
      warn_before_expiry_secs_(settings.warn_before_expiry_secs),
      clock_(std::move(clock)),
      events_(kKeyRotationEventCapacity) {}

KeyRotationScheduler::Created KeyRotationScheduler::create(const config::KeyRotationConfig& settings,
                                                           std::shared_ptr<const common::Clock> clock) {
  std::shared_ptr<KeyRotationScheduler> scheduler(new KeyRotationScheduler(settings, std::move(clock)));
  auto events = scheduler->subscribe();
  return Created{std::move(scheduler), std::move(events)};
}

void KeyRotationScheduler::add(TrackedKey key) {
  keys_.lock()->push_back(std::move(key));
}

std::vector<TrackedKey> KeyRotationScheduler::keys() const {
  return *keys_.lock();
}

void KeyRotationScheduler::check_keys() {
  auto keys = keys_.lock();
  for (TrackedKey& key : *keys) {
    const std::uint64_t now = unix_now_secs(*clock_);
    const std::uint64_t age = now > key.created_at ? now - key.created_at : 0;
    const std::uint64_t lifetime =
        key.kind == KeyKind::DsaSigningKey ? dsa_lifetime_secs_ : cert_lifetime_secs_;
    if (age >= lifetime) {
      // Sending never waits: without a receiver the event is dropped.
      events_.send(KeyRotationEvent{key.label, now, key.kind, true});
      LOG_WARN(kKeyRotationLogTarget, "Key rotation required key_type=\"{}\" age_secs={}", key_kind_text(key.kind),
               age);
      key.warned = false;
      continue;
    }
    const std::uint64_t remaining = lifetime - age;
    if (remaining <= warn_before_expiry_secs_ && !key.warned) {
      events_.send(KeyRotationEvent{key.label, now, key.kind, false});
      LOG_INFO(kKeyRotationLogTarget, "Key rotation warning key_type=\"{}\" remaining_secs={}",
               key_kind_text(key.kind), remaining);
      key.warned = true;
    }
  }
}

void rezed_key(KeyRotationScheduler& scheduler, TrackedKey key) { scheduler.add(std::move(key)); }

void run_key_rotation_scheduler(const std::shared_ptr<KeyRotationScheduler>& scheduler,
                                const common::CancellationToken& token, const KeyRotationWait& wait) {
  const KeyRotationWait wait_on_token = [](std::chrono::nanoseconds d, const common::CancellationToken& t) {
    return t.wait_for(d);
  };
  const KeyRotationWait& wait_for = wait ? wait : wait_on_token;
  const common::Clock& clock = scheduler->clock();
  const std::int64_t period_ns = static_cast<std::int64_t>(
      std::min<std::uint64_t>(scheduler->check_interval_secs(), std::uint64_t{1} << 32) * 1'000'000'000);

  LOG_INFO(kKeyRotationLogTarget, "Key rotation scheduler started interval_secs={}",
           scheduler->check_interval_secs());
  std::int64_t next_tick = clock.mono_ns();  // the first tick is immediate
  while (!token.is_cancelled()) {
    const std::int64_t now = clock.mono_ns();
    if (now < next_tick) {
      if (wait_for(std::chrono::nanoseconds(next_tick - now), token)) break;
      continue;
    }
    scheduler->check_keys();
    // The next tick on the original schedule; ticks missed while the check
    // ran late are skipped.
    const std::int64_t after = clock.mono_ns();
    next_tick += period_ns;
    if (next_tick <= after) next_tick = after + period_ns - (after - next_tick) % period_ns;
  }
  LOG_DEBUG(kBootstrapLogTarget, "Key rotation scheduler stopped");
}

common::Result<std::uint64_t> key_file_time_secs(const fs::path& key_file) {
  struct stat st{};
  if (::stat(key_file.c_str(), &st) != 0)
    return common::fail_errno(fmt::format("cannot inspect {}", key_file.string()), errno);
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

TrackedKey tracked_key_from_file(KeyKind kind, const fs::path& key_file, const common::Clock& clock) {
  auto made = key_file_time_secs(key_file);
  return TrackedKey{std::nullopt, made ? *made : unix_now_secs(clock), kind, false};
}

}  // namespace quarnel::crypto
