#include "os/divert_sim.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string_view>

namespace quarnel::os {

namespace {

// Received packets' buffers a handle keeps for later injections, at most:
// as many as the deepest queue a load test builds, so that once a queue has
// been that deep, injecting into it again allocates nothing (an injector
// that allocates per packet takes CPU from the receiver it is feeding).
constexpr std::size_t kSpareBuffers = 262'144;

std::uint64_t content_hash(const std::uint8_t* data, std::size_t len) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), len));
}

// Sets the last error as the final act of a failing call, after every lock
// is released, so nothing in between can overwrite it.
bool failed(std::uint32_t code) {
  set_divert_last_error(code);
  return false;
}

}  // namespace

DivertDevice& DivertDevice::instance() {
  static DivertDevice* device = new DivertDevice();  // never destroyed: detached threads may still call in at exit
  return *device;
}

DivertDevice::Targets DivertDevice::take_targets(std::uint64_t injected) {
  Targets t;
  std::lock_guard lock(mu_);
  counters_.injected += injected;
  for (auto& h : handles_) {
    if (h->record.flags & kDivertFlagSendOnly) continue;
    if (t.n < t.few.size()) {
      t.few[t.n] = h.get();
    } else {
      if (t.many.empty()) t.many.assign(t.few.begin(), t.few.end());
      t.many.push_back(h.get());
    }
    ++t.n;
  }
  return t;
}

void DivertDevice::keep_spare(Handle& h, common::Bytes&& buffer) {
  // A dropped packet's buffer serves a later injection; no more are kept
  // than the queue can hold, since single injections take none of them.
  if (h.spare.size() < std::min(kSpareBuffers, h.limits.length)) h.spare.push_back(std::move(buffer));
}

bool DivertDevice::admit(Handle& h, QueueItem&& item, QueueClock::time_point now) {
  const std::size_t len = item.data.size();
  if (h.packets >= h.limits.length || h.bytes + len > h.limits.size) {
    queue_full_.fetch_add(1, std::memory_order_relaxed);
    keep_spare(h, std::move(item.data));
    return false;
  }
  item.queued_at = now;
  ++h.packets;
  h.bytes += len;
  h.queue.push_back(std::move(item));
  return true;
}

void DivertDevice::pop_front(Handle& h) {
  QueueItem& item = h.queue.front();
  if (item.kind == QueueItem::Kind::Packet) {
    --h.packets;
    h.bytes -= item.data.size();
  }
  h.queue.pop_front();
}

void DivertDevice::expire(Handle& h, QueueClock::time_point now) {
  // The queue is in the order of arrival, so the expired packets are at its
  // head; a scripted item among them waits for its receive.
  const auto oldest = now - h.limits.time;
  while (!h.queue.empty()) {
    QueueItem& item = h.queue.front();
    if (item.kind != QueueItem::Kind::Packet || item.queued_at >= oldest) break;
    queue_expired_.fetch_add(1, std::memory_order_relaxed);
    keep_spare(h, std::move(item.data));
    pop_front(h);
  }
}

void DivertDevice::inject(common::Bytes packet, const DivertAddress& address) {
  const Targets t = take_targets(1);
  const auto now = QueueClock::now();
  for (std::size_t i = 0; i < t.n; ++i) {
    Handle* h = t.data()[i];
    std::lock_guard lock(h->mu);
    if (h->closed) continue;
    expire(*h, now);
    QueueItem item;
    item.data = (i + 1 == t.n) ? std::move(packet) : packet;
    item.address = address;
    if (admit(*h, std::move(item), now)) h->ready.notify_one();
  }
}

void DivertDevice::inject_batch(std::span<const common::Bytes> packets, const DivertAddress& address) {
  if (packets.empty()) return;
  const Targets t = take_targets(packets.size());
  // The copies are made outside the handle's lock, which is held only to
  // take spare buffers and to queue the finished items: a receive waiting
  // for that lock never waits out a burst's copies (nor its allocations
  // when the queue is deep and no buffer is spare). The items are made in
  // a list of this thread's, kept between bursts.
  thread_local std::vector<QueueItem> items;
  for (std::size_t i = 0; i < t.n; ++i) {
    Handle* h = t.data()[i];
    items.resize(packets.size());
    {
      std::lock_guard lock(h->mu);
      if (h->closed) continue;
      for (std::size_t k = 0; k < items.size() && !h->spare.empty(); ++k) {
        items[k].data = std::move(h->spare.back());
        h->spare.pop_back();
      }
    }
    for (std::size_t k = 0; k < items.size(); ++k) {
      items[k].kind = QueueItem::Kind::Packet;
      items[k].data.assign(packets[k].begin(), packets[k].end());
      items[k].address = address;
    }
    bool queued = false;
    {
      std::lock_guard lock(h->mu);
      if (h->closed) continue;
      const auto now = QueueClock::now();
      expire(*h, now);
      for (auto& item : items) queued = admit(*h, std::move(item), now) || queued;
    }
    if (queued) h->ready.notify_one();  // after the unlock: the receive it wakes finds the lock free
  }
}

