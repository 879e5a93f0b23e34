#include "interception/windivert_sniffer.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "common/thread.h"
#include "core/packet_key.h"
#include "interception/packet_pump.h"
#include "interception/windivert_loader.h"

namespace quarnel::interception {

void windivert_sniff_loop(SniffLoopArgs args) {
  constexpr auto kBufSize = static_cast<std::uint32_t>(os::kDivertMaxPacket);
  const WinDivertLibrary& lib = *args.lib;
  std::atomic<std::uint64_t>& next_packet_id = args.state->sniff_next_packet_id;
  std::vector<std::uint8_t> buf(kBufSize);
  os::DivertAddress addr{};
  std::uint64_t oversized = 0;  // this path keeps no capture counters; the warning is thinned by its own
  for (;;) {
    std::uint32_t n = 0;
    if (!lib.recv(args.handle, buf.data(), kBufSize, &n, &addr)) {
      const std::uint32_t err = os::divert_last_error();
      if (err == os::kDivertErrInsufficientBuffer) {
        if (oversized++ % 256 == 0)
          LOG_WARN(kWinDivertLogTarget,
                 "WinDivert sniff: recv packet exceeds capture buffer (LSO/GSO) — skipping os_error={} buf_size={}",
                 err, kBufSize);
        continue;
      }
      if (err == os::kDivertErrNoData || err == os::kDivertErrOperationAborted)
        LOG_DEBUG(kWinDivertLogTarget, "WinDivert sniff: recv handle closed (NO_DATA) — exiting thread");
      else
        LOG_ERROR(kWinDivertLogTarget, "WinDivert sniff: recv unexpected failure — exiting thread os_error={}", err);
      break;
    }
    n = std::min(n, kBufSize);
    const std::span<const std::uint8_t> packet(buf.data(), n);
    if (addr.impostor()) continue;  // still on the wire: sniffing never took it off
    auto key = core::parse_packet_flow_key(packet);
    if (!key) continue;
    // Into the slot's own buffer, which the forwarding side leaves in place.
    const bool handed = args.packets.send_with([&](CapturedPacket& cp) {
      cp.key = *key;
      cp.payload = {};  // not read here: the sniff path hands the pump no payload
      cp.address = addr;
      cp.data.assign(packet.begin(), packet.end());
      cp.packet_id = next_packet_id.fetch_add(1, std::memory_order_relaxed);
    });
    if (!handed) break;
  }
}

common::Result<void> WinDivertSniffer::run(PacketSender& packets,
                                           VerdictReceiver& verdicts) {
  return run_windivert_sniffer(*settings_, packets, verdicts, state_);
}

common::Result<void> run_windivert_sniffer(const WinDivertSettings& settings, PacketSender& packets,
                                           VerdictReceiver& /*verdicts: kept, never read*/,
                                           const std::shared_ptr<CaptureState>& state) {
  auto lib = load_windivert_dll(settings.dll_path);
  if (!lib) return std::unexpected(lib.error());
  auto filter = windivert_filter_cstring(settings.filter);
  if (!filter) return std::unexpected(filter.error());

  void* handle = (*lib)->open(filter->c_str(), os::kDivertLayerNetwork, settings.priority,
                              os::kDivertFlagSniff | os::kDivertFlagRecvOnly);
  if (!handle || handle == os::divert_invalid_handle()) {
    const std::uint32_t err = os::divert_last_error();
    return common::fail(fmt::format("WinDivertOpen (sniff) failed (OS error {})", err), static_cast<int>(err));
  }
  LOG_INFO(kWinDivertLogTarget, "WinDivert: sniff interceptor active (monitor-only, no enforcement) filter={} priority={}",
           settings.filter, settings.priority);

  DivertHandleCloser closer(**lib, handle, settings.stop);
  auto [sniff_tx, sniff_rx] = common::make_ring_channel<CapturedPacket>(kCaptureChannelCapacity);
  try {
    SniffLoopArgs sa{*lib, std::move(sniff_tx), handle, state};
    common::spawn_named("wd-sniff", [sa = std::move(sa)]() mutable { windivert_sniff_loop(std::move(sa)); }).detach();
  } catch (const std::system_error& e) {
    sniff_rx = {};
    closer.close();
    return common::fail_with("Failed to spawn WinDivert sniff thread", common::Error(e.what(), e.code().value()));
  }

  // Slot to slot: the bytes are copied into the pump slot's own buffer, so
  // neither ring gives up or takes a buffer per packet.
  bool pump_open = true;
  while (pump_open && sniff_rx.recv_batch_with(kPumpBatch, [&](CapturedPacket& cp) {
    if (!pump_open) return;
    pump_open = packets.send_with([&](PumpPacket& p) {
      p.data.assign(cp.data.begin(), cp.data.end());
      p.ctx = prefill_context(cp.key, p.data, cp.address, false);
      p.packet_id = cp.packet_id;
    });
  }) > 0) {
  }
  if (!pump_open) LOG_WARN(kWinDivertLogTarget, "WinDivert sniff: pump channel closed");
  LOG_INFO(kWinDivertLogTarget, "WinDivert: sniff interceptor shutting down");
  sniff_rx = {};
  closer.close();
  return {};
}

}  // namespace quarnel::interception
