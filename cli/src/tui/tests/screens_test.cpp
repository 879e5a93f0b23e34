#include <gtest/gtest.h>

#include "tui/screens.h"

namespace quarnel::tui::screens_test {
namespace {

using nlohmann::json;
namespace t = transport::telemetry;

Buffer draw(const TuiState& state, std::uint16_t width = 96, std::uint16_t height = 22) {
  Buffer b(width, height);
  draw_tui_frame(b, b.area(), state);
  return b;
}

std::string row(const Buffer& b, std::uint16_t y) {
  std::string out;
  b.append_row_text(out, y);
  return out;
}

// The row's text between its side borders, trailing spaces removed.
std::string inner(const Buffer& b, std::uint16_t y) {
  std::string text = row(b, y);
  const std::string_view bar = "│";
  if (text.starts_with(bar)) text.erase(0, bar.size());
  if (text.ends_with(bar)) text.erase(text.size() - bar.size());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The column of the first cell of `needle` in row y (cells, not bytes).
int column_of(const Buffer& b, std::uint16_t y, std::string_view needle) {
  for (std::uint16_t x = 0; x < b.width(); ++x) {
    std::string rest;
    for (std::uint16_t k = x; k < b.width() && rest.size() < needle.size(); ++k) rest += b.at(k, y).text();
    if (rest.starts_with(needle)) return x;
  }
  return -1;
}

PacketEvent event(std::string verdict, std::uint64_t ts_ms = 0, std::optional<std::string> domain = "example.org") {
  PacketEvent e;
  e.kind = "created";
  e.src = "10.0.0.5:5000";
  e.dst = "93.184.216.34:443";
  e.protocol = "Tcp";
  e.verdict = std::move(verdict);
  e.timestamp_ms = ts_ms;
  e.process_path = "C:\\Windows\\System32\\svchost.exe";
  e.domain = std::move(domain);
  return e;
}

void add(TuiState& s, PacketEvent e) { apply_tui_event(s, msg::Telemetry{t::Packet{std::move(e)}}); }

TEST(TuiScreens, HeaderVariants) {
  struct Case {
    bool connected;
    std::optional<StatsView> stats;
    std::uint64_t dropped;
    std::string line;
  };
  const Case cases[] = {
      {false, std::nullopt, 0, "quarnel  ○ reconnecting  ·  awaiting engine-stats…"},
      {true, std::nullopt, 3, "quarnel  ● live  ·  awaiting engine-stats…  ! 3 dropped"},
      {true, StatsView{true, true, 12, 9, 1200, 37, 1}, 0, "quarnel  ● live  ·  engine ON  dns ok  ev 1200  blk 37  rules 12"},
      {false, StatsView{false, false, 0, 0, 0, 0, 0}, 0, "quarnel  ○ reconnecting  ·  engine off  dns —  ev 0  blk 0  rules 0"},
  };
  for (const auto& c : cases) {
    TuiState s;
    if (c.connected) apply_tui_event(s, msg::Connected{});
    if (c.stats) apply_tui_event(s, msg::Telemetry{t::Stats{*c.stats}});
    if (c.dropped) apply_tui_event(s, msg::Dropped{c.dropped});
    const Buffer b = draw(s);
    EXPECT_TRUE(row(b, 0).starts_with("┌ Quarnel — terminal ─"));
    EXPECT_EQ(inner(b, 1), c.line);
    EXPECT_EQ(b.at(1, 1).fg, Color::Cyan);
    EXPECT_TRUE(b.at(1, 1).bold);
    EXPECT_EQ(b.at(10, 1).fg, c.connected ? Color::Green : Color::Yellow);
    if (c.dropped) {
      EXPECT_EQ(b.at(static_cast<std::uint16_t>(column_of(b, 1, "!")), 1).fg, Color::Red);
    }
    if (!c.stats) {
      EXPECT_EQ(b.at(static_cast<std::uint16_t>(column_of(b, 1, "awaiting")), 1).fg, Color::DarkGray);
    }
    if (c.stats && !c.stats->dns_proxy_ok) {
      EXPECT_EQ(b.at(static_cast<std::uint16_t>(column_of(b, 1, "—  ev")), 1).fg, Color::DarkGray);
    }
  }
}

TEST(TuiScreens, TabBarMarksTheCurrentScreen) {
  TuiState s;
  const std::pair<Screen, std::string_view> tabs[] = {{Screen::Dashboard, " 1 Dashboard "},
                                                      {Screen::LiveFeed, " 2 Live Feed "},
                                                      {Screen::Rules, " 3 Rules "},
                                                      {Screen::Status, " 4 Status "},
                                                      {Screen::Intel, " 5 Intel "}};
  for (const auto& [screen, title] : tabs) {
    s.screen = screen;
    const Buffer b = draw(s);
    EXPECT_EQ(row(b, 3), "  1 Dashboard  │  2 Live Feed  │  3 Rules  │  4 Status  │  5 Intel  " + std::string(28, ' '));
    for (const auto& [other, other_title] : tabs) {
      const auto x = static_cast<std::uint16_t>(column_of(b, 3, other_title));
      for (std::uint16_t k = 0; k < display_width(other_title); ++k) {
        const Cell& c = b.at(static_cast<std::uint16_t>(x + k), 3);
        if (other == screen) {
          EXPECT_EQ(c.bg, Color::Cyan) << other_title;
          EXPECT_EQ(c.fg, Color::Black) << other_title;
          EXPECT_TRUE(c.bold) << other_title;
        } else {
          EXPECT_EQ(c.bg, Color::Reset) << other_title;
          EXPECT_FALSE(c.bold) << other_title;
        }
      }
      // The padding around each title keeps the default style.
      EXPECT_EQ(b.at(static_cast<std::uint16_t>(x - 1), 3).bg, Color::Reset);
    }
  }
}

TEST(TuiScreens, TimesNamesAndColours) {
  const std::pair<std::uint64_t, std::string_view> times[] = {
      {0, "00:00:00"}, {86'399'999, "23:59:59"}, {86'400'000, "00:00:00"}, {3'661'999, "01:01:01"},
      {1'700'000'000'000, "22:13:20"}};
  for (const auto& [ms, text] : times) {
    char out[9];
    format_time_of_day(ms, out);
    EXPECT_EQ(std::string_view(out), text) << ms;
  }
  const std::pair<std::string_view, std::string_view> names[] = {
      {"C:\\Windows\\System32\\svchost.exe", "svchost.exe"}, {"/usr/bin/curl", "curl"}, {"curl", "curl"},
      {"C:/dir/", ""}, {"C:/mixed\\sep/app.exe", "app.exe"}};
  for (const auto& [path, name] : names) EXPECT_EQ(process_name(path), name) << path;

  TuiState s;
  s.screen = Screen::LiveFeed;
  const std::pair<std::string, Color> verdicts[] = {{"Block", Color::Red},        {"Drop", Color::Red},
                                                    {"Accept", Color::Green},     {"RerouteDNS", Color::Yellow},
                                                    {"block", Color::Gray},       {"RerouteTunnel", Color::Gray}};
  for (const auto& [verdict, colour] : verdicts) add(s, event(verdict));
  PacketEvent no_path = event("Accept");
  no_path.process_path.reset();
  no_path.domain.reset();
  add(s, no_path);
  const Buffer b = draw(s);
  // Rows start under the box's top border and the table's header row.
  for (std::size_t i = 0; i < std::size(verdicts); ++i) {
    const auto y = static_cast<std::uint16_t>(6 + i);
    // A verdict longer than its column is cut without a mark.
    EXPECT_TRUE(inner(b, y).starts_with("00:00:00 " + verdicts[i].first.substr(0, 10))) << inner(b, y);
    for (const std::uint16_t x : {1, 30, 94}) EXPECT_EQ(b.at(x, y).fg, verdicts[i].second) << verdicts[i].first;
  }
  EXPECT_EQ(inner(b, 5), "TIME     VERDICT    PROTO PROCESS                DST                   DOMAIN");
  EXPECT_EQ(b.at(1, 5).fg, Color::DarkGray);
  EXPECT_TRUE(b.at(1, 5).bold);
  EXPECT_EQ(inner(b, 6), "00:00:00 Block      Tcp   svchost.exe            93.184.216.34:443     example.org");
  EXPECT_EQ(inner(b, 12), "00:00:00 Accept     Tcp   —                      93.184.216.34:443");
}

TEST(TuiScreens, ColumnsTakeTheSurplusAndCutTheRest) {
  TuiState s;
  s.screen = Screen::LiveFeed;
  PacketEvent e = event("Accept", 0, "a-very-long-domain-name.that-goes-on.example.com");
  e.process_path = "/opt/an-application-with-a-long-name/bin/application-binary";
  e.dst = "[2001:db8:ffff:ffff:ffff:ffff:ffff:1]:443";
  add(s, e);
  // 96 columns: DOMAIN keeps 23; 130: 57, enough for the whole name.
  EXPECT_EQ(inner(draw(s), 6),
            "00:00:00 Accept     Tcp   application-binary     [2001:db8:ffff:ffff:f a-very-long-domain-name");
  EXPECT_EQ(inner(draw(s, 130, 22), 6),
            "00:00:00 Accept     Tcp   application-binary     [2001:db8:ffff:ffff:f "
            "a-very-long-domain-name.that-goes-on.example.com");
}

TEST(TuiScreens, FeedWindowAndScrolling) {
  TuiState s;
  s.screen = Screen::LiveFeed;
  for (std::uint64_t i = 0; i < 40; ++i) add(s, event("Accept", i * 1000));
  // 22 rows: a body of 17, so 14 entries under the header, newest at the bottom.
  Buffer b = draw(s);
  EXPECT_TRUE(inner(b, 6).starts_with("00:00:26"));
  EXPECT_TRUE(inner(b, 19).starts_with("00:00:39"));
  s.feed_scroll = 5;
  b = draw(s);
  EXPECT_TRUE(inner(b, 6).starts_with("00:00:21"));
  EXPECT_TRUE(inner(b, 19).starts_with("00:00:34"));
  // Near the oldest end the window starts at the first entry.
  s.feed_scroll = 35;
  b = draw(s);
  EXPECT_TRUE(inner(b, 6).starts_with("00:00:00"));
  EXPECT_TRUE(inner(b, 10).starts_with("00:00:04"));
  EXPECT_EQ(inner(b, 11), "");
  // At or past the end only the header row is left.
  for (std::uint64_t scroll : {40u, 41u, 1000u}) {
    s.feed_scroll = scroll;
    b = draw(s);
    EXPECT_TRUE(inner(b, 5).starts_with("TIME"));
    EXPECT_EQ(inner(b, 6), "") << scroll;
  }
  // A body of 3 rows has room for the header row alone.
  s.feed_scroll = 0;
  b = draw(s, 96, 8);
  EXPECT_TRUE(inner(b, 5).starts_with("TIME"));
  EXPECT_TRUE(row(b, 6).starts_with("└"));
}

TEST(TuiScreens, LiveFeedTitleAndFooter) {
  TuiState s;
  s.screen = Screen::LiveFeed;
  s.paused = true;
  s.filter = "chrome";
  Buffer b = draw(s);
  EXPECT_TRUE(row(b, 4).starts_with("┌ Live Feed [PAUSED] [filter: chrome] ─")) << row(b, 4);
  EXPECT_EQ(inner(b, 21), "q quit · Tab/1-5 nav · j/k scroll · space pause · / filter · b blocks · ? help");
  s.blocks_only = true;
  s.filter_input = "chr\x1b[2J";
  b = draw(s);
  EXPECT_TRUE(row(b, 4).starts_with("┌ Live Feed [PAUSED] [BLOCKS ONLY] [/chr�[2J▏] ─")) << row(b, 4);
  EXPECT_EQ(inner(b, 21), "typing filter — Enter apply · Esc cancel · Backspace edit");
  EXPECT_EQ(b.at(0, 21).fg, Color::DarkGray);
}

TEST(TuiScreens, DashboardLines) {
  TuiState s;
  Buffer b = draw(s);
  EXPECT_EQ(inner(b, 5), "Waiting for engine-stats — is the engine/daemon running?");
  EXPECT_EQ(b.at(1, 5).fg, Color::DarkGray);
  EXPECT_EQ(inner(b, 6), "");
  EXPECT_EQ(inner(b, 7), "Events this session     0");
  EXPECT_EQ(inner(b, 8), "Feed buffered           0");
  EXPECT_EQ(inner(b, 9), "");  // no engine version yet

  apply_tui_event(s, msg::Telemetry{t::Stats{StatsView{false, false, 3, 184752, 10, 2, 0}}});
  apply_tui_event(s, msg::Telemetry{t::Hello{"", 1}});
  s.blocks_only = true;  // the buffered count ignores the filters
  add(s, event("Accept"));
  b = draw(s);
  const std::string_view expected[] = {"Engine                  stopped",
                                       "DNS proxy               not bound",
                                       "Rules                   3",
                                       "Blocklist entries       184752",
                                       "Events (engine total)   10",
                                       "Blocked (engine total)  2",
                                       "Telemetry clients       0",
                                       "",
                                       "Events this session     1",
                                       "Feed buffered           1",
                                       "Engine version"};
  for (std::size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(inner(b, static_cast<std::uint16_t>(5 + i)), expected[i]);
  EXPECT_EQ(b.at(1, 5).fg, Color::DarkGray);
  EXPECT_EQ(b.at(25, 5).fg, Color::Reset);
  // A label longer than the padding is not cut.
  const Line long_label = key_value_line("A label well past twenty-four", "v");
  EXPECT_EQ(long_label[0].text, "A label well past twenty-four");
}

TEST(TuiScreens, RulesPane) {
  TuiState s;
  s.screen = Screen::Rules;
  Buffer b = draw(s);
  EXPECT_TRUE(row(b, 4).starts_with("┌ Rules ─"));
  EXPECT_EQ(inner(b, 5), "querying the control pipe…");

  const json rules = json::array({json{{"name", "a"}, {"rule_type", "Block"}, {"active", true}},
                                  json{{"name", "b"}, {"rule_type", "Allow"}, {"active", true}},
                                  json{{"name", "c"}, {"rule_type", "Log"}, {"active", true}},
                                  json{{"name", "d"}, {"rule_type", "Block"}, {"active", false}}, json(7)});
  apply_tui_event(s, msg::Control{control::Ok{json::object(), rules, json::object()}});
  b = draw(s);
  EXPECT_TRUE(row(b, 4).starts_with("┌ Rules (4) ─"));
  EXPECT_EQ(inner(b, 5), "ON ACTION   NAME                     MATCH");
  const std::pair<std::string_view, Color> rows[] = {{"●  Block    a                        any", Color::Red},
                                                     {"●  Allow    b                        any", Color::Green},
                                                     {"●  Log      c                        any", Color::Gray},
                                                     {"○  Block    d                        any", Color::DarkGray}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(inner(b, static_cast<std::uint16_t>(6 + i)), rows[i].first);
    EXPECT_EQ(b.at(1, static_cast<std::uint16_t>(6 + i)).fg, rows[i].second);
  }
  s.pane_scroll = 2;
  b = draw(s);
  EXPECT_TRUE(inner(b, 6).starts_with("●  Log"));
  s.pane_scroll = 9;
  b = draw(s);
  EXPECT_TRUE(row(b, 4).starts_with("┌ Rules (4) ─"));
  EXPECT_EQ(inner(b, 6), "");

  for (const json& none : {json::array(), json::array({1, "x"}), json::object()}) {
    apply_tui_event(s, msg::Control{control::Ok{json::object(), none, json::object()}});
    b = draw(s);
    EXPECT_TRUE(row(b, 4).starts_with("┌ Rules ─"));
    EXPECT_EQ(inner(b, 5), "No user rules configured.");
    EXPECT_EQ(b.at(1, 5).fg, Color::DarkGray);
  }
  apply_tui_event(s, msg::Control{control::AccessDenied{}});
  b = draw(s);
  EXPECT_EQ(inner(b, 5), "Access denied — the firewall IS running, but its control pipe carries an");
  EXPECT_EQ(inner(b, 6), "admin-only DACL and this terminal isn't elevated.");
  EXPECT_EQ(inner(b, 7), "");
  EXPECT_EQ(inner(b, 8), "Re-run `quarnel tui` from an elevated (Administrator) terminal.");
  apply_tui_event(s, msg::Control{control::Unreachable{}});
  b = draw(s);
  EXPECT_EQ(inner(b, 5), "Firewall not running — control pipe unreachable.");
  EXPECT_EQ(inner(b, 7), "Start the Quarnel app (or `quarnel service start`), and this screen will populate on its own.");
}

TEST(TuiScreens, StatusScrollKeepsHealthLinesLast) {
  TuiState s;
  s.screen = Screen::Status;
  const json status = {{"narration", "recovering"},
                       {"metrics", {{"received", 10}, {"reinject_failed", 0}, {"oversized_skipped", 0}}},
                       {"mode", "service"}};
  apply_tui_event(s, msg::Control{control::Ok{status, json::array(), json{{"available", false}}}});
  Buffer b = draw(s, 200, 22);
  EXPECT_EQ(inner(b, 5), "FIELD      VALUE");
  EXPECT_TRUE(inner(b, 7).starts_with("metrics    {"));
  EXPECT_EQ(inner(b, 10), "");
  EXPECT_EQ(inner(b, 11), "interception: LOSSLESS (10 packets seen, 0 lost)");
  EXPECT_EQ(b.at(1, 11).fg, Color::Green);
  EXPECT_TRUE(inner(b, 12).starts_with("narration: !! RECOVERING"));
  EXPECT_EQ(b.at(1, 12).fg, Color::Red);
  s.pane_scroll = 3;
  b = draw(s, 200, 22);
  EXPECT_EQ(inner(b, 5), "mode       service");
  EXPECT_EQ(inner(b, 6), "narration  recovering");
  EXPECT_EQ(inner(b, 7), "");
  EXPECT_TRUE(inner(b, 8).starts_with("interception: LOSSLESS"));
  // The Intel pane has no health lines.
  s.screen = Screen::Intel;
  s.pane_scroll = 0;
  b = draw(s);
  EXPECT_TRUE(row(b, 4).starts_with("┌ Intel ─"));
  EXPECT_EQ(inner(b, 7), "available  false");
  EXPECT_EQ(inner(b, 8), "");
}

TEST(TuiScreens, HelpBoxAndSmallTerminals) {
  TuiState s;
  s.show_help = true;
  // Full size: 70 × 15 in the middle, over everything, the footer changed.
  Buffer b = draw(s, 100, 30);
  EXPECT_EQ(column_of(b, 7, "┌ Help ─"), 15);
  EXPECT_EQ(inner(b, 29), "press ? to close help");
  const std::string line9 = row(b, 16);
  EXPECT_NE(line9.find("│  b                  blocks-only view (Block/Drop verdicts; composes│"), std::string::npos)
      << line9;
  // Smaller than the box: as wide and as high as the terminal.
  b = draw(s, 40, 10);
  EXPECT_TRUE(row(b, 0).starts_with("┌ Help ───"));
  EXPECT_TRUE(row(b, 0).ends_with("┐"));
  EXPECT_TRUE(row(b, 9).starts_with("└"));
  EXPECT_EQ(inner(b, 1), "Quarnel terminal — read-only");
  EXPECT_EQ(inner(b, 3), "  q / Esc / Ctrl-C   quit");
  // Nothing of the screen under it shows through.
  for (std::uint16_t y = 0; y < 10; ++y) {
    EXPECT_EQ(row(b, y).find("Quarnel — terminal"), std::string::npos);
    EXPECT_EQ(row(b, y).find("Waiting for"), std::string::npos);
  }
}

TEST(TuiScreens, EverySizeStaysInsideTheGrid) {
  TuiState s;
  apply_tui_event(s, msg::Telemetry{t::Stats{StatsView{true, true, 1, 1, 1, 1, 1}}});
  add(s, event("Block", 0, "例え例え例え.example\x1b]2;title\x07"));
  const json rules = json::array({json{{"name", "例え\x1b[31m"}, {"rule_type", "Block"}, {"active", true}}});
  apply_tui_event(s, msg::Control{control::Ok{json{{"k", "v"}}, rules, json::object()}});
  for (const Screen screen : {Screen::Dashboard, Screen::LiveFeed, Screen::Rules, Screen::Status, Screen::Intel})
    for (const bool help : {false, true})
      for (const auto& [w, h] : {std::pair<std::uint16_t, std::uint16_t>{0, 0}, {1, 1}, {5, 3}, {20, 4}, {31, 6},
                                {69, 14}, {95, 40}}) {
        s.screen = screen;
        s.show_help = help;
        const Buffer b = draw(s, w, h);
        for (std::uint16_t y = 0; y < h; ++y) {
          std::size_t columns = 0;
          for (std::uint16_t x = 0; x < w; ++x) {
            columns += b.at(x, y).width;
            for (const char c : b.at(x, y).text()) ASSERT_NE(c, '\x1b');
          }
          EXPECT_EQ(columns, w) << w << "x" << h << " row " << y;
        }
      }
}

}  // namespace
}  // namespace quarnel::tui::screens_test