void DivertDevice::inject_oversized(const DivertAddress& address) {
  QueueItem item;
  item.kind = QueueItem::Kind::Oversized;
  item.address = address;
  queue_on_open_handles(item);
}

void DivertDevice::inject_recv_failure(std::uint32_t code) {
  QueueItem item;
  item.kind = QueueItem::Kind::Failure;
  item.code = code;
  queue_on_open_handles(item);
}

void DivertDevice::queue_on_open_handles(const QueueItem& item) {
  std::vector<std::shared_ptr<Handle>> targets;
  {
    std::lock_guard lock(mu_);
    targets = handles_;
  }
  for (auto& h : targets) {
    std::lock_guard lock(h->mu);
    if (h->closed) continue;
    h->queue.push_back(item);
    h->ready.notify_one();
  }
}

void DivertDevice::fail_opens(std::uint32_t code) {
  std::lock_guard lock(mu_);
  open_error_ = code;
}

void DivertDevice::fail_send(std::uint64_t after, std::uint32_t code) {
  std::lock_guard lock(mu_);
  send_failure_ = SendFailure{after, code};
}

void DivertDevice::clear_open_failure() {
  std::lock_guard lock(mu_);
  open_error_.reset();
}

void DivertDevice::set_recording(bool on) {
  std::lock_guard lock(mu_);
  recording_ = on;
}

void DivertDevice::hold_receives(bool on) {
  std::vector<std::shared_ptr<Handle>> targets;
  {
    std::lock_guard lock(mu_);
    targets = handles_;
  }
  for (auto& h : targets) {
    // Changed under each handle's lock, so a receive cannot look at it
    // between its check and its wait and miss the wake-up.
    std::lock_guard hl(h->mu);
    held_.store(on);
    h->ready.notify_all();
  }
  held_.store(on);
}

void DivertDevice::set_send_probe(std::function<void(const DivertAddress&)> probe) {
  std::lock_guard lock(mu_);
  send_probe_ = std::move(probe);
}

void DivertDevice::set_receive_probe(std::function<void(const DivertAddress&)> probe) {
  std::lock_guard lock(mu_);
  receive_probe_ = std::move(probe);
  receive_probe_set_ = static_cast<bool>(receive_probe_);
}

void DivertDevice::set_queue_limits(const DivertQueueLimits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
  for (auto& h : handles_) {
    std::lock_guard hl(h->mu);
    h->limits = limits;
  }
}

DivertQueueLimits DivertDevice::queue_limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

void DivertDevice::reset() {
  set_queue_limits(DivertQueueLimits{});
  std::lock_guard lock(mu_);
  send_probe_ = {};
  receive_probe_ = {};
  receive_probe_set_ = false;
  open_error_.reset();
  send_failure_.reset();
  recording_ = true;
  held_ = false;
  counters_ = {};
  delivered_count_ = 0;
  queue_full_ = 0;
  queue_expired_ = 0;
  opens_.clear();
  delivered_.clear();
  unsent_by_hash_.clear();
  sent_.clear();
}

std::vector<DivertOpenRecord> DivertDevice::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

std::size_t DivertDevice::open_handle_count() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& h : handles_) {
    std::lock_guard hl(h->mu);
    if (!h->closed) ++n;
  }
  return n;
}

bool DivertDevice::wait_for_open_handles(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  auto count_open = [&] {
    std::size_t c = 0;
    for (auto& h : handles_) {
      std::lock_guard hl(h->mu);
      if (!h->closed) ++c;
    }
    return c;
  };
  return changed_.wait_until(lock, deadline, [&] { return count_open() == n; });
}

std::vector<DivertSentPacket> DivertDevice::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<DivertDeliveredPacket> DivertDevice::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

std::vector<DivertDeliveredPacket> DivertDevice::dropped() const {
  std::lock_guard lock(mu_);
  std::vector<DivertDeliveredPacket> out;
  for (auto& d : delivered_)
    if (!d.sent_back) out.push_back(d);
  return out;
}

