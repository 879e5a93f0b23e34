// Key rotation checks: how old the long-lived keys are, against their lifetimes.
//
// The scheduler keeps a list of tracked keys (the ML-DSA-65 policy signing
// key and the SLH-DSA key behind the device certificate) and, once per check
// interval, measures each one's age. A key that enters its warning window is
// announced once; a key past its lifetime is announced at every check until
// it is replaced. It only reports (log lines and `KeyRotationEvent`s on a
// broadcast channel of 128 events that never blocks the checker); it never
// replaces a key itself.
//
// Time comes from an injected clock, so tests drive the checks on a manual
// clock: the wall clock gives the ages, the monotonic clock spaces the ticks.
// The first tick is immediate; ticks missed while a check ran late are
// skipped, not made up.
//
// A key's age is counted from its key file's modification time
// (`tracked_key_from_file`): the key files are only ever written whole, to a
// fresh temporary that is renamed into place, so that time is when the key
// was made, it survives restarts, and every file system has it (a birth time
// does not). Counting from the engine's start instead would reset every age
// at each restart, and the warnings would rarely come. The signing key's file
// is `policy-signing.key`; the enrollment certificate's age is that of the
// device CA key, `device_ca.key`, the long-lived SLH-DSA key behind it (the
// certificate file itself is reissued every 30 days).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/broadcast.h"
#include "common/cancel.h"
#include "common/clock.h"
#include "common/result.h"
#include "config/config_sections.h"
#include "common/poison_lock.h"

namespace quarnel::crypto {

inline constexpr std::string_view kKeyRotationLogTarget = "quarnel_engine::crypto::key_rotation";
inline constexpr std::string_view kBootstrapLogTarget = "quarnel_engine::bootstrap";
inline constexpr std::size_t kKeyRotationEventCapacity = 128;

enum class KeyKind : std::uint8_t { DsaSigningKey = 0, EnrollmentCertificate = 1 };

// "ML-DSA-65 signing key", "SLH-DSA enrollment certificate".
std::string_view key_kind_text(KeyKind kind);

struct TrackedKey {
  std::optional<std::string> label;
  std::uint64_t created_at = 0;  // seconds since 1970
  KeyKind kind = KeyKind::DsaSigningKey;
  bool warned = false;  // the warning of the current window was given

  bool operator==(const TrackedKey&) const = default;
};

struct KeyRotationEvent {
  std::optional<std::string> label;
  std::uint64_t at = 0;  // seconds since 1970 when the finding was made
  KeyKind kind = KeyKind::DsaSigningKey;
  bool required = false;  // false: warning; true: past its lifetime

  bool operator==(const KeyRotationEvent&) const = default;
};

// Whole seconds since 1970 on the clock's wall time; 0 before 1970.
std::uint64_t unix_now_secs(const common::Clock& clock = *common::system_clock());

class KeyRotationScheduler {
 public:
  struct Created;
  // The scheduler and a receiver of its events. A check interval of 0 is
  // taken as one second: the ticks need a positive period.
  static Created create(const config::KeyRotationConfig& settings,
                        std::shared_ptr<const common::Clock> clock = common::system_clock());

  std::uint64_t dsa_lifetime_secs() const { return dsa_lifetime_secs_; }
  std::uint64_t cert_lifetime_secs() const { return cert_lifetime_secs_; }
  std::uint64_t check_interval_secs() const { return check_interval_secs_; }
  std::uint64_t warn_before_expiry_secs() const { return warn_before_expiry_secs_; }
  const common::Clock& clock() const { return *clock_; }

  // Appends a key to the list (the list only grows).
  void add(TrackedKey key);
  // A copy of the list, in order.
  std::vector<TrackedKey> keys() const;
  // Another receiver of the events sent from now on.
  common::BroadcastReceiver<KeyRotationEvent> subscribe() const { return events_.subscribe(); }

  // One check of every tracked key, in list order, under the list's lock:
  // what each tick of the scheduler does.
  void check_keys();

 private:
  KeyRotationScheduler(const config::KeyRotationConfig& settings, std::shared_ptr<const common::Clock> clock);

  std::uint64_t dsa_lifetime_secs_;
  std::uint64_t cert_lifetime_secs_;
  std::uint64_t check_interval_secs_;
  std::uint64_t warn_before_expiry_secs_;
  std::shared_ptr<const common::Clock> clock_;
  mutable common::PoisonMutex<std::vector<TrackedKey>> keys_;
  common::BroadcastSender<KeyRotationEvent> events_;
};

struct KeyRotationScheduler::Created {
  std::shared_ptr<KeyRotationScheduler> scheduler;
  common::BroadcastReceiver<KeyRotationEvent> events;
};

// Registers a key with the scheduler.
void rezed_key(KeyRotationScheduler& scheduler, TrackedKey key);

// Waits the given time or until the token is cancelled; true when cancelled.
// The default waits on the token in real time; tests pass one that moves a
// manual clock instead.
using KeyRotationWait = std::function<bool(std::chrono::nanoseconds, const common::CancellationToken&)>;

// Runs the checks until the token is cancelled, on the calling thread.
void run_key_rotation_scheduler(const std::shared_ptr<KeyRotationScheduler>& scheduler,
                                const common::CancellationToken& token, const KeyRotationWait& wait = {});

// The modification time of a key file in whole seconds since 1970 (0 before
// 1970), or the error of stat(2) with its errno.
common::Result<std::uint64_t> key_file_time_secs(const std::filesystem::path& key_file);

// A key to register, its age counted from its key file's modification time;
// from the clock's present when the file cannot be inspected (a key not yet
// made counts from now).
TrackedKey tracked_key_from_file(KeyKind kind, const std::filesystem::path& key_file,
                                 const common::Clock& clock = *common::system_clock());

}  // namespace quarnel::crypto
