#include "interception/verdict_handling.h"

#include <fmt/format.h>

#include "common/log.h"
#include "config/enums.h"
#include "config/ip_address.h"

namespace quarnel::interception {

using core::Verdict;

namespace {

// A text in double quotes with backslash and quote escaped, so a process path
// cannot forge further fields of the line.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

void log_verdict(std::uint64_t packet_id, Verdict verdict, const core::PacketContext& ctx, VerdictLogSwitches sw) {
  using common::LogLevel;
  auto& logger = common::Logger::instance();
  switch (verdict) {
    case Verdict::Accept:
      if (sw.log_accepted && logger.enabled(LogLevel::Debug))
        logger.write(LogLevel::Debug, kPumpLogTarget,
                     fmt::format("packet_id={} src={} dst={} proto={} verdict=ACCEPT", packet_id,
                                 core::socket_addr_text(ctx.src), core::socket_addr_text(ctx.dst),
                                 config::enum_name(ctx.protocol)));
      return;
    case Verdict::Block:
    case Verdict::Drop:
      if (sw.log_blocked && logger.enabled(LogLevel::Warn))
        logger.write(LogLevel::Warn, kPumpLogTarget,
                     fmt::format("BLOCKED packet_id={} src={} dst={} proto={} process={} verdict={}", packet_id,
                                 core::socket_addr_text(ctx.src), core::socket_addr_text(ctx.dst),
                                 config::enum_name(ctx.protocol),
                                 quoted(ctx.process_path ? std::string_view(*ctx.process_path) : "<unknown>"),
                                 core::verdict_text(verdict)));
      return;
    case Verdict::RerouteDNS:
      LOG_INFO(kPumpLogTarget, "DNS REROUTE → ZariroDozodudo packet_id={} src={} dst={}", packet_id,
               core::socket_addr_text(ctx.src), core::socket_addr_text(ctx.dst));
      return;
    case Verdict::RerouteTunnel:
      LOG_INFO(kPumpLogTarget, "TUNNEL REROUTE → Tessaline Network packet_id={} src={} dst={}", packet_id,
               core::socket_addr_text(ctx.src), core::socket_addr_text(ctx.dst));
      return;
    case Verdict::RateLimited:
      LOG_DEBUG(kPumpLogTarget, "RATE-LIMITED — excess connection dropped packet_id={} src={} dst={}", packet_id,
                core::socket_addr_text(ctx.src), core::socket_addr_text(ctx.dst));
      return;
  }
}

// Logs the verdict and offers the reply, filled in its slot; `buffer`, when
// given, moves into it.
template <typename Out>
void handle_verdict(std::uint64_t packet_id, std::uint64_t delay_ns, Verdict verdict, const core::PacketContext& ctx,
                    VerdictLogSwitches switches, Out& verdicts, std::vector<std::uint8_t>* buffer) {
  log_verdict(packet_id, verdict, ctx, switches);
  const bool sent = verdicts.try_send_with([&](VerdictReply& r) {
    r.packet_id = packet_id;
    r.delay_ns = delay_ns;
    r.verdict = verdict;
    if (buffer)
      r.data = std::move(*buffer);
    else
      r.data.clear();
  });
  if (!sent) LOG_TRACE(kPumpLogTarget, "Verdict channel full — dropping response for packet {}", packet_id);
}

}  // namespace

void pump_handle_verdict(std::uint64_t packet_id, std::uint64_t delay_ns, Verdict verdict,
                         const core::PacketContext& ctx, VerdictLogSwitches switches,
                         VerdictSender& verdicts) {
  handle_verdict(packet_id, delay_ns, verdict, ctx, switches, verdicts, nullptr);
}

void pump_handle_verdict(std::uint64_t delay_ns, Verdict verdict, PumpPacket& packet, VerdictLogSwitches switches,
                         VerdictSender::Burst& verdicts) {
  handle_verdict(packet.packet_id, delay_ns, verdict, packet.ctx, switches, verdicts, &packet.data);
  if (packet.ctx.payload.borrowed()) packet.ctx.payload.reset();
}

}  // namespace quarnel::interception