DivertCounters DivertDevice::counters() const {
  std::lock_guard lock(mu_);
  return counters_locked();
}

DivertDevice::Handle* DivertDevice::find(void* handle) const {
  // A handle value always names the same handle (values are not reused and
  // handles are never destroyed), so each thread remembers the last one it
  // looked up and a receive or send loop takes the device lock only once.
  thread_local std::uintptr_t last_id = 0;
  thread_local Handle* last = nullptr;
  const auto id = reinterpret_cast<std::uintptr_t>(handle);
  if (id != 0 && id == last_id) return last;
  std::lock_guard lock(mu_);
  if (id == 0 || id > handles_.size()) return nullptr;
  last_id = id;
  last = handles_[id - 1].get();
  return last;
}

void* DivertDevice::open(const char* filter, int layer, std::int16_t priority, std::uint64_t flags) {
  std::uint32_t code = 0;
  void* result = nullptr;
  {
    std::lock_guard lock(mu_);
    if (open_error_) {
      code = *open_error_;
    } else if (!filter || layer != kDivertLayerNetwork) {
      code = kDivertErrInvalidParameter;
    } else {
      auto h = std::make_shared<Handle>();
      h->record = DivertOpenRecord{filter, layer, priority, flags};
      h->limits = limits_;
      opens_.push_back(h->record);
      handles_.push_back(std::move(h));
      result = reinterpret_cast<void*>(static_cast<std::uintptr_t>(handles_.size()));
      changed_.notify_all();
    }
  }
  if (!result) failed(code);
  return result;
}

bool DivertDevice::recv(void* handle, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                        DivertAddress* address) {
  DivertAddress one;
  std::uint32_t addr_len = sizeof(DivertAddress);
  if (!recv_ex(handle, packet, packet_len, recv_len, 0, &one, &addr_len, nullptr)) return false;
  if (address) *address = one;
  return true;
}

bool DivertDevice::recv_ex(void* handle, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                           std::uint64_t flags, DivertAddress* addresses, std::uint32_t* addr_len, void* overlapped) {
  auto h = find(handle);
  if (!h) return failed(kDivertErrInvalidHandle);
  if (!packet || packet_len == 0 || flags != 0 || overlapped || !addresses || !addr_len ||
      *addr_len < sizeof(DivertAddress))
    return failed(kDivertErrInvalidParameter);
  const std::size_t max = std::min<std::size_t>(*addr_len / sizeof(DivertAddress), kDivertBatchMax);
  auto* out = static_cast<std::uint8_t*>(packet);
  const bool recording = recording_.load(std::memory_order_relaxed);
  // The batch's items are taken off the queue under the handle's lock and
  // copied out after it: an injection waiting for that lock never waits
  // out a batch's copies (the injector does the same with its own).
  thread_local std::vector<QueueItem> taken;
  taken.clear();
  std::size_t used = 0;
  std::uint32_t failure = 0;
  {
    std::unique_lock lock(h->mu);
    if (h->closed) {
      lock.unlock();
      return failed(kDivertErrNoData);
    }
    // Packets that waited past the time limit are dropped before the
    // receive can see them; it then waits for the next.
    for (;;) {
      h->ready.wait(lock, [&] { return h->closed || (!h->queue.empty() && !held_.load()); });
      if (h->closed) break;
      expire(*h, QueueClock::now());
      if (!h->queue.empty()) break;
    }
    if (h->closed) {
      lock.unlock();
      return failed(kDivertErrOperationAborted);
    }
    // The first item decides alone: a failure, or a packet too large for the
    // whole buffer, is taken and reported. Later packets join the batch
    // while they fit and the one before can be told apart by its length.
    for (bool last_splits = true; taken.size() < max && last_splits && !h->queue.empty();) {
      QueueItem& item = h->queue.front();
      if (taken.empty() && item.kind != QueueItem::Kind::Packet) {
        failure = item.kind == QueueItem::Kind::Failure ? item.code : kDivertErrInsufficientBuffer;
      } else if (taken.empty() && item.data.size() > packet_len) {
        failure = kDivertErrInsufficientBuffer;
      } else if (item.kind != QueueItem::Kind::Packet || item.data.size() > packet_len - used) {
        break;
      }
      if (failure != 0) {
        pop_front(*h);
        break;
      }
      last_splits = divert_packet_length(item.data) == item.data.size();
      used += item.data.size();
      h->packets -= 1;
      h->bytes -= item.data.size();
      taken.push_back(std::move(item));
      h->queue.pop_front();
    }
  }
  if (failure != 0) return failed(failure);
  std::size_t at = 0;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const common::Bytes& data = taken[i].data;
    if (!data.empty()) std::memcpy(out + at, data.data(), data.size());
    at += data.size();
    addresses[i] = taken[i].address;
  }
  const std::size_t count = taken.size();
  if (recv_len) *recv_len = static_cast<std::uint32_t>(used);
  *addr_len = static_cast<std::uint32_t>(count * sizeof(DivertAddress));
  if (receive_probe_set_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(mu_);
    if (receive_probe_)
      for (std::size_t i = 0; i < count; ++i) receive_probe_(addresses[i]);
  }
  if (!recording) {
    // The buffers are kept for the next injections.
    std::lock_guard lock(h->mu);
    for (auto& item : taken) {
      if (h->spare.size() >= kSpareBuffers) break;
      h->spare.push_back(std::move(item.data));
    }
    delivered_count_.fetch_add(count, std::memory_order_relaxed);
    return true;
  }
  std::lock_guard lock(mu_);
  delivered_count_.fetch_add(count, std::memory_order_relaxed);
  for (auto& item : taken) {
    unsent_by_hash_.emplace(content_hash(item.data.data(), item.data.size()), delivered_.size());
    delivered_.push_back(DivertDeliveredPacket{std::move(item.data), item.address, false});
  }
  return true;
}

