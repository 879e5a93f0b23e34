#include <gtest/gtest.h>

#include "tui/state.h"

namespace quarnel::tui {
namespace {

using nlohmann::json;

PacketEvent packet(std::string verdict, std::string protocol = "Tcp", std::optional<std::string> domain = std::nullopt) {
  PacketEvent p;
  p.kind = "flow";
  p.src = "10.0.0.2";
  p.dst = "93.184.216.34";
  p.protocol = std::move(protocol);
  p.verdict = std::move(verdict);
  p.dst_port = 443;
  p.direction = "Outbound";
  p.domain = std::move(domain);
  return p;
}

void feed(TuiState& s, PacketEvent p) { apply_tui_event(s, msg::Telemetry{transport::telemetry::Packet{std::move(p)}}); }
void press(TuiState& s, KeyPress k) { apply_tui_event(s, msg::Key{k}); }
void type(TuiState& s, std::u32string_view text) {
  for (char32_t c : text) press(s, char_key(c));
}

TEST(TuiState, Initial) {
  TuiState s;
  EXPECT_EQ(s.screen, Screen::Dashboard);
  EXPECT_EQ(s.control_state, ControlState::Querying);
  EXPECT_TRUE(s.reconnecting);
  EXPECT_EQ(s.feed.capacity(), 5000u);
  EXPECT_EQ(s.feed.size(), 0u);
}

TEST(TuiState, NavigationKeys) {
  struct Case {
    Screen from;
    KeyPress key;
    Screen to;
  };
  const Case cases[] = {
      {Screen::Dashboard, key(KeyCode::Tab), Screen::LiveFeed},
      {Screen::Intel, key(KeyCode::Tab), Screen::Dashboard},
      {Screen::Intel, key(KeyCode::Right), Screen::Dashboard},
      {Screen::Rules, char_key(U'l'), Screen::Status},
      {Screen::Dashboard, key(KeyCode::BackTab), Screen::Intel},
      {Screen::Dashboard, key(KeyCode::Left), Screen::Intel},
      {Screen::Status, char_key(U'h'), Screen::Rules},
      {Screen::Status, char_key(U'1'), Screen::Dashboard},
      {Screen::Dashboard, char_key(U'2'), Screen::LiveFeed},
      {Screen::Dashboard, char_key(U'5'), Screen::Intel},
      {Screen::Dashboard, char_key(U'6'), Screen::Dashboard},
      {Screen::Dashboard, char_key(U'L'), Screen::Dashboard},  // upper case does nothing
      {Screen::Dashboard, key(KeyCode::Enter), Screen::Dashboard},
      {Screen::Dashboard, key(KeyCode::PageDown), Screen::Dashboard},
  };
  for (const auto& c : cases) {
    TuiState s;
    s.screen = c.from;
    press(s, c.key);
    EXPECT_EQ(s.screen, c.to) << static_cast<int>(c.from) << " key " << static_cast<int>(c.key.code) << " "
                              << static_cast<std::uint32_t>(c.key.ch);
    EXPECT_FALSE(s.quit);
  }
}

TEST(TuiState, QuitToggleKeys) {
  struct Case {
    KeyPress key;
    bool quit;
  };
  const Case cases[] = {
      {char_key(U'q'), true},        {char_key(U'q', kControl | kAlt), true}, {key(KeyCode::Esc), true},
      {char_key(U'c', kControl), true}, {char_key(U'c'), false},             {char_key(U'Q'), false},
  };
  for (const auto& c : cases) {
    TuiState s;
    press(s, c.key);
    EXPECT_EQ(s.quit, c.quit) << static_cast<std::uint32_t>(c.key.ch);
  }
  TuiState s;
  s.screen = Screen::Rules;
  press(s, char_key(U' '));
  press(s, char_key(U'?'));
  EXPECT_TRUE(s.paused);
  EXPECT_TRUE(s.show_help);
  press(s, char_key(U'b'));  // only on the Live Feed
  press(s, char_key(U'/'));
  EXPECT_FALSE(s.blocks_only);
  EXPECT_FALSE(s.filter_input);
}

TEST(TuiState, ScreenChangesResetThePaneOnly) {
  TuiState s;
  s.screen = Screen::Rules;
  s.pane_scroll = 2;
  s.feed_scroll = 4;
  press(s, char_key(U'3'));
  EXPECT_EQ(s.pane_scroll, 2u);
  press(s, char_key(U'4'));
  EXPECT_EQ(s.pane_scroll, 0u);
  EXPECT_EQ(s.feed_scroll, 4u);
}

TEST(TuiState, PaneScrollingStopsAtTheEdges) {
  TuiState s;
  s.screen = Screen::Rules;
  for (int i = 0; i < 5; ++i) press(s, key(KeyCode::Down));
  EXPECT_EQ(s.pane_scroll, 0u);  // no reply
  apply_tui_event(s, msg::Control{control::Ok{json::object(), json{1, 2, 3}, json{{"a", 1}, {"b", 2}}}});
  for (int i = 0; i < 5; ++i) press(s, char_key(U'j'));
  EXPECT_EQ(s.pane_scroll, 2u);
  press(s, key(KeyCode::Up));
  press(s, char_key(U'k'));
  press(s, char_key(U'k'));
  EXPECT_EQ(s.pane_scroll, 0u);
  press(s, char_key(U'5'));
  for (int i = 0; i < 5; ++i) press(s, key(KeyCode::Down));
  EXPECT_EQ(s.pane_scroll, 1u);  // two keys in the intel object
  press(s, char_key(U'1'));
  press(s, key(KeyCode::Down));
  press(s, key(KeyCode::Up));
  EXPECT_EQ(s.pane_scroll, 0u);
  EXPECT_EQ(s.feed_scroll, 0u);
}

TEST(TuiState, FeedScrollingAndPause) {
  TuiState s;
  s.screen = Screen::LiveFeed;
  press(s, key(KeyCode::Up));
  EXPECT_EQ(s.feed_scroll, 0u);  // no rows
  for (int i = 0; i < 3; ++i) feed(s, packet("Allow"));
  for (int i = 0; i < 5; ++i) press(s, char_key(U'k'));
  EXPECT_EQ(s.feed_scroll, 2u);
  press(s, char_key(U'j'));
  EXPECT_EQ(s.feed_scroll, 1u);
  feed(s, packet("Allow"));  // not paused: back to the newest rows
  EXPECT_EQ(s.feed_scroll, 0u);
  press(s, key(KeyCode::Up));
  press(s, char_key(U' '));
  feed(s, packet("Allow"));
  EXPECT_EQ(s.feed_scroll, 1u);  // paused: the window keeps its distance
  EXPECT_EQ(s.feed.size(), 5u);
}

TEST(TuiState, TheFeedHoldsFiveThousand) {
  TuiState s;
  for (int i = 0; i < 5001; ++i) {
    auto p = packet("Allow");
    p.timestamp_ms = static_cast<std::uint64_t>(i);
    feed(s, std::move(p));
  }
  EXPECT_EQ(s.feed.size(), 5000u);
  EXPECT_EQ(s.events_seen, 5001u);
  EXPECT_EQ(s.feed[0].timestamp_ms, 1u);
  EXPECT_EQ(s.feed[4999].timestamp_ms, 5000u);
  s.dropped_lines = UINT64_MAX - 1;
  apply_tui_event(s, msg::Dropped{5});
  EXPECT_EQ(s.dropped_lines, UINT64_MAX);
}

TEST(TuiState, FilterEditing) {
  TuiState s;
  s.screen = Screen::LiveFeed;
  feed(s, packet("Allow", "Tcp"));
  feed(s, packet("Allow", "TCP"));
  feed(s, packet("Allow", "udp", "tcp.example"));
  feed(s, packet("Allow", "udp"));
  press(s, char_key(U'/'));
  ASSERT_EQ(s.filter_input, "");
  type(s, U"  Tcp q");
  press(s, key(KeyCode::Backspace));
  press(s, key(KeyCode::Backspace));
  type(s, U" ");
  press(s, char_key(U'c', kControl));  // a character while editing
  press(s, key(KeyCode::Backspace));
  EXPECT_FALSE(s.quit);
  EXPECT_EQ(s.filter_input, "  Tcp ");
  EXPECT_FALSE(s.filter);  // applied on Enter only
  press(s, key(KeyCode::Enter));
  EXPECT_EQ(s.filter, "Tcp");
  EXPECT_FALSE(s.filter_input);
  EXPECT_EQ(visible_feed_rows(s).size(), 3u);

  press(s, char_key(U'/'));
  EXPECT_EQ(s.filter_input, "Tcp");
  type(s, U"x");
  press(s, key(KeyCode::Esc));  // cancel keeps the old filter
  EXPECT_EQ(s.filter, "Tcp");
  EXPECT_FALSE(s.quit);
  press(s, key(KeyCode::Esc));
  EXPECT_TRUE(s.quit);

  TuiState t;
  t.screen = Screen::LiveFeed;
  t.filter = "dns";
  press(t, char_key(U'/'));
  press(t, key(KeyCode::Backspace));
  press(t, key(KeyCode::Backspace));
  press(t, key(KeyCode::Backspace));
  press(t, key(KeyCode::Backspace));  // nothing left to remove
  type(t, U"   ");
  press(t, key(KeyCode::Enter));
  EXPECT_FALSE(t.filter);  // only spaces: no filter
  press(t, char_key(U'/'));
  type(t, U"é");
  press(t, key(KeyCode::Backspace));  // one whole character
  EXPECT_EQ(t.filter_input, "");
}

TEST(TuiState, VisibleRows) {
  TuiState s;
  s.screen = Screen::LiveFeed;
  for (const char* v : {"Block", "Drop", "block", "Blocked", "Allow"}) feed(s, packet(v));
  press(s, char_key(U'b'));
  auto rows = visible_feed_rows(s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get().verdict, "Block");
  EXPECT_EQ(rows[1].get().verdict, "Drop");
  EXPECT_EQ(&rows[0].get(), &s.feed[0]);  // references, not copies

  s.blocks_only = false;
  s.filter = "outbound";  // the direction is not searched
  EXPECT_TRUE(visible_feed_rows(s).empty());
  s.filter = "FLOW";  // nor the kind
  EXPECT_TRUE(visible_feed_rows(s).empty());
  s.filter = "93.184";
  EXPECT_EQ(visible_feed_rows(s).size(), 5u);
}

// The lower-cased texts kept from each entry's arrival give exactly what
// lower-casing on every call gives, also after the ring has wrapped and its
// slots were reused by entries with other fields present.
TEST(TuiState, KeptLowerCaseMatchesPerCallLowerCase) {
  TuiState s{};
  s.feed = FeedRing(4);
  std::vector<PacketEvent> events;
  PacketEvent a = packet("Block", "Tcp", "ÉCOLE.example");
  a.process_path = "C:\\Users\\İlker\\App.exe";
  a.matched_rule = "Rule-7";
  PacketEvent b = packet("Accept", "UDP");  // no domain, no path
  b.l7_protocol = "DNS";
  PacketEvent c = packet("Drop", "Tcp", "bad\xFF\xFE" "bytes.example");
  c.src = "10.0.0.9";
  PacketEvent d = packet("RerouteDNS", "Udp", "Straße.example");
  for (int round = 0; round < 3; ++round)
    for (const PacketEvent* e : {&a, &b, &c, &d, &b}) feed(s, *e);
  const std::vector<std::string> needles = {
      "école", "i\xCC\x87lker", "rule-7", "udp", "dns", "\xFF\xFE", "straße", "10.0.0.9", "93.184",
      "block", "outbound",  // the direction is never searched
      "flow",               // nor the kind
      "tcpécole",           // a needle across two fields matches neither
      "exampleudp", "x"};
  for (const auto& needle : needles) {
    const std::optional<std::string> n = needle;
    for (std::size_t i = 0; i < s.feed.size(); ++i)
      EXPECT_EQ(s.feed.lowered_contains(i, needle), feed_row_matches(s, n, s.feed[i])) << needle << " @" << i;
    s.filter = needle;
    std::size_t slow = 0;
    for (std::size_t i = 0; i < s.feed.size(); ++i) slow += feed_row_matches(s, n, s.feed[i]) ? 1 : 0;
    EXPECT_EQ(visible_feed_rows(s).size(), slow) << needle;
  }
  s.filter = "école";
  EXPECT_EQ(visible_feed_rows(s).size(), 0u);  // a's rounds were pushed out by the later ones
  s.filter = "reroutedx";
  EXPECT_EQ(visible_feed_rows(s).size(), 0u);
  s.filter = "reroutedns";
  EXPECT_EQ(visible_feed_rows(s).size(), 1u);
}

TEST(TuiState, UnicodeLowerCase) {
  EXPECT_EQ(unicode_lowercase("ÉCOLE Straße ΑΘΉΝΑ"), "école straße αθήνα");
  EXPECT_EQ(unicode_lowercase("İ"), "i\xCC\x87");
  EXPECT_EQ(unicode_lowercase("A\xFF" "B"), "a\xFF" "B");
  EXPECT_TRUE(contains_lowercased("école", "L'ÉCOLE"));
  EXPECT_TRUE(contains_lowercased("abc", "ABC"));
  EXPECT_FALSE(contains_lowercased("abcd", "ABC"));
}

TEST(TuiState, MessagesOtherThanKeys) {
  TuiState s;
  apply_tui_event(s, msg::Telemetry{transport::telemetry::Hello{"2.4.0", 3}});
  apply_tui_event(s, msg::Telemetry{transport::telemetry::Heartbeat{99}});
  transport::StatsView stats;
  stats.events_total = 7;
  apply_tui_event(s, msg::Telemetry{transport::telemetry::Stats{stats}});
  apply_tui_event(s, msg::Telemetry{transport::telemetry::Other{{"detection", json::object()}}});
  apply_tui_event(s, msg::Connected{});
  EXPECT_EQ(s.engine_version, "2.4.0");
  EXPECT_EQ(s.last_heartbeat_ms, 99u);
  EXPECT_FALSE(s.reconnecting);
  apply_tui_event(s, msg::Disconnected{});
  EXPECT_TRUE(s.reconnecting);
  EXPECT_EQ(s.stats, stats);  // kept while the pipe is away

  apply_tui_event(s, msg::Control{control::Ok{json{{"a", 1}}, json::array(), json::object()}});
  EXPECT_EQ(s.control_state, ControlState::Ok);
  EXPECT_EQ(s.status, (json{{"a", 1}}));
  apply_tui_event(s, msg::Control{control::Unreachable{}});
  EXPECT_EQ(s.control_state, ControlState::Unreachable);
  EXPECT_FALSE(s.status || s.rules || s.intel);
  apply_tui_event(s, msg::Control{control::AccessDenied{}});
  EXPECT_EQ(s.control_state, ControlState::AccessDenied);
  apply_tui_event(s, msg::Tick{});
  EXPECT_EQ(s.control_state, ControlState::AccessDenied);
}

}  // namespace
}  // namespace quarnel::tui
