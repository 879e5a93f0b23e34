#include "tui/screens.h"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "common/utf8.h"
#include "render/render.h"

namespace quarnel::tui {

namespace {

constexpr Style dark_gray = fg(Color::DarkGray);
constexpr Style table_header = fg_bold(Color::DarkGray);

Line plain(std::string text, Style style = {}) { return Line{Span{std::move(text), style}}; }

// Rows of a table under its header inside a box of `height` rows, borders
// included: never fewer than one, so the arithmetic below always has a
// window (which may not fit).
std::uint64_t visible_rows(std::uint16_t height) { return height > 3 ? height - 3u : 1u; }

void draw_header(Buffer& buf, Rect area, const TuiState& state) {
  const Rect inner = draw_box(buf, area, " Quarnel — terminal ");
  Line line;
  line.push_back({"quarnel", fg_bold(Color::Cyan)});
  line.push_back({"  ", {}});
  if (state.reconnecting)
    line.push_back({"○ reconnecting", fg(Color::Yellow)});
  else
    line.push_back({"● live", fg(Color::Green)});
  line.push_back({"  ·  ", {}});
  if (state.stats) {
    const StatsView& s = *state.stats;
    line.push_back({s.engine_running ? "engine ON" : "engine off", {}});
    line.push_back({"  dns ", {}});
    if (s.dns_proxy_ok)
      line.push_back({"ok", fg(Color::Green)});
    else
      line.push_back({"—", dark_gray});
    line.push_back(
        {fmt::format("  ev {}  blk {}  rules {}", s.events_total, s.events_blocked, s.rules_count), {}});
  } else {
    line.push_back({"awaiting engine-stats…", dark_gray});
  }
  if (state.dropped_lines > 0) line.push_back({fmt::format("  ! {} dropped", state.dropped_lines), fg(Color::Red)});
  if (inner.height > 0) draw_line(buf, inner, inner.y, line);
}

void draw_tab_bar(Buffer& buf, Rect area, const TuiState& state) {
  static constexpr std::array<std::string_view, screen_count> titles{" 1 Dashboard ", " 2 Live Feed ", " 3 Rules ",
                                                                     " 4 Status ", " 5 Intel "};
  draw_tabs(buf, area, titles, static_cast<std::size_t>(state.screen), Style{Color::Black, Color::Cyan, true});
}

void draw_footer(Buffer& buf, Rect area, const TuiState& state) {
  std::string_view text;
  if (state.show_help)
    text = "press ? to close help";
  else if (state.filter_input)
    text = "typing filter — Enter apply · Esc cancel · Backspace edit";
  else
    text = "q quit · Tab/1-5 nav · j/k scroll · space pause · / filter · b blocks · ? help";
  if (area.height > 0) buf.set_text(area.x, area.y, text, area.width, dark_gray);
}

void draw_dashboard(Buffer& buf, Rect area, const TuiState& state) {
  std::vector<Line> lines;
  if (state.stats) {
    const StatsView& s = *state.stats;
    lines.push_back(key_value_line("Engine", s.engine_running ? "running" : "stopped"));
    lines.push_back(key_value_line("DNS proxy", s.dns_proxy_ok ? "ok" : "not bound"));
    lines.push_back(key_value_line("Rules", fmt::format("{}", s.rules_count)));
    lines.push_back(key_value_line("Blocklist entries", fmt::format("{}", s.blocklist_entries)));
    lines.push_back(key_value_line("Events (engine total)", fmt::format("{}", s.events_total)));
    lines.push_back(key_value_line("Blocked (engine total)", fmt::format("{}", s.events_blocked)));
    lines.push_back(key_value_line("Telemetry clients", fmt::format("{}", s.clients_connected)));
  } else {
    lines.push_back(plain("Waiting for engine-stats — is the engine/daemon running?", dark_gray));
  }
  lines.emplace_back();
  lines.push_back(key_value_line("Events this session", fmt::format("{}", state.events_seen)));
  lines.push_back(key_value_line("Feed buffered", fmt::format("{}", state.feed.size())));
  if (state.engine_version) lines.push_back(key_value_line("Engine version", *state.engine_version));
  draw_paragraph(buf, draw_box(buf, area, " Dashboard "), lines);
}

void draw_live_feed(Buffer& buf, Rect area, const TuiState& state) {
  std::string title = " Live Feed ";
  if (state.paused) title += "[PAUSED] ";
  if (state.blocks_only) title += "[BLOCKS ONLY] ";
  if (state.filter_input)
    title += "[/" + *state.filter_input + "▏] ";
  else if (state.filter)
    title += "[filter: " + *state.filter + "] ";
  const Rect inner = draw_box(buf, area, title);

  const auto rows = visible_feed_rows(state);
  const std::uint64_t n = rows.size();
  const std::uint64_t end = state.feed_scroll >= n ? 0 : n - state.feed_scroll;
  const std::uint64_t shown = visible_rows(area.height);
  const std::uint64_t start = end > shown ? end - shown : 0;

  static constexpr std::array<Constraint, 6> widths{length(8), length(10), length(5), length(22), length(21), min(10)};
  TableWriter table(buf, inner, widths);
  static constexpr std::array<std::string_view, 6> header{"TIME", "VERDICT", "PROTO", "PROCESS", "DST", "DOMAIN"};
  table.row(header, table_header);
  for (std::uint64_t i = start; i < end; ++i) {
    const PacketEvent& e = rows[i];
    char time[9];
    format_time_of_day(e.timestamp_ms, time);
    const std::array<std::string_view, 6> cells{std::string_view(time, 8),
                                                e.verdict,
                                                e.protocol,
                                                e.process_path ? process_name(*e.process_path) : "—",
                                                e.dst,
                                                e.domain ? std::string_view(*e.domain) : std::string_view()};
    if (!table.row(cells, fg(verdict_color(e.verdict)))) break;
  }
}

void draw_rules(Buffer& buf, Rect area, const TuiState& state) {
  if (!state.rules) {
    draw_paragraph(buf, draw_box(buf, area, " Rules "), control_state_message(state.control_state));
    return;
  }
  std::vector<render::RuleRow> rows;
  auto it = render::format_rule_rows(*state.rules);
  while (auto row = it.next()) rows.push_back(std::move(*row));
  if (rows.empty()) {
    const std::array<Line, 1> none{plain("No user rules configured.", dark_gray)};
    draw_paragraph(buf, draw_box(buf, area, " Rules "), none);
    return;
  }
  const Rect inner = draw_box(buf, area, fmt::format(" Rules ({}) ", rows.size()));
  static constexpr std::array<Constraint, 4> widths{length(2), length(8), length(24), min(10)};
  TableWriter table(buf, inner, widths);
  static constexpr std::array<std::string_view, 4> header{"ON", "ACTION", "NAME", "MATCH"};
  table.row(header, table_header);
  const std::uint64_t shown = visible_rows(area.height);
  for (std::uint64_t i = state.pane_scroll, drawn = 0; i < rows.size() && drawn < shown; ++i, ++drawn) {
    const auto& r = rows[i];
    Color color = Color::DarkGray;
    if (r.active) color = r.action == "Block" ? Color::Red : r.action == "Allow" ? Color::Green : Color::Gray;
    const std::array<std::string_view, 4> cells{r.active ? "●" : "○", r.action, r.name, r.match_summary};
    if (!table.row(cells, fg(color))) break;
  }
}

void draw_help(Buffer& buf, Rect area) {
  const Rect box = centered(area, 70, 15);
  buf.clear_area(box);
  static const std::array<std::string_view, 12> text{
      "Quarnel terminal — read-only",
      "",
      "  q / Esc / Ctrl-C   quit",
      "  Tab / →            next screen",
      "  1 … 5              Dashboard / Live Feed / Rules / Status / Intel",
      "  j / k  ↓ / ↑       scroll (feed or pane)",
      "  space              pause / resume the feed",
      "  /                  filter the feed (Enter apply · Esc cancel)",
      "  b                  blocks-only view (Block/Drop verdicts; composes with /)",
      "  ?                  toggle this help",
      "",
      "Read-only by protocol (proto:1) — write verbs land in v1.1."};
  const Rect inner = draw_box(buf, box, " Help ");
  for (std::size_t i = 0; i < text.size() && i < inner.height; ++i)
    buf.set_text(inner.x, static_cast<std::uint16_t>(inner.y + i), text[i], inner.width, {});
}

}  // namespace

void format_time_of_day(std::uint64_t timestamp_ms, char (&out)[9]) {
  const std::uint64_t s = (timestamp_ms / 1000) % 86'400;
  const auto two = [&](std::size_t at, std::uint64_t v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, s / 3600);
  out[2] = ':';
  two(3, (s % 3600) / 60);
  out[5] = ':';
  two(6, s % 60);
  out[8] = '\0';
}

std::string_view process_name(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

Color verdict_color(std::string_view verdict) {
  if (verdict == "Block" || verdict == "Drop") return Color::Red;
  if (verdict == "Accept") return Color::Green;
  if (verdict == "RerouteDNS") return Color::Yellow;
  return Color::Gray;
}

Line key_value_line(std::string_view label, std::string value) {
  std::string padded(label);
  const std::size_t chars = common::count_chars(label);
  if (chars < 24) padded.append(24 - chars, ' ');
  return Line{Span{std::move(padded), dark_gray}, Span{std::move(value), {}}};
}

std::vector<Line> control_state_message(ControlState state) {
  std::vector<std::string_view> texts;
  switch (state) {
    case ControlState::Querying:
      texts = {"querying the control pipe…"};
      break;
    case ControlState::Ok:
    case ControlState::Unreachable:
      texts = {"Firewall not running — control pipe unreachable.", "",
               "Start the Quarnel app (or `quarnel service start`), and this screen will populate on its own."};
      break;
    case ControlState::AccessDenied:
      texts = {"Access denied — the firewall IS running, but its control pipe carries an",
               "admin-only DACL and this terminal isn't elevated.", "",
               "Re-run `quarnel tui` from an elevated (Administrator) terminal."};
      break;
  }
  std::vector<Line> lines;
  for (const auto t : texts) lines.push_back(plain(std::string(t), dark_gray));
  return lines;
}

void draw_status_pane(Buffer& frame, Rect area, std::uint64_t pane_scroll, ControlState control_state,
                      std::string_view title, const std::optional<nlohmann::json>& value, bool health_lines) {
  const Rect inner = draw_box(frame, area, title);
  if (!value) {
    draw_paragraph(frame, inner, control_state_message(control_state));
    return;
  }
  std::vector<Line> lines;
  const std::string table = render::render_value_table(*value);
  std::string_view rest = table;
  std::uint64_t index = 0;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view one = rest.substr(0, nl);
    if (index++ >= pane_scroll) lines.push_back(plain(std::string(one)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (health_lines) {
    bool first = true;
    for (auto health : {render::render_interception_line(*value), render::render_narration_line(*value),
                        render::render_conservation_line(*value)}) {
      if (!health) continue;
      if (first) lines.emplace_back();
      first = false;
      const bool alarm = health->find("!!") != std::string::npos;
      lines.push_back(plain(std::move(*health), fg(alarm ? Color::Red : Color::Green)));
    }
  }
  draw_paragraph(frame, inner, lines);
}

void draw_tui_frame(Buffer& frame, Rect area, const TuiState& state) {
  const auto [header, tabs, body, footer] = split_vertical<4>(area, {length(3), length(1), min(0), length(1)});
  draw_header(frame, header, state);
  draw_tab_bar(frame, tabs, state);
  switch (state.screen) {
    case Screen::Dashboard: draw_dashboard(frame, body, state); break;
    case Screen::LiveFeed: draw_live_feed(frame, body, state); break;
    case Screen::Rules: draw_rules(frame, body, state); break;
    case Screen::Status:
      draw_status_pane(frame, body, state.pane_scroll, state.control_state, " Status ", state.status, true);
      break;
    case Screen::Intel:
      draw_status_pane(frame, body, state.pane_scroll, state.control_state, " Intel ", state.intel, false);
      break;
  }
  draw_footer(frame, footer, state);
  if (state.show_help) draw_help(frame, area);
}

}  // namespace quarnel::tui
