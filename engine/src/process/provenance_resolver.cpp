#include "process/provenance_resolver.h"

#include <functional>
#include <limits>

#include "common/log.h"
#include "common/thread.h"

namespace quarnel::process {
namespace {

std::uint64_t path_key(std::string_view path) noexcept { return std::hash<std::string_view>{}(path); }

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

}  // namespace

ProvenanceResolver::ProvenanceResolver(std::shared_ptr<CodeSignatureChecker> signatures,
                                       std::shared_ptr<ProcessProvenance> provenance,
                                       std::shared_ptr<const common::Clock> clock, ProvenanceResolverOptions options)
    : signatures_(std::move(signatures)),
      provenance_(std::move(provenance)),
      clock_(std::move(clock)),
      options_(options) {
  auto [tx, rx] = common::make_channel<Request>(options_.queue_capacity);
  requests_.emplace(std::move(tx));
  inbox_ = std::move(rx);
}

ProvenanceResolver::~ProvenanceResolver() {
  requests_.reset();  // ends the worker's receive loop once the queue is drained
  if (worker_.joinable()) worker_.join();
}

void ProvenanceResolver::start_worker() {
  if (worker_.joinable()) return;
  worker_ = common::spawn_named("provenance", [this] {
    while (auto r = inbox_.recv()) resolve(*r);
  });
}

std::size_t ProvenanceResolver::run_pending() {
  std::size_t n = 0;
  while (auto r = inbox_.try_recv()) {
    resolve(*r);
    ++n;
  }
  return n;
}

bool ProvenanceResolver::enqueue(Request r) {
  if (!requests_) return false;
  const bool ok = requests_->try_send(std::move(r)).has_value();
  if (!ok) dropped_.fetch_add(1, std::memory_order_relaxed);
  return ok;
}

bool ProvenanceResolver::request_path(std::uint64_t key, std::string_view path, bool wait) {
  bool ask = false;
  auto mark = [&](PathEntry& e, bool inserted) {
    if (inserted || e.path != path) {
      e = PathEntry{};
      e.path = std::string(path);
    }
    if (!e.pending) ask = e.pending = true;
  };
  const auto make = [] { return PathEntry{}; };
  if (wait)
    paths_.upsert(key, make, mark);
  else if (!paths_.try_upsert(key, make, mark))
    return false;
  if (ask && !enqueue(Request{0, std::string(path)})) {
    paths_.update(key, [](PathEntry& e) { e.pending = false; });
    ++generation_;
    return false;
  }
  return true;
}

bool ProvenanceResolver::request_pid(std::uint32_t pid, bool wait) {
  bool ask = false;
  auto mark = [&](PidEntry& e, bool) {
    if (!e.pending) ask = e.pending = true;
  };
  const auto make = [] { return PidEntry{}; };
  if (wait)
    pids_.upsert(pid, make, mark);
  else if (!pids_.try_upsert(pid, make, mark))
    return false;
  if (ask && !enqueue(Request{pid, {}})) {
    pids_.update(pid, [](PidEntry& e) { e.pending = false; });
    ++generation_;
    return false;
  }
  return true;
}

std::optional<ImageFacts> ProvenanceResolver::image_facts(std::string_view path) {
  std::int64_t stable_until = 0;
  return image_facts(path, stable_until);
}

std::optional<ProcessFacts> ProvenanceResolver::process_facts(std::uint32_t pid) {
  std::int64_t stable_until = 0;
  return process_facts(pid, stable_until);
}

std::optional<ImageFacts> ProvenanceResolver::image_facts(std::string_view path, std::int64_t& stable_until) {
  const std::uint64_t key = path_key(path);
  const std::int64_t now = clock_->mono_ns();
  std::optional<ImageFacts> out;
  bool ask = false;
  stable_until = now;  // a busy shard: the next packet reads again
  const auto r = paths_.try_read(key, [&](const PathEntry& e) {
    if (e.path != path) {
      ask = true;  // another path with the same hash: this one is unknown
      return;
    }
    if (e.resolved) out = e.facts;
    ask = !e.pending && (!e.resolved || now - e.checked_ns >= options_.refresh_ns);
    if (!ask) stable_until = e.pending ? kNever : e.checked_ns + options_.refresh_ns;
  });
  if (r == common::ShardedMap<std::uint64_t, PathEntry>::TryRead::Absent) ask = true;
  if (ask) stable_until = request_path(key, path, /*wait=*/false) ? kNever : now;
  return out;
}

std::optional<ProcessFacts> ProvenanceResolver::process_facts(std::uint32_t pid, std::int64_t& stable_until) {
  const std::int64_t now = clock_->mono_ns();
  std::optional<ProcessFacts> out;
  bool ask = false;
  stable_until = now;
  const auto r = pids_.try_read(pid, [&](const PidEntry& e) {
    if (e.resolved) out = e.facts;
    ask = !e.pending && (!e.resolved || now - e.checked_ns >= options_.refresh_ns);
    if (!ask) stable_until = e.pending ? kNever : e.checked_ns + options_.refresh_ns;
  });
  if (r == common::ShardedMap<std::uint32_t, PidEntry>::TryRead::Absent) ask = true;
  if (ask) stable_until = request_pid(pid, /*wait=*/false) ? kNever : now;
  return out;
}

void ProvenanceResolver::prefetch(std::uint32_t pid, const std::optional<std::string>& image_path) {
  if (pid != 0 && !pids_.contains(pid)) request_pid(pid, /*wait=*/true);
  if (image_path && !image_path->empty()) {
    const std::uint64_t key = path_key(*image_path);
    bool known = false;
    paths_.read(key, [&](const PathEntry& e) { known = e.path == *image_path; });
    if (!known) request_path(key, *image_path, /*wait=*/true);
  }
}

void ProvenanceResolver::resolve(const Request& r) {
  const std::int64_t now = clock_->mono_ns();
  if (r.path.empty()) {
    PidEntry e;
    if (auto path = provenance_->process_image_path(r.pid))
      e.facts.image_path = std::make_shared<const std::string>(std::move(*path));
    e.facts.suspicious_lineage = provenance_->classify_process_ancestry(r.pid);
    e.checked_ns = now;
    e.resolved = true;
    if (pids_.size() > options_.front_limit) pids_.clear();
    pids_.insert_or_assign(r.pid, std::move(e));
    ++generation_;
    return;
  }
  PathEntry e;
  e.path = r.path;
  e.facts.from_internet = provenance_->has_internet_zone_mark(r.path);
  e.facts.code_signed = signatures_->verify_code_signature(r.path);
  e.checked_ns = now;
  e.resolved = true;
  if (paths_.size() > options_.front_limit) paths_.clear();
  paths_.insert_or_assign(path_key(r.path), std::move(e));
  ++generation_;
}

}  // namespace quarnel::process
