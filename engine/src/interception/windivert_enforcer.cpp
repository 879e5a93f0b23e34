#include "interception/windivert_enforcer.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/thread.h"
#include "interception/windivert_loader.h"
#include "interception/windivert_reinject.h"

namespace quarnel::interception {

std::string_view windivert_open_hint(std::uint32_t os_error) noexcept {
  switch (os_error) {
    case os::kDivertErrFileNotFound:
      return ": WinDivert64.sys not found — reinstall Quarnel";
    case os::kDivertErrAccessDenied:
      return ": process must run as Administrator";
    case os::kDivertErrInvalidImageHash:
      return ": driver signature rejected by Secure Boot or strict code-signing policy. Enroll the WinDivert EV "
             "certificate or disable Secure Boot driver enforcement in UEFI";
    case os::kDivertErrServiceDoesNotExist:
      return ": WinDivert kernel service not registered — reinstall Quarnel";
    case os::kDivertErrDriverBlocked:
      return ": driver blocked by Hypervisor-Protected Code Integrity (HVCI) or Windows Defender Application "
             "Control (WDAC). On Enterprise/Server: check WDAC policy. On consumer Windows: go to Windows Security "
             "→ Device Security → Core Isolation and disable Memory Integrity, then reinstall";
    default:
      return "";
  }
}

std::uint64_t latency_ewma_update(std::uint64_t ewma, std::uint64_t sample_us) noexcept {
  if (ewma == 0) return sample_us;
  return ewma - ewma / 16 + sample_us / 16;
}

namespace {

using Clock = std::chrono::steady_clock;

// Starts a detached named thread; the system's refusal becomes an error.
template <typename Fn>
common::Result<void> spawn_detached(const char* name, Fn&& fn) {
  try {
    common::spawn_named(name, std::forward<Fn>(fn)).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(common::Error(e.what(), e.code().value()));
  }
}

// Opens the divert handle on the loaded library; the open failure carries the
// operator's hint for its OS error.
common::Result<void*> open_divert_handle(const WinDivertLibrary& lib, const WinDivertSettings& settings) {
  auto filter = windivert_filter_cstring(settings.filter);
  if (!filter) return std::unexpected(filter.error());
  void* handle = lib.open(filter->c_str(), os::kDivertLayerNetwork, settings.priority, 0);
  if (!handle || handle == os::divert_invalid_handle()) {
    const std::uint32_t err = os::divert_last_error();
    return common::fail(fmt::format("WinDivertOpen failed (OS error {}){}", err, windivert_open_hint(err)),
                        static_cast<int>(err));
  }
  return handle;
}

void announce_enforcement(const WinDivertSettings& settings) {
  LOG_INFO(kWinDivertLogTarget,
           "WinDivert: enforcement interceptor active (Impostor-skip enabled; direction from kernel addr flags) "
           "filter={} priority={}",
           settings.filter, settings.priority);
  if (settings.priority == 0)
    LOG_WARN(kWinDivertLogTarget,
             "WinDivert priority is 0 (shared default). If another WinDivert tool is running at priority 0, "
             "blocking semantics are unreliable — each handle gets its own packet copy. Set "
             "interception.windivert_priority = 1000 in config.toml.");
}

// The receive thread, with the channel end it owns; it fills buffers that
// the back end gives back once their packets are carried out.
common::Result<void> start_receive_thread(const std::shared_ptr<const WinDivertLibrary>& lib, void* handle,
                                          const WinDivertSettings& settings,
                                          common::RingSender<CapturedPacket> capture_tx,
                                          const std::shared_ptr<CaptureState>& state,
                                          std::shared_ptr<PacketBufferPool> buffers) {
  RecvLoopArgs ra{lib, std::move(capture_tx), handle, settings.priority, state, std::move(buffers)};
  auto spawned = spawn_detached("wd-recv", [ra = std::move(ra)]() mutable { windivert_recv_loop(std::move(ra)); });
  if (!spawned) return common::fail_with("Failed to spawn WinDivert recv thread", spawned.error());
  return {};
}

// Packets taken from the capture channel and not yet settled, oldest first,
// in a ring allocated once. Each has its own deadline, counted from its
// capture. The first `handed_` of them have been handed to the pump (or
// passed over, when their time was up before the pump could take them).
class VerdictWindow {
 public:
  VerdictWindow(const WinDivertSettings& settings, PacketSender& packets, VerdictReceiver& verdicts,
                common::RingReceiver<CapturedPacket>& captured)
      : settings_(settings),
        packets_(packets),
        verdicts_(verdicts),
        captured_(captured),
        ring_(kVerdictWindow),
        keep_bytes_(!settings.fail_closed),
        polls_(handoff_polls()) {
    if (keep_bytes_) spare_.reserve(kVerdictWindow);
  }

