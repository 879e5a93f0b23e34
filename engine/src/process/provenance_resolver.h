// Provenance for the packet path without waiting on files or process tables.
//
// The provenance answers (download mark, code signature, launch lineage, and
// the image path of a process the back end named only by id) need file reads,
// trust checks and process snapshots. The packet path must never wait for
// those, so it reads them from front caches here and never computes them:
// a packet whose executable or process is not in the front yet goes on with
// those facts unknown, and its first sighting queues one request for the
// resolver's worker thread ("provenance"), which answers through the cached
// checks of code_signature.h and provenance.h and writes the front. Later
// packets of the same program read the answer with one probe. Attribution of
// a new connection is itself learnt a poll after its first packets, so the
// facts arrive on the same footing as the process behind them.
//
// Answers are re-checked in the background once they are older than the
// refresh interval (10 s by default): the packet path keeps using the old
// answer meanwhile and queues one refresh. That is how a rebuilt executable
// gets a fresh signature verdict (its file identity changes) and how a
// process id reused by a new program gets its new image path; the lineage
// and download-mark answers stay as their caches hold them.
//
// Per packet the front costs a hash of the path and one probe of a shard
// that is read-locked only if free at once (a shard being written counts as
// a miss without a request). A miss inserts a pending entry and queues a
// request; the queue is bounded and a full queue drops the request (the next
// packet asks again). The worker keeps each front to 8,192 answers: when an
// answer is stored into a front that holds more (pending entries included),
// the front is emptied whole first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/channel.h"
#include "common/clock.h"
#include "common/sharded_map.h"
#include "process/code_signature.h"
#include "process/provenance.h"

namespace quarnel::process {

// What the packet path learns of an executable.
struct ImageFacts {
  std::optional<bool> from_internet;
  std::optional<bool> code_signed;

  bool operator==(const ImageFacts&) const = default;
};

// What the packet path learns of a process: its image path (null when it
// could not be read) and whether its lineage is suspicious.
struct ProcessFacts {
  std::shared_ptr<const std::string> image_path;
  bool suspicious_lineage = false;
};

struct ProvenanceResolverOptions {
  std::int64_t refresh_ns = 10'000'000'000;
  std::size_t queue_capacity = 1'024;
  std::size_t front_limit = 8'192;
};

class ProvenanceResolver {
 public:
  ProvenanceResolver(std::shared_ptr<CodeSignatureChecker> signatures, std::shared_ptr<ProcessProvenance> provenance,
                     std::shared_ptr<const common::Clock> clock = common::system_clock(),
                     ProvenanceResolverOptions options = {});
  ~ProvenanceResolver();
  ProvenanceResolver(const ProvenanceResolver&) = delete;
  ProvenanceResolver& operator=(const ProvenanceResolver&) = delete;

  // Starts the worker thread; without it, requests wait for run_pending().
  void start_worker();

  // Packet path. Nothing while the answer is not known yet.
  std::optional<ImageFacts> image_facts(std::string_view path);
  std::optional<ProcessFacts> process_facts(std::uint32_t pid);
  // The same, also telling until when (monotonic) asking again would answer
  // alike and ask nothing, as long as generation() stays as it was: the
  // time a refresh falls due; no bound while a request is queued (its answer
  // raises the generation); now when no request could be queued (the next
  // packet asks again).
  std::optional<ImageFacts> image_facts(std::string_view path, std::int64_t& stable_until);
  std::optional<ProcessFacts> process_facts(std::uint32_t pid, std::int64_t& stable_until);
  // Raised after every answer stored and every request given up.
  std::uint64_t generation() const noexcept { return generation_.load(); }

  // Queue the look-ups of a process and its image now, for a process seen in
  // the connection tables before its packets ask; already known ones are
  // skipped. Never waits: a full queue drops the request.
  void prefetch(std::uint32_t pid, const std::optional<std::string>& image_path);

  // Answers every queued request on the calling thread; returns how many.
  std::size_t run_pending();

  std::uint64_t requests_dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // The clock the answers' ages and the refresh are counted on.
  const common::Clock& clock() const noexcept { return *clock_; }

 private:
  struct PathEntry {
    std::string path;
    ImageFacts facts;
    std::int64_t checked_ns = 0;
    bool resolved = false;
    bool pending = false;
  };
  struct PidEntry {
    ProcessFacts facts;
    std::int64_t checked_ns = 0;
    bool resolved = false;
    bool pending = false;
  };
  struct Request {
    std::uint32_t pid = 0;  // a process request when path is empty
    std::string path;
  };

  // Marks the entry pending and queues a request for it. Packet threads pass
  // `wait` false: when another thread holds the entry's shard they ask
  // nothing now (the entry stays unknown, so a later packet asks again).
  // Both return whether a request is queued for the entry now.
  bool request_path(std::uint64_t key, std::string_view path, bool wait);
  bool request_pid(std::uint32_t pid, bool wait);
  bool enqueue(Request r);
  void resolve(const Request& r);

  std::shared_ptr<CodeSignatureChecker> signatures_;
  std::shared_ptr<ProcessProvenance> provenance_;
  std::shared_ptr<const common::Clock> clock_;
  ProvenanceResolverOptions options_;
  common::ShardedMap<std::uint64_t, PathEntry> paths_;
  common::ShardedMap<std::uint32_t, PidEntry> pids_;
  std::optional<common::Sender<Request>> requests_;
  common::Receiver<Request> inbox_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::jthread worker_;
};

}  // namespace quarnel::process
