#include "tui/preview.h"

#include <array>

#include "tui/screens.h"
#include "tui/terminal.h"

namespace quarnel::tui {

namespace {

constexpr std::string_view ad_domain = "ads.doubleclick.net";

PacketEvent sample_packet(std::size_t i, std::string verdict, std::string protocol, std::string process_path,
                          std::string dst, std::optional<std::string> domain) {
  PacketEvent e;
  e.kind = "created";
  e.src = "10.0.0.23:51514";
  e.dst = std::move(dst);
  e.protocol = std::move(protocol);
  e.verdict = std::move(verdict);
  e.dst_port = 443;
  e.timestamp_ms = 1'700'000'000'000 + 1'000 * i;
  e.process_path = std::move(process_path);
  e.domain = std::move(domain);
  e.direction = "Outbound";
  e.bytes_total = 4096;
  return e;
}

void apply_samples(TuiState& state) {
  using nlohmann::json;
  namespace t = transport::telemetry;
  apply_tui_event(state, msg::Connected{});
  apply_tui_event(state, msg::Telemetry{t::Hello{"quarnel-engine-service/0.1.0", 1}});
  apply_tui_event(state, msg::Telemetry{t::Stats{StatsView{true, true, 12, 184'752, 48'201, 1'337, 2}}});
  const std::array<PacketEvent, 5> packets{
      sample_packet(0, "Accept", "Tcp", "C:/Program Files/Mozilla Firefox/firefox.exe", "140.82.121.4:443",
                    "github.com"),
      sample_packet(1, "Block", "Udp", "C:/Windows/System32/svchost.exe", "8.8.8.8:53", std::string(ad_domain)),
      sample_packet(2, "Accept", "Tcp", "C:/Users/dana/AppData/Local/Discord/app-1.0.9/Discord.exe",
                    "162.159.135.232:443", "discord.com"),
      sample_packet(3, "RerouteDNS", "Udp", "C:/Windows/System32/svchost.exe", "1.1.1.1:53", "cloudflare-dns.com"),
      sample_packet(4, "Drop", "Tcp", "C:/Temp/updater.exe", "185.220.101.4:4444", std::nullopt)};
  for (const auto& p : packets) apply_tui_event(state, msg::Telemetry{t::Packet{p}});
  apply_tui_event(state, msg::Dropped{3});
  // nlohmann::json keeps object keys sorted, as every object of the client.
  const json status = {{"mode", "service"},
                       {"data_source", "engine"},
                       {"engine_running", true},
                       {"dns_proxy_ok", true},
                       {"events_total", 48201},
                       {"events_blocked", 1337},
                       {"capture_mode", "windivert-enforce"},
                       {"deep_inspection_degraded", false}};
  const json rules = json::array(
      {json{{"id", "r-1"},
            {"name", "Block ads"},
            {"domain", ad_domain},
            {"rule_type", "Block"},
            {"active", true},
            {"priority", 10},
            {"protocol", "Tcp"},
            {"dst_port", {{"start", 443}, {"end", 443}}}},
       json{{"id", "r-2"},
            {"name", "Allow dev share"},
            {"domain", "global"},
            {"rule_type", "Allow"},
            {"active", true},
            {"priority", 20},
            {"process_path", "C:/Dev/**/*.exe"}}});
  const json intel = {
      {"available", false},
      {"reason", "intel feeds run in the engine/GUI tier; the headless service drains verdicts only"}};
  apply_tui_event(state, msg::Control{control::Ok{status, rules, intel}});
}

}  // namespace

void draw_preview_screen(std::string& out, const TuiState& state, std::string_view heading) {
  MemoryBackend backend(preview_width, preview_height);
  Surface surface(backend);
  // The memory backend cannot fail.
  (void)surface.init();
  (void)surface.draw([&](Buffer& frame, Rect area) { draw_tui_frame(frame, area, state); });
  out += "\n\n  ── ";
  out += heading;
  out += " ──\n";
  for (std::uint16_t y = 0; y < preview_height; ++y) {
    out += "  ";
    backend.screen().append_row_text(out, y);
    out += '\n';
  }
}

std::string render_tui_preview() {
  TuiState state;
  apply_samples(state);
  std::string out;
  draw_preview_screen(out, state, "Dashboard (1)");
  state.screen = Screen::LiveFeed;
  draw_preview_screen(out, state, "Live Feed (2) — verdict-colored in a real terminal");
  state.screen = Screen::Rules;
  draw_preview_screen(out, state, "Rules (3) — control-pipe snapshot");
  state.screen = Screen::Status;
  draw_preview_screen(out, state, "Status (4) — control-pipe snapshot");
  state.screen = Screen::Intel;
  draw_preview_screen(out, state, "Intel (5) — honest absence on the headless tier");
  state.screen = Screen::LiveFeed;
  state.show_help = true;
  draw_preview_screen(out, state, "Help overlay (?)");
  out += "\n  Colors are stripped in this text preview; a real terminal shows\n"
         "  Block/Drop=red, Accept=green, RerouteDNS=amber.\n";
  return out;
}

}  // namespace quarnel::tui