  // Takes in and hands on what was captured, waiting for a capture only when
  // nothing is in flight, and then no later than `wake` (when a held packet
  // is due). InFlight once something is in flight; Woken when `wake` came
  // first; Done once nothing is in flight and nothing more can come
  // (capture or pump gone).
  enum class Fill { InFlight, Woken, Done };
  Fill fill(std::optional<Clock::time_point> wake) {
    const Clock::time_point until = wake.value_or(Clock::time_point::max());
    for (;;) {
      // With the pump's replies gone for good the shared wait would end at
      // once every time: then only a capture ends it, and held packets
      // leave at the next capture or the end.
      const bool timed = wake.has_value() && verdicts_open_;
      take_captured(count_ == 0 && !timed);
      hand_to_pump();
      if (count_ != 0) return Fill::InFlight;
      if (!capture_open_ || !pump_open_) return Fill::Done;
      if (!timed) continue;
      // Late replies are read and dropped here, or they would end every
      // wait at once.
      if (take_replies()) continue;
      if (verdicts_.is_finished()) verdicts_open_ = false;
      if (Clock::now() >= until) return Fill::Woken;
      common::wait_either(captured_, true, verdicts_, until, polls_);
    }
  }

  // Waits for the oldest packet's reply until its deadline (at once when the
  // pump is gone or will never see it). Meanwhile newly captured packets are
  // still taken in and handed on: the capture channel wakes the same sleep
  // as the verdict channel, so one sleep waits for a capture, a reply and
  // the oldest packet's time, whichever comes first. A packet captured
  // while this thread sleeps wakes it at once; a pump with a full channel
  // makes room only by answering, which wakes it too.
  // Returns early, with the oldest unsettled, once `wake` has come (a held
  // packet is due).
  void await_oldest(std::optional<Clock::time_point> wake) {
    InFlight& f = ring_[head_];
    const Clock::time_point until = wake ? std::min(*wake, f.deadline) : f.deadline;
    while (!f.reply && verdicts_open_ && (pump_open_ || handed_ > 0) && Clock::now() < until) {
      if (take_replies()) continue;
      if (verdicts_.is_finished()) {
        verdicts_open_ = false;
        break;
      }
      if (take_captured(false) | hand_to_pump()) continue;
      const bool want_captures = capture_open_ && pump_open_ && count_ < ring_.size();
      common::wait_either(captured_, want_captures, verdicts_, until, polls_);
    }
  }

  // Takes every reply that is ready, without waiting; whether any came.
  bool take_replies() {
    return verdicts_.try_recv_batch_with(kVerdictWindow, [&](VerdictReply& r) { note_reply(r); }) != 0;
  }

  // Takes in what was captured meanwhile and hands it to the pump, without
  // waiting.
  void take_in() {
    take_captured(false);
    hand_to_pump();
  }

  // Whether the oldest packet can be settled without waiting: its reply is
  // in, its time was up at `now`, or no reply can come.
  bool oldest_ready(Clock::time_point now) const {
    if (count_ == 0) return false;
    const InFlight& f = ring_[head_];
    return f.reply || !verdicts_open_ || (!pump_open_ && handed_ == 0) || now >= f.deadline;
  }

