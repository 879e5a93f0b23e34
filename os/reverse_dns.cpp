#include "os/reverse_dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/thread.h"
#include "common/utf8.h"

namespace quarnel::os {

std::optional<std::string> system_reverse_lookup(const IpBytes& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, address.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, address.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  }
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0) {
    return std::nullopt;
  }
  const std::string name = common::utf8_lossy(std::string_view(host, ::strnlen(host, sizeof host)));
  if (name.empty()) return std::nullopt;
  return std::string(common::first_chars(name, kMaxReverseNameChars));
}

struct TimedReverseResolver::Counter {
  std::atomic<std::size_t> in_flight{0};
};

namespace {

// What one look-up thread hands back; shared, since the waiter may be gone.
struct LookupSlot {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::string> name;
};

}  // namespace

TimedReverseResolver::TimedReverseResolver(BlockingReverseLookup lookup, std::chrono::milliseconds limit,
                                           std::size_t max_in_flight)
    : lookup_(std::move(lookup)), limit_(limit), max_in_flight_(max_in_flight),
      counter_(std::make_shared<Counter>()) {}

std::size_t TimedReverseResolver::in_flight() const { return counter_->in_flight.load(std::memory_order_acquire); }

std::optional<std::string> TimedReverseResolver::name_of(const IpBytes& address) {
  // Claim a place among the threads in flight, or give up at once.
  std::size_t n = counter_->in_flight.load(std::memory_order_relaxed);
  do {
    if (n >= max_in_flight_) return std::nullopt;
  } while (!counter_->in_flight.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));

  auto slot = std::make_shared<LookupSlot>();
  try {
    std::thread([slot, counter = counter_, lookup = lookup_, address] {
      common::set_thread_name("reverse-dns");
      std::optional<std::string> name = lookup(address);
      {
        std::lock_guard lock(slot->mu);
        slot->name = std::move(name);
        slot->done = true;
      }
      slot->done_cv.notify_all();
      counter->in_flight.fetch_sub(1, std::memory_order_acq_rel);
    }).detach();
  } catch (const std::system_error&) {
    counter_->in_flight.fetch_sub(1, std::memory_order_acq_rel);
    return std::nullopt;
  }
  std::unique_lock lock(slot->mu);
  if (!slot->done_cv.wait_for(lock, limit_, [&] { return slot->done; })) return std::nullopt;
  return std::move(slot->name);
}

void FakeReverseResolver::set(const IpBytes& address, std::optional<std::string> name) {
  script_.lock()->names[{address.v6, address.bytes}] = std::move(name);
}

std::optional<std::string> FakeReverseResolver::name_of(const IpBytes& address) {
  auto s = script_.lock();
  ++s->calls;
  auto found = s->names.find({address.v6, address.bytes});
  if (found == s->names.end()) return std::nullopt;
  return found->second;
}

std::size_t FakeReverseResolver::calls() const { return script_.lock()->calls; }

}  // namespace quarnel::os
