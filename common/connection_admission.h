// Which connections a small local server keeps when clients crowd it.
//
// A server that holds a slot for every open connection can be locked out by
// clients that connect and then send nothing, or a byte now and then: with
// every slot taken by such clients, a real request finds no room. The rule
// here keeps room for real requests without any token or secret: a
// connection that has not yet finished its request head (or waits for its
// next one) is "idle"; when the server is full, or the new connection's peer
// already holds its share, the idle connection that has shown nothing for
// longest (of that peer, when the peer is at its share) gives way to the new
// one. A connection whose request is being served never gives way. A real
// client sends its head at once and so is never the longest idle for long,
// while clients that hold idle connections push out only each other.
//
// How long a connection has shown nothing counts from the moment the server
// first looked at it (its first read was tried), or from the end of its
// last answer: a connection just accepted, whose head may be waiting unread
// in its socket, has had no chance to show anything and does not give way
// until it has been looked at. When only such connections could make room,
// the caller lets the server look at them first (or refuses the new one);
// a burst of new connections therefore never pushes out the ones accepted
// just before it.
//
// Not thread-safe: each server keeps one on its own loop.
#pragma once

#include <chrono>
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
  using Clock = std::chrono::steady_clock;
  struct Admitted {
    Id id = 0;
    // The connection that must be closed to make room (already forgotten here).
    std::optional<Id> evict;
  };

  ConnectionAdmission(std::size_t max_total, std::size_t max_per_peer)
      : max_total_(max_total == 0 ? 1 : max_total), max_per_peer_(max_per_peer == 0 ? 1 : max_per_peer) {}

  // A new connection from `peer` (its address), not yet looked at; none
  // when it is refused because every connection that could give way is
  // being served or has not been looked at yet (see unseen()).
  std::optional<Admitted> admit(std::string_view peer) {
    Admitted out;
    if (peer_count(peer) >= max_per_peer_) {
      out.evict = longest_idle(peer);
      if (!out.evict) return std::nullopt;
    } else if (entries_.size() >= max_total_) {
      out.evict = longest_idle(std::nullopt);
      if (!out.evict) return std::nullopt;
    }
    if (out.evict) remove(*out.evict);
    out.id = ++last_id_;
    entries_.push_back({out.id, std::string(peer), State::unseen, {}});
    return out;
  }

  // The server has looked at a new connection (tried its first read): from
  // `now` on it counts as idle. No effect on one looked at before.
  void seen(Id id, Clock::time_point now) {
    for (auto& e : entries_)
      if (e.id == id && e.state == State::unseen) {
        e.state = State::idle;
        e.quiet_since = now;
      }
  }

  // Busy: the connection's request head is complete and it is being served
  // (or streams); it never gives way while busy. Not busy: it is idle, and
  // has shown nothing since `since` (the end of its answer, or the last
  // time its stalled answer moved).
  void set_busy(Id id, bool busy, Clock::time_point since = Clock::now()) {
    for (auto& e : entries_)
      if (e.id == id) {
        if (busy) {
          e.state = State::busy;
        } else if (e.state != State::idle) {
          e.state = State::idle;
          e.quiet_since = since;
        }
      }
  }

  void remove(Id id) {
    entries_.remove_if([id](const Entry& e) { return e.id == id; });
  }

  std::size_t size() const { return entries_.size(); }
  // Connections accepted and not yet looked at.
  std::size_t unseen() const {
    std::size_t n = 0;
    for (const auto& e : entries_)
      if (e.state == State::unseen) ++n;
    return n;
  }

 private:
  enum class State : unsigned char { unseen, idle, busy };
  struct Entry {
    Id id;
    std::string peer;
    State state;
    Clock::time_point quiet_since;
  };

  std::size_t peer_count(std::string_view peer) const {
    std::size_t n = 0;
    for (const auto& e : entries_)
      if (e.peer == peer) ++n;
    return n;
  }

  // The idle entry quiet for longest; of equals the one admitted first
  // (entries stay in admission order).
  std::optional<Id> longest_idle(std::optional<std::string_view> peer) const {
    const Entry* best = nullptr;
    for (const auto& e : entries_)
      if (e.state == State::idle && (!peer || e.peer == *peer) && (best == nullptr || e.quiet_since < best->quiet_since))
        best = &e;
    if (best == nullptr) return std::nullopt;
    return best->id;
  }

  std::size_t max_total_;
  std::size_t max_per_peer_;
  Id last_id_ = 0;
  std::list<Entry> entries_;
};

}  // namespace quarnel::common