  // Settles the oldest packet after `await_oldest`: its reinject order, with
  // the verdict or the time-out's fate. Nothing when the pump went before it
  // ever saw the packet: released without a verdict, as the packet in hand
  // when the pump channel closes always was.
  // `now` is read once for all the packets settled in one go.
  std::optional<ReinjectOrder> settle_oldest(Clock::time_point now, CaptureMetrics& metrics,
                                             const VerdictLatencyProbe& probe) {
    InFlight& f = ring_[head_];
    if (!f.reply && handed_ == 0 && !pump_open_) {
      pop_oldest();
      return std::nullopt;
    }
    note_latency(now - f.captured, metrics, probe);
    ReinjectOrder order;
    order.address = f.address;
    if (f.reply && f.bytes_here) {
      order.verdict = static_cast<std::uint8_t>(f.reply->verdict);
      order.delay_ns = f.reply->delay_ns;
    } else if (f.reply) {
      // Answered without its buffer: there is nothing to send on.
      if (unreturned_++ % 256 == 0)
        LOG_WARN(kWinDivertLogTarget, "WinDivert: verdict came without the packet's buffer — dropped packet_id={}",
                 f.packet_id);
      order.verdict = kVerdictDropUnevaluated;
    } else if (settings_.fail_closed) {
      LOG_DEBUG(kWinDivertLogTarget, "WinDivert: verdict timeout → fail-closed DROP packet_id={}", f.packet_id);
      order.verdict = kVerdictDropUnevaluated;
    } else {
      order.verdict = kVerdictPassUnevaluated;
    }
    // A buffer still with the pump (a late verdict) stays there; what is
    // here then is an earlier packet's spent buffer, sent on empty.
    if (!f.bytes_here) f.data.clear();
    order.data = std::move(f.data);
    pop_oldest();
    return order;
  }

 private:
  struct Answer {
    core::Verdict verdict;
    std::uint64_t delay_ns;
  };
  struct InFlight {
    // The packet's bytes while `bytes_here`; while the pump holds them
    // (from the hand-over until its reply brings them back), a spent
    // buffer of an earlier packet.
    std::vector<std::uint8_t> data;
    bool bytes_here = true;
    os::DivertAddress address;
    std::uint64_t packet_id = 0;
    core::FlowKey key;  // its context is made from it in the pump's slot
    PayloadSpan payload;  // within `data`, found by the receive thread
    Clock::time_point captured, deadline;
    std::optional<Answer> reply;
  };

  // The window's size is a power of two: a mask, not a division, per look.
  static_assert(std::has_single_bit(kVerdictWindow));
  static constexpr std::size_t kWindowMask = kVerdictWindow - 1;
  InFlight& at(std::size_t i) { return ring_[(head_ + i) & kWindowMask]; }

  void pop_oldest() {
    head_ = (head_ + 1) & kWindowMask;
    --count_;
    if (handed_ > 0) --handed_;
  }

  // A late reply to a packet already settled is discarded (its buffer
  // stays in the reply's slot for the pump's next reply).
  void note_reply(VerdictReply& r) {
    InFlight* f = find(r.packet_id);
    if (!f) return;
    f->reply = Answer{r.verdict, r.delay_ns};
    if (r.data.empty()) return;
    if (!f->bytes_here) {
      // Its own buffer back, by the packet's number: a reply never brings
      // another packet's bytes to this one.
      std::swap(f->data, r.data);
      f->bytes_here = true;
    } else if (spare_.size() < kVerdictWindow) {
      spare_.emplace_back().swap(r.data);  // the pump's copy (failing open), for the next one
    }
  }

  InFlight* find(std::uint64_t packet_id) {
    // The receive thread numbers the packets it queues one after another,
    // so a reply's packet is usually found by its distance from the oldest.
    if (count_ != 0) {
      const std::uint64_t offset = packet_id - at(0).packet_id;
      if (offset < count_ && at(offset).packet_id == packet_id) return &at(offset);
    }
    for (std::size_t i = 0; i < count_; ++i)
      if (at(i).packet_id == packet_id) return &at(i);
    return nullptr;
  }

