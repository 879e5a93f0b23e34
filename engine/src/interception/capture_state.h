// What one engine's capture keeps for as long as the engine lives: the
// capture mode its packet pump chose, the capture counters that the status
// replies report, the receive side's
// packet numbering and impostor statistics, the monitor-only path's own
// packet numbers, and the connections armed for a reset.
//
// The engine start-up creates one and hands it to the back end it chooses,
// which hands it on to its threads; the engine's handles keep it so the
// desktop's status readers and connection-close commands reach the running
// engine's copy. Two engines in one process (two test fixtures, a desktop's
// engine and its replacement) each count and arm on their own. The threads
// of the pipeline are detached and may outlive the back end by a few orders,
// so each holds a reference of its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "interception/windivert_recv.h"
#include "interception/windivert_reinject.h"

namespace quarnel::interception {

// Members written by different threads start cache lines of their own (the
// metrics keep their writers apart inside): the receive thread numbers every
// packet, the back end reads the armed flag of every order it carries out.
struct CaptureState {
  // The pump's choice (interception/capture_mode.h), 0 until it has chosen;
  // written once per run, read without a lock by the statistics readers.
  std::atomic<std::uint8_t> mode{0};
  CaptureMetrics metrics;
  alignas(64) RecvCounters counters;
  alignas(64) std::atomic<std::uint64_t> sniff_next_packet_id{0};
  alignas(64) RstArmedFlows armed;
};

}  // namespace quarnel::interception