void DivertDevice::record_send(const std::uint8_t* data, std::size_t len, const DivertAddress& address) {
  ++counters_.sent;
  if (send_probe_) send_probe_(address);
  if (recording_) {
    DivertSentPacket s;
    s.data.assign(data, data + len);
    s.address = address;
    s.checksums_valid = divert_checksums_valid(s.data);
    auto [lo, hi] = unsent_by_hash_.equal_range(content_hash(data, len));
    for (auto it = lo; it != hi; ++it) {
      auto& d = delivered_[it->second];
      if (d.data == s.data) {
        d.sent_back = true;
        s.kind = DivertSendKind::Reinjected;
        unsent_by_hash_.erase(it);
        break;
      }
    }
    sent_.push_back(std::move(s));
  }
}

std::optional<std::uint32_t> DivertDevice::take_send_failure() {
  if (!send_failure_) return std::nullopt;
  if (send_failure_->after != 0) {
    --send_failure_->after;
    return std::nullopt;
  }
  const std::uint32_t code = send_failure_->code;
  send_failure_.reset();
  return code;
}

bool DivertDevice::cannot_send(Handle& h) {
  std::lock_guard lock(h.mu);
  return h.closed || (h.record.flags & kDivertFlagRecvOnly);
}

bool DivertDevice::send(void* handle, const void* packet, std::uint32_t packet_len, std::uint32_t* send_len,
                        const DivertAddress* address) {
  auto h = find(handle);
  if (!h) return failed(kDivertErrInvalidHandle);
  if (!packet || packet_len == 0 || !address) return failed(kDivertErrInvalidParameter);
  if (cannot_send(*h)) {
    {
      std::lock_guard lock(mu_);
      ++counters_.send_failed;
      changed_.notify_all();
    }
    return failed(kDivertErrInvalidHandle);
  }
  std::optional<std::uint32_t> failure;
  {
    std::lock_guard lock(mu_);
    failure = take_send_failure();
    if (failure) {
      ++counters_.send_failed;
    } else {
      ++counters_.send_calls;
      record_send(static_cast<const std::uint8_t*>(packet), packet_len, *address);
    }
    }
  if (failure) return failed(*failure);
  if (send_len) *send_len = packet_len;
  return true;
}