  // Takes captured packets into the window while it has room, waiting for
  // one only when `wait`. Each is read in its ring slot, and the receive
  // thread is woken once for the whole batch when it waits for room.
  // Returns whether any came.
  bool take_captured(bool wait) {
    if (!capture_open_ || !pump_open_ || count_ >= ring_.size()) return false;
    auto take = [&](CapturedPacket& cp) {
      InFlight& f = at(count_);
      std::swap(f.data, cp.data);
      f.bytes_here = true;
      f.address = cp.address;
      f.packet_id = cp.packet_id;
      f.captured = cp.captured_at;
      f.deadline = cp.captured_at + settings_.verdict_wait;
      f.reply.reset();
      f.key = cp.key;
      f.payload = cp.payload;
      ++count_;
    };
    const std::size_t room = ring_.size() - count_;
    std::size_t n = captured_.try_recv_batch_with(room, take);
    if (n == 0 && wait) n = captured_.recv_batch_with(room, take);
    if (n == 0 && (wait || captured_.is_finished())) capture_open_ = false;
    return n != 0;
  }

  void pump_gone() {
    LOG_WARN(kWinDivertLogTarget, "WinDivert: pump channel closed");
    pump_open_ = false;  // what is left gets no verdict
  }

  // Hands the taken packets to the pump, in order, as long as its channel has
  // room: a full channel (a stalled pump) must not stop this thread from
  // settling deadlines. A packet whose time is already up is passed over.
  bool hand_to_pump() {
    // Called on every turn of the waits, mostly with nothing to hand on: the
    // clock is read only when there is (a read costs about as much as a
    // packet's hand-over, and a turn per reply batch read it several times).
    if (!pump_open_ || handed_ >= count_) return false;
    bool progressed = false;
    // The pump is woken once for all packets handed over here, and the
    // clock is read once for them.
    auto burst = packets_.burst();
    const auto now = Clock::now();
    while (pump_open_ && handed_ < count_) {
      // Looked at before any deadline: a pump that went is noticed even when
      // every waiting packet's time is up and none would be offered to it
      // (otherwise the back end waits for captures that may never come).
      if (packets_.is_closed()) {
        pump_gone();
        break;
      }
      InFlight& f = at(handed_);
      if (now >= f.deadline) {
        ++handed_;
        progressed = true;
        continue;
      }
      // The packet's buffer goes with it and comes back with its verdict;
      // the pump's payload prefix is a view into it. Failing open, a
      // packet whose verdict is late is still sent on, so its bytes stay
      // here and the pump gets a copy.
      const bool sent = burst.try_send_with([&](PumpPacket& p) {
        if (keep_bytes_) {
          if (p.data.capacity() == 0 && !spare_.empty()) {
            p.data.swap(spare_.back());
            spare_.pop_back();
          }
          p.data.assign(f.data.begin(), f.data.end());
        } else {
          std::swap(p.data, f.data);
          f.bytes_here = false;
        }
        // The context is the pump's to make (complete_context): only the
        // facts it is made from cross to the pump's CPU.
        p.facts.emplace(CaptureFacts{f.key, f.payload, f.address.outbound()});
        p.packet_id = f.packet_id;
      });
      if (!sent) {
        if (packets_.is_closed()) pump_gone();
        break;
      }
      ++handed_;
      progressed = true;
    }
    return progressed;
  }

