// The host name registered for an address (its reverse look-up), with a time
// limit.
//
// The system's name-from-address call (GetNameInfoW with NI_NAMEREQD there,
// getnameinfo with NI_NAMEREQD here) has no time limit of its own that the
// caller sets, and it may wait on an unresponsive resolver for many seconds.
// The user interface asks from the thread that answers every synchronous
// command, so a wait there would freeze all the commands behind it. Each
// look-up therefore runs on a short-lived thread of its own; the caller waits
// at most its limit and then answers "no name", and the thread finishes in
// the background and drops what it found. At most kMaxReverseLookupsInFlight
// such threads live at once: past that a look-up answers "no name" at once,
// so a resolver that never answers cannot pile up threads.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/poison_lock.h"

namespace quarnel::os {

inline constexpr std::chrono::milliseconds kReverseLookupTimeLimit{2'000};
inline constexpr std::size_t kMaxReverseLookupsInFlight = 4;
// The longest name answered, in characters (the look-up's buffer on the
// system this was designed for holds 256 units).
inline constexpr std::size_t kMaxReverseNameChars = 256;

struct IpBytes {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in the first four
  bool operator==(const IpBytes&) const = default;
};

class ReverseResolver {
 public:
  virtual ~ReverseResolver() = default;
  // The name, or none: no name registered, a failed look-up, or no answer
  // within the resolver's limit.
  virtual std::optional<std::string> name_of(const IpBytes& address) = 0;
};

// One look-up that may block for as long as the system takes.
using BlockingReverseLookup = std::function<std::optional<std::string>(const IpBytes&)>;

// getnameinfo with NI_NAMEREQD (port 0, no service); the name cut to
// kMaxReverseNameChars characters with invalid UTF-8 replaced, none when
// empty or on any failure.
std::optional<std::string> system_reverse_lookup(const IpBytes& address);

// Runs `lookup` on a thread of its own per call and waits at most `limit`.
class TimedReverseResolver final : public ReverseResolver {
 public:
  explicit TimedReverseResolver(BlockingReverseLookup lookup = system_reverse_lookup,
                                std::chrono::milliseconds limit = kReverseLookupTimeLimit,
                                std::size_t max_in_flight = kMaxReverseLookupsInFlight);
  std::optional<std::string> name_of(const IpBytes& address) override;
  // Look-ups whose thread has not finished yet.
  std::size_t in_flight() const;

 private:
  BlockingReverseLookup lookup_;
  std::chrono::milliseconds limit_;
  std::size_t max_in_flight_;
  // Shared with the look-up threads, which may outlive this resolver.
  struct Counter;
  std::shared_ptr<Counter> counter_;
};

// Scripted names by address; an address not scripted has no name. Records
// every address asked.
class FakeReverseResolver final : public ReverseResolver {
 public:
  void set(const IpBytes& address, std::optional<std::string> name);
  std::optional<std::string> name_of(const IpBytes& address) override;
  std::size_t calls() const;

 private:
  struct Script {
    std::map<std::pair<bool, std::array<std::uint8_t, 16>>, std::optional<std::string>> names;
    std::size_t calls = 0;
  };
  mutable common::PoisonMutex<Script> script_;
};

}  // namespace quarnel::os
