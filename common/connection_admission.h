// Which connections a small local server keeps when clients crowd it.
//
// A server that holds a slot for every open connection can be locked out by
// clients that connect and then send nothing, or a byte now and then: with
// every slot taken by such clients, a real request finds no room. The rule
// here keeps room for real requests without any token or secret: a
// connection that has not yet finished its request head (or waits for its
// next one) is "idle"; when the server is full, or the new connection's peer
// already holds its share, the oldest idle connection (of that peer, when
// the peer is at its share) gives way to the new one. A connection whose
// request is being served never gives way. A real client sends its head at
// once and so is never the oldest idle connection for long, while clients
// that hold idle connections push out only each other.
//
// Not thread-safe: each server keeps one on its own loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::common {

class ConnectionAdmission {
 public:
  using Id = std::uint64_t;
  struct Admitted {
    Id id = 0;
    // The connection that must be closed to make room (already forgotten here).
    std::optional<Id> evict;
  };

  ConnectionAdmission(std::size_t max_total, std::size_t max_per_peer)
      : max_total_(max_total == 0 ? 1 : max_total), max_per_peer_(max_per_peer == 0 ? 1 : max_per_peer) {}

  // A new connection from `peer` (its address); none when it is refused
  // because every connection that could give way is being served.
  std::optional<Admitted> admit(std::string_view peer) {
    Admitted out;
    if (peer_count(peer) >= max_per_peer_) {
      out.evict = oldest_idle(peer);
      if (!out.evict) return std::nullopt;
    } else if (entries_.size() >= max_total_) {
      out.evict = oldest_idle(std::nullopt);
      if (!out.evict) return std::nullopt;
    }
    if (out.evict) remove(*out.evict);
    out.id = ++last_id_;
    entries_.push_back({out.id, std::string(peer), false});
    return out;
  }

  // Busy: the connection's request head is complete and it is being served
  // (or streams); it never gives way while busy.
  void set_busy(Id id, bool busy) {
    for (auto& e : entries_)
      if (e.id == id) e.busy = busy;
  }

  void remove(Id id) {
    entries_.remove_if([id](const Entry& e) { return e.id == id; });
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Id id;
    std::string peer;
    bool busy;
  };

  std::size_t peer_count(std::string_view peer) const {
    std::size_t n = 0;
    for (const auto& e : entries_)
      if (e.peer == peer) ++n;
    return n;
  }

  // Entries stay in admission order, so the first idle one is the oldest.
  std::optional<Id> oldest_idle(std::optional<std::string_view> peer) const {
    for (const auto& e : entries_)
      if (!e.busy && (!peer || e.peer == *peer)) return e.id;
    return std::nullopt;
  }

  std::size_t max_total_;
  std::size_t max_per_peer_;
  Id last_id_ = 0;
  std::list<Entry> entries_;
};

}  // namespace quarnel::common