  static void note_latency(Clock::duration elapsed, CaptureMetrics& metrics, const VerdictLatencyProbe& probe) {
    if (probe) probe(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    const std::uint64_t sample = us < 0 ? 0 : static_cast<std::uint64_t>(us);
    metrics.latency_us_ewma.store(latency_ewma_update(metrics.latency_us_ewma.load(std::memory_order_relaxed), sample),
                                  std::memory_order_relaxed);
  }

  const WinDivertSettings& settings_;
  PacketSender& packets_;
  VerdictReceiver& verdicts_;
  common::RingReceiver<CapturedPacket>& captured_;
  std::vector<InFlight> ring_;
  const bool keep_bytes_;  // failing open: the pump gets a copy (see hand_to_pump)
  std::vector<std::vector<std::uint8_t>> spare_;  // buffers of those copies, back from the pump
  const unsigned polls_;
  std::uint64_t unreturned_ = 0;  // verdicts that came without their buffer
  std::size_t head_ = 0, count_ = 0, handed_ = 0;
  bool capture_open_ = true;   // more packets may come from the receive thread
  bool pump_open_ = true;      // the pump still takes packets
  bool verdicts_open_ = true;  // the pump may still answer
};

}  // namespace

common::Result<void> WinDivertEnforcer::run(PacketSender& packets,
                                            VerdictReceiver& verdicts) {
  return run_windivert_enforcer(*settings_, packets, verdicts, state_, probe_);
}

common::Result<void> run_windivert_enforcer(const WinDivertSettings& settings, PacketSender& packets,
                                            VerdictReceiver& verdicts, const std::shared_ptr<CaptureState>& state,
                                            const VerdictLatencyProbe& probe) {
  auto lib = load_windivert_dll(settings.dll_path);
  if (!lib) return std::unexpected(lib.error());
  auto handle = open_divert_handle(**lib, settings);
  if (!handle) return std::unexpected(handle.error());
  // Resets armed before this start are forgotten.
  state->armed.clear();
  announce_enforcement(settings);

  raise_pipeline_thread();
  // One producer for its life (the receive thread): its slots are claimed
  // without a locked instruction. A capture wakes this thread where a
  // verdict does, so it sleeps on both at once.
  auto [capture_tx, capture_rx] =
      common::make_single_producer_ring_channel<CapturedPacket>(kCaptureChannelCapacity, verdicts.wait_point());
  capture_rx.set_wait_polls(handoff_polls());
  verdicts.set_wait_polls(handoff_polls());
  DivertHandleCloser closer(**lib, *handle, settings.stop);
  // Buffers of carried-out packets go back to the receive thread.
  auto buffers = std::make_shared<PacketBufferPool>();
  Reinjector reinjector(**lib, *handle, settings.terminate_on_block, *state, buffers);
  auto shutdown = [&] {
    LOG_INFO(kWinDivertLogTarget, "WinDivert: enforcement interceptor shutting down");
    reinjector.release_all();  // before the close, which would fail every send
    capture_rx = {};           // the receive thread's next send fails
    closer.close();
  };

  if (auto started = start_receive_thread(*lib, *handle, settings, std::move(capture_tx), state, buffers); !started) {
    shutdown();
    return started;
  }

  // Every packet that can be settled without waiting is settled in one go
  // and carried out here, its accepted packets in one batch send. A held
  // (shaped) packet's due time ends a wait as a deadline does.
  VerdictWindow window(settings, packets, verdicts, capture_rx);
  for (;;) {
    const auto filled = window.fill(reinjector.next_due());
    if (filled == VerdictWindow::Fill::Done) break;
    if (filled == VerdictWindow::Fill::InFlight) window.await_oldest(reinjector.next_due());
    const auto now = std::chrono::steady_clock::now();
    // A packet is timed out only when no reply for it was in by `now`: a
    // verdict at hand is carried out, however late. The wait above ends at
    // the deadline without looking again, and this thread may have had no
    // CPU past the deadlines of packets the pump answered meanwhile; those
    // verdicts were not missing.
    window.take_replies();
    reinjector.release_due(now);
    while (window.oldest_ready(now)) {
      if (auto order = window.settle_oldest(now, state->metrics, probe)) reinjector.take(*order, now);
    }
    // What was captured while this thread settled goes to the pump before
    // the send, so the pump works on it meanwhile instead of waiting for it
    // behind the send.
    window.take_in();
    reinjector.flush();
  }
  shutdown();
  return {};
}

}  // namespace quarnel::interception
