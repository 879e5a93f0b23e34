#include "crypto/key_rotation.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"
#include "common/testing/scratch.h"

namespace quarnel::crypto::key_rotation_test {
namespace {
namespace fs = std::filesystem;
using common::testing::LogCapture;
using common::testing::ScratchDir;
using common::testing::write_text_file;

constexpr std::uint64_t kDay = 86'400;
constexpr std::uint64_t kNow = 1'800'000'000;  // wall clock of every test, in seconds
constexpr std::string_view kTarget = "[quarnel_engine::crypto::key_rotation] ";

std::string line(std::string_view level, std::string_view message) {
  return std::string(kTarget) + std::string(level) + ": " + std::string(message);
}

// A scheduler with the default settings on a manual clock, and the events it sends.
struct Rig {
  explicit Rig(config::KeyRotationConfig settings = {})
      : clock(std::make_shared<common::ManualClock>(static_cast<std::int64_t>(kNow) * 1'000'000'000)),
        created(KeyRotationScheduler::create(settings, clock)) {}

  KeyRotationScheduler& scheduler() { return *created.scheduler; }
  std::vector<KeyRotationEvent> drain() {
    std::vector<KeyRotationEvent> out;
    for (;;) {
      auto r = created.events.try_recv();
      if (!r.item) break;
      out.push_back(*r.item);
    }
    return out;
  }
  // Runs the scheduler's loop for `ticks` ticks: the wait moves the manual
  // clock instead of sleeping, and cancels once the ticks are done.
  std::vector<std::int64_t> run_ticks(int ticks) {
    common::CancellationToken token;
    std::vector<std::int64_t> waits;
    int checks = 0;
    auto wait = [&](std::chrono::nanoseconds d, const common::CancellationToken& t) {
      waits.push_back(d.count());
      if (++checks == ticks) t.cancel();
      if (t.is_cancelled()) return true;
      clock->advance(d);
      return false;
    };
    run_key_rotation_scheduler(created.scheduler, token, wait);
    return waits;
  }

  std::shared_ptr<common::ManualClock> clock;
  KeyRotationScheduler::Created created;
};

TEST(KeyRotation, KindTextsAndUnixSeconds) {
  EXPECT_EQ(key_kind_text(KeyKind::DsaSigningKey), "ML-DSA-65 signing key");
  EXPECT_EQ(key_kind_text(KeyKind::EnrollmentCertificate), "SLH-DSA enrollment certificate");
  EXPECT_EQ(unix_now_secs(common::ManualClock(1'700'000'000'999'999'999)), 1'700'000'000u);
  EXPECT_EQ(unix_now_secs(common::ManualClock(-1)), 0u);
}

TEST(KeyRotation, KeyAged358DaysAnd1SecondWarnsExactlyOnce) {
  LogCapture log;
  Rig rig;
  const std::uint64_t created = kNow - (358 * kDay + 1);
  rezed_key(rig.scheduler(), TrackedKey{std::nullopt, created, KeyKind::DsaSigningKey, false});
  const auto waits = rig.run_ticks(3);

  const auto events = rig.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (KeyRotationEvent{std::nullopt, kNow, KeyKind::DsaSigningKey, false}));
  EXPECT_EQ(log.count(line("info", "Key rotation warning key_type=\"ML-DSA-65 signing key\" remaining_secs=604799")),
            1u);
  EXPECT_EQ(log.matching(std::string(kTarget) + "info: Key rotation warning").size(), 1u);
  EXPECT_TRUE(rig.scheduler().keys()[0].warned);
  // Hourly ticks on the monotonic clock; the first one came at once.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{3'600'000'000'000, 3'600'000'000'000, 3'600'000'000'000}));
  EXPECT_EQ(log.count(line("info", "Key rotation scheduler started interval_secs=3600")), 1u);
  EXPECT_EQ(log.count("[quarnel_engine::bootstrap] debug: Key rotation scheduler stopped"), 1u);
}

TEST(KeyRotation, FindingsPerAgeAndKind) {
  // Default lifetimes: 365 days for the signing key, 730 for the certificate,
  // a seven-day warning window.
  struct Case {
    const char* name;
    KeyKind kind;
    std::uint64_t age;
    std::vector<bool> required;  // events of one check, in order
    std::string log;
  } cases[] = {
      {"fresh key", KeyKind::DsaSigningKey, 0, {}, ""},
      {"just outside the window", KeyKind::DsaSigningKey, 358 * kDay - 1, {}, ""},
      {"window entered", KeyKind::DsaSigningKey, 358 * kDay,
       {false}, line("info", "Key rotation warning key_type=\"ML-DSA-65 signing key\" remaining_secs=604800")},
      {"age equal to lifetime", KeyKind::DsaSigningKey, 365 * kDay,
       {true}, line("warn", "Key rotation required key_type=\"ML-DSA-65 signing key\" age_secs=31536000")},
      {"certificate at a signing key's lifetime", KeyKind::EnrollmentCertificate, 365 * kDay, {}, ""},
      {"certificate expired", KeyKind::EnrollmentCertificate, 731 * kDay,
       {true}, line("warn", "Key rotation required key_type=\"SLH-DSA enrollment certificate\" age_secs=63158400")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Rig rig;
    rezed_key(rig.scheduler(), TrackedKey{std::nullopt, kNow - c.age, c.kind, false});
    rig.scheduler().check_keys();
    std::vector<bool> required;
    for (const auto& e : rig.drain()) {
      EXPECT_EQ(e.kind, c.kind);
      required.push_back(e.required);
    }
    EXPECT_EQ(required, c.required);
    if (c.log.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
    }
  }
}

TEST(KeyRotation, CreatedInTheFutureCountsAsAgeZero) {
  Rig rig(config::KeyRotationConfig{true, 10, 10, 3600, 10});  // window as wide as the lifetime
  rezed_key(rig.scheduler(), TrackedKey{"future", kNow + 5, KeyKind::DsaSigningKey, false});
  LogCapture log;
  rig.scheduler().check_keys();
  EXPECT_EQ(rig.drain(), (std::vector<KeyRotationEvent>{{"future", kNow, KeyKind::DsaSigningKey, false}}));
  EXPECT_EQ(log.count(line("info", "Key rotation warning key_type=\"ML-DSA-65 signing key\" remaining_secs=10")), 1u);
}

TEST(KeyRotation, RequiredRepeatsAtEveryTickWithANewTimeAndResetsTheWarning) {
  Rig rig;
  rezed_key(rig.scheduler(), TrackedKey{"old", kNow - 400 * kDay, KeyKind::DsaSigningKey, true});
  rezed_key(rig.scheduler(), TrackedKey{std::nullopt, kNow, KeyKind::EnrollmentCertificate, false});
  rig.run_ticks(3);
  const auto events = rig.drain();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i], (KeyRotationEvent{"old", kNow + i * 3600, KeyKind::DsaSigningKey, true}));
  }
  EXPECT_FALSE(rig.scheduler().keys()[0].warned);
}

TEST(KeyRotation, WarningWindowAsWideAsTheLifetimeWarnsAtTheFirstTick) {
  Rig rig(config::KeyRotationConfig{true, 100, 200, 3600, 200});
  rezed_key(rig.scheduler(), TrackedKey{std::nullopt, kNow, KeyKind::DsaSigningKey, false});
  rezed_key(rig.scheduler(), TrackedKey{std::nullopt, kNow, KeyKind::EnrollmentCertificate, false});
  rig.run_ticks(1);
  EXPECT_EQ(rig.drain(), (std::vector<KeyRotationEvent>{{std::nullopt, kNow, KeyKind::DsaSigningKey, false},
                                                        {std::nullopt, kNow, KeyKind::EnrollmentCertificate, false}}));
}

TEST(KeyRotation, LateCheckSkipsMissedTicks) {
  Rig rig(config::KeyRotationConfig{true, 365 * kDay, 730 * kDay, 10, 0});
  common::CancellationToken token;
  std::vector<std::int64_t> waits;
  int calls = 0;
  // The first wait oversleeps by 25 s: the ticks due at 10 s, 20 s and 30 s
  // collapse into one check, and the next one keeps the original schedule.
  auto wait = [&](std::chrono::nanoseconds d, const common::CancellationToken& t) {
    waits.push_back(d.count() / 1'000'000'000);
    if (++calls == 3) t.cancel();
    if (t.is_cancelled()) return true;
    rig.clock->advance(calls == 1 ? d + std::chrono::seconds(25) : d);
    return false;
  };
  run_key_rotation_scheduler(rig.created.scheduler, token, wait);
  EXPECT_EQ(waits, (std::vector<std::int64_t>{10, 5, 10}));
}

TEST(KeyRotation, ZeroIntervalIsTakenAsOneSecond) {
  Rig rig(config::KeyRotationConfig{true, 1, 1, 0, 0});
  EXPECT_EQ(rig.scheduler().check_interval_secs(), 1u);
}

TEST(KeyRotation, CancelWhileWaitingEndsAtOnceWithTheDebugLine) {
  LogCapture log;
  Rig rig;
  common::CancellationToken token;
  std::thread runner([&] { run_key_rotation_scheduler(rig.created.scheduler, token); });  // real waits
  token.cancel();
  runner.join();
  EXPECT_EQ(log.count("[quarnel_engine::bootstrap] debug: Key rotation scheduler stopped"), 1u);
}

TEST(KeyRotation, EventsWithoutAReceiverAreDroppedAndAFullChannelLosesTheOldest) {
  Rig rig(config::KeyRotationConfig{true, 1, 1, 1, 0});
  rezed_key(rig.scheduler(), TrackedKey{std::nullopt, 0, KeyKind::DsaSigningKey, false});
  for (int i = 0; i < 130; ++i) rig.scheduler().check_keys();
  auto first = rig.created.events.try_recv();
  EXPECT_EQ(first.lagged, 2u);  // 128 kept of 130
  EXPECT_EQ(rig.drain().size(), 128u);

  // The receiver made with it is dropped at once.
  auto alone = KeyRotationScheduler::create(config::KeyRotationConfig{true, 1, 1, 1, 0}).scheduler;
  rezed_key(*alone, TrackedKey{std::nullopt, 0, KeyKind::DsaSigningKey, false});
  alone->check_keys();  // nobody listens: must not block or keep it
  auto later = alone->subscribe();
  EXPECT_FALSE(later.try_recv().item);
}

TEST(KeyRotation, AgeSeededFromTheKeyFileModificationTime) {
  ScratchDir dir;
  const fs::path key = dir / "policy-signing.key";
  write_text_file(key, "k");
  const std::uint64_t made = kNow - (358 * kDay + 1);
  const struct timespec times[2] = {{static_cast<time_t>(made), 0}, {static_cast<time_t>(made), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, key.c_str(), times, 0), 0);
  ASSERT_EQ(key_file_time_secs(key).value(), made);

  Rig rig;
  rezed_key(rig.scheduler(), tracked_key_from_file(KeyKind::DsaSigningKey, key, *rig.clock));
  rezed_key(rig.scheduler(), tracked_key_from_file(KeyKind::EnrollmentCertificate, dir / "absent.key", *rig.clock));
  EXPECT_EQ(rig.scheduler().keys(),
            (std::vector<TrackedKey>{{std::nullopt, made, KeyKind::DsaSigningKey, false},
                                     {std::nullopt, kNow, KeyKind::EnrollmentCertificate, false}}));
  EXPECT_EQ(key_file_time_secs(dir / "absent.key").error().os_code, ENOENT);
  rig.run_ticks(1);
  EXPECT_EQ(rig.drain(), (std::vector<KeyRotationEvent>{{std::nullopt, kNow, KeyKind::DsaSigningKey, false}}));
}

}  // namespace
}  // namespace quarnel::crypto::key_rotation_test