bool DivertDevice::send_ex(void* handle, const void* packet, std::uint32_t packet_len, std::uint32_t* send_len,
                           std::uint64_t flags, const DivertAddress* addresses, std::uint32_t addr_len,
                           void* overlapped) {
  if (send_len) *send_len = 0;
  auto h = find(handle);
  if (!h) return failed(kDivertErrInvalidHandle);
  const std::size_t count = addr_len / sizeof(DivertAddress);
  if (!packet || packet_len == 0 || !addresses || count == 0 || addr_len % sizeof(DivertAddress) != 0 ||
      count > kDivertBatchMax || flags != 0 || overlapped)
    return failed(kDivertErrInvalidParameter);
  if (cannot_send(*h)) {
    {
      std::lock_guard lock(mu_);
      counters_.send_failed += count;
      changed_.notify_all();
    }
    return failed(kDivertErrInvalidHandle);
  }
  // Split as the receive joins: each packet but the last as long as its IP
  // header says. A packet that cannot be told apart fails the call there.
  std::span<const std::uint8_t> rest(static_cast<const std::uint8_t*>(packet), packet_len);
  std::uint32_t failure = 0;
  std::size_t done = 0, bytes = 0;
  {
    std::lock_guard lock(mu_);
    for (; done < count; ++done) {
      std::size_t len = rest.size();
      if (done + 1 < count) {
        len = divert_packet_length(rest);
        if (len == 0 || len >= rest.size()) {
          failure = kDivertErrInvalidParameter;
          break;
        }
      }
      if (auto f = take_send_failure()) {
        failure = *f;
        break;
      }
      record_send(rest.data(), len, addresses[done]);
      bytes += len;
      rest = rest.subspan(len);
    }
    counters_.send_failed += count - done;
    if (done != 0) ++counters_.send_calls;
    }
  if (send_len) *send_len = static_cast<std::uint32_t>(bytes);
  if (failure != 0) return failed(failure);
  return true;
}

bool DivertDevice::close(void* handle) {
  auto h = find(handle);
  if (!h) return failed(kDivertErrInvalidHandle);
  {
    std::lock_guard lock(h->mu);
    if (h->closed) return failed(kDivertErrInvalidHandle);
    h->closed = true;
    h->queue.clear();
    h->packets = 0;
    h->bytes = 0;
    h->ready.notify_all();
  }
  std::lock_guard lock(mu_);
  changed_.notify_all();
  return true;
}

bool DivertDevice::calc_checksums(void* packet, std::uint32_t packet_len, DivertAddress* address,
                                  std::uint64_t /*flags*/) {
  if (!packet) return failed(kDivertErrInvalidParameter);
  if (!divert_calc_checksums({static_cast<std::uint8_t*>(packet), packet_len})) return failed(kDivertErrInvalidParameter);
  if (address) {
    address->set(DivertAddress::kIpChecksum, true);
    address->set(DivertAddress::kTcpChecksum, true);
    address->set(DivertAddress::kUdpChecksum, true);
  }
  return true;
}

}  // namespace quarnel::os

namespace {

using quarnel::os::DivertAddress;
using quarnel::os::DivertDevice;

extern "C" void* sim_open(const char* filter, int layer, std::int16_t priority, std::uint64_t flags) {
  return DivertDevice::instance().open(filter, layer, priority, flags);
}
extern "C" int sim_recv(void* handle, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                        DivertAddress* address) {
  return DivertDevice::instance().recv(handle, packet, packet_len, recv_len, address) ? 1 : 0;
}
extern "C" int sim_recv_ex(void* handle, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                           std::uint64_t flags, DivertAddress* address, std::uint32_t* addr_len, void* overlapped) {
  return DivertDevice::instance().recv_ex(handle, packet, packet_len, recv_len, flags, address, addr_len, overlapped)
             ? 1
             : 0;
}
extern "C" int sim_send(void* handle, const void* packet, std::uint32_t packet_len, std::uint32_t* send_len,
                        const DivertAddress* address) {
  return DivertDevice::instance().send(handle, packet, packet_len, send_len, address) ? 1 : 0;
}
extern "C" int sim_send_ex(void* handle, const void* packet, std::uint32_t packet_len, std::uint32_t* send_len,
                           std::uint64_t flags, const DivertAddress* address, std::uint32_t addr_len, void* overlapped) {
  return DivertDevice::instance().send_ex(handle, packet, packet_len, send_len, flags, address, addr_len, overlapped)
             ? 1
             : 0;
}
extern "C" int sim_close(void* handle) { return DivertDevice::instance().close(handle) ? 1 : 0; }
extern "C" int sim_calc_checksums(void* packet, std::uint32_t packet_len, DivertAddress* address,
                                  std::uint64_t flags) {
  return DivertDevice::calc_checksums(packet, packet_len, address, flags) ? 1 : 0;
}

const QuarnelDivertDeviceV1 kDeviceTable{3,         &sim_open,           &sim_recv,    &sim_send,
                                          &sim_close, &sim_calc_checksums, &sim_recv_ex, &sim_send_ex};

}  // namespace

extern "C" __attribute__((visibility("default"), used)) const QuarnelDivertDeviceV1* quarnel_divert_device_v1() {
  return &kDeviceTable;
}
