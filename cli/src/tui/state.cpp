#include "tui/state.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <limits>

#include "common/utf8.h"
#include "tui/toolkit.h"

namespace quarnel::tui {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One code point at `i` of valid UTF-8 (the caller checked), and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  const auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0xE0) {
    len = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
  }
  if (b0 < 0xF0) {
    len = 3;
    return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  }
  len = 4;
  return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}


Screen screen_at(std::size_t index) { return static_cast<Screen>(index % screen_count); }

void change_screen(TuiState& state, Screen next) {
  if (next == state.screen) return;
  state.screen = next;
  state.pane_scroll = 0;
}

std::uint64_t pane_entries(const TuiState& state) {
  const std::optional<nlohmann::json>* pane = nullptr;
  switch (state.screen) {
    case Screen::Rules: pane = &state.rules; break;
    case Screen::Status: pane = &state.status; break;
    case Screen::Intel: pane = &state.intel; break;
    default: return 0;
  }
  if (!*pane) return 0;
  const auto& v = **pane;
  return (v.is_array() || v.is_object()) ? v.size() : 0;
}

void remove_last_char(std::string& text) {
  if (text.empty()) return;
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  text.erase(i);
}

void edit_filter(TuiState& state, const KeyPress& press) {
  std::string& input = *state.filter_input;
  switch (press.code) {
    case KeyCode::Char:
      common::append_utf8(input, press.ch);
      return;
    case KeyCode::Backspace:
      remove_last_char(input);
      return;
    case KeyCode::Enter: {
      const auto trimmed = common::trim_unicode_space(input);
      if (trimmed.empty())
        state.filter.reset();
      else
        state.filter = std::string(trimmed);
      state.filter_input.reset();
      state.feed_scroll = 0;
      return;
    }
    case KeyCode::Esc:
      state.filter_input.reset();
      return;
    default:
      return;
  }
}

}  // namespace

FeedRing::FeedRing(std::size_t capacity) { slots_.resize(std::max<std::size_t>(capacity, 1)); }

void FeedRing::push(PacketEvent event) {
  Slot* target;
  if (size_ == slots_.size()) {
    target = &slots_[head_];  // the oldest slot takes the newest entry
    head_ = (head_ + 1) % slots_.size();
  } else {
    target = &slots_[(head_ + size_) % slots_.size()];
    ++size_;
  }
  target->event = std::move(event);
  const PacketEvent& e = target->event;
  const std::array<const std::string*, searched_fields> fields{
      &e.src,
      &e.dst,
      &e.protocol,
      &e.verdict,
      e.process_path ? &*e.process_path : nullptr,
      e.domain ? &*e.domain : nullptr,
      e.l7_protocol ? &*e.l7_protocol : nullptr,
      e.matched_rule ? &*e.matched_rule : nullptr};
  target->lowered.clear();
  target->present = 0;
  for (std::size_t f = 0; f < searched_fields; ++f) {
    if (fields[f] != nullptr) {
      append_unicode_lowercase(target->lowered, *fields[f]);
      target->present = static_cast<std::uint8_t>(target->present | (1u << f));
    }
    target->ends[f] = static_cast<std::uint32_t>(target->lowered.size());
  }
}

bool FeedRing::lowered_contains(std::size_t i, std::string_view needle) const {
  const Slot& s = slot(i);
  const std::string_view text = s.lowered;
  std::uint32_t start = 0;
  for (std::size_t f = 0; f < searched_fields; ++f) {
    const std::uint32_t end = s.ends[f];
    if ((s.present & (1u << f)) != 0 && text.substr(start, end - start).find(needle) != std::string_view::npos)
      return true;
    start = end;
  }
  return false;
}

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  append_unicode_lowercase(out, text);
  return out;
}

void append_unicode_lowercase(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  const std::size_t valid = common::valid_utf8_prefix(text);
  std::size_t i = 0;
  while (i < valid) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 1;
    const char32_t cp = decode_at(text, i, len);
    if (cp == 0x130) {
      // The one letter whose full lower case is two code points.
      out.append("i\xCC\x87");
    } else {
      const locale_t loc = utf8_ctype_locale();
      const auto lower = loc != nullptr ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc)) : cp;
      common::append_utf8(out, lower);
    }
    i += len;
  }
  out.append(text.substr(valid));  // invalid bytes stay as they are
}

bool contains_lowercased(std::string_view needle, std::string_view text) {
  const std::string lowered = unicode_lowercase(text);
  if (needle.size() > lowered.size()) return false;
  if (needle.size() == lowered.size()) return needle == lowered;
  return lowered.find(needle) != std::string::npos;
}

bool feed_row_matches(const TuiState& state, const std::optional<std::string>& needle, const PacketEvent& event) {
  if (state.blocks_only && event.verdict != "Block" && event.verdict != "Drop") return false;
  if (!needle) return true;
  for (const std::string* field : {&event.src, &event.dst, &event.protocol, &event.verdict})
    if (contains_lowercased(*needle, *field)) return true;
  for (const auto* field : {&event.process_path, &event.domain, &event.l7_protocol, &event.matched_rule})
    if (*field && contains_lowercased(*needle, **field)) return true;
  return false;
}

std::vector<std::reference_wrapper<const PacketEvent>> visible_feed_rows(const TuiState& state) {
  const std::optional<std::string> needle =
      state.filter ? std::optional<std::string>(unicode_lowercase(*state.filter)) : std::nullopt;
  std::vector<std::reference_wrapper<const PacketEvent>> rows;
  rows.reserve(state.feed.size());  // one allocation per call, whatever passes
  for (std::size_t i = 0; i < state.feed.size(); ++i) {
    const PacketEvent& event = state.feed[i];
    if (state.blocks_only && event.verdict != "Block" && event.verdict != "Drop") continue;
    if (needle && !state.feed.lowered_contains(i, *needle)) continue;
    rows.emplace_back(event);
  }
  return rows;
}

void handle_tui_key(TuiState& state, const KeyPress& press) {
  if (state.filter_input) {
    edit_filter(state, press);
    return;
  }
  const auto current = static_cast<std::size_t>(state.screen);
  const bool pane = state.screen == Screen::Rules || state.screen == Screen::Status || state.screen == Screen::Intel;
  const auto up = [&] {
    if (pane) {
      if (state.pane_scroll > 0) --state.pane_scroll;
    } else if (state.screen == Screen::LiveFeed) {
      const std::uint64_t rows = visible_feed_rows(state).size();
      state.feed_scroll = std::min<std::uint64_t>(state.feed_scroll + 1, rows == 0 ? 0 : rows - 1);
    }
  };
  const auto down = [&] {
    if (pane) {
      const std::uint64_t count = pane_entries(state);
      state.pane_scroll = std::min<std::uint64_t>(state.pane_scroll + 1, count == 0 ? 0 : count - 1);
    } else if (state.screen == Screen::LiveFeed) {
      if (state.feed_scroll > 0) --state.feed_scroll;
    }
  };
  switch (press.code) {
    case KeyCode::Esc:
      state.quit = true;
      return;
    case KeyCode::Tab:
    case KeyCode::Right:
      change_screen(state, screen_at(current + 1));
      return;
    case KeyCode::BackTab:
    case KeyCode::Left:
      change_screen(state, screen_at(current + screen_count - 1));
      return;
    case KeyCode::Up:
      up();
      return;
    case KeyCode::Down:
      down();
      return;
    case KeyCode::Char:
      break;
    default:
      return;
  }
  switch (press.ch) {
    case U'q':
      state.quit = true;
      return;
    case U'c':
      if ((press.modifiers & kControl) != 0) state.quit = true;
      return;
    case U'l':
      change_screen(state, screen_at(current + 1));
      return;
    case U'h':
      change_screen(state, screen_at(current + screen_count - 1));
      return;
    case U'1': case U'2': case U'3': case U'4': case U'5':
      change_screen(state, screen_at(static_cast<std::size_t>(press.ch - U'1')));
      return;
    case U'k':
      up();
      return;
    case U'j':
      down();
      return;
    case U' ':
      state.paused = !state.paused;
      return;
    case U'?':
      state.show_help = !state.show_help;
      return;
    case U'b':
      if (state.screen == Screen::LiveFeed) {
        state.blocks_only = !state.blocks_only;
        state.feed_scroll = 0;
      }
      return;
    case U'/':
      if (state.screen == Screen::LiveFeed) state.filter_input = state.filter.value_or(std::string());
      return;
    default:
      return;
  }
}

void apply_tui_event(TuiState& state, TuiMsg message) {
  std::visit(
      [&state](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::Key>) {
          handle_tui_key(state, m.press);
        } else if constexpr (std::is_same_v<T, msg::Telemetry>) {
          if (auto* packet = std::get_if<transport::telemetry::Packet>(&m.item)) {
            state.events_seen = saturating_add(state.events_seen, 1);
            state.feed.push(std::move(packet->event));
            if (!state.paused) state.feed_scroll = 0;
          } else if (auto* hello = std::get_if<transport::telemetry::Hello>(&m.item)) {
            state.engine_version = std::move(hello->engine_version);
          } else if (auto* stats = std::get_if<transport::telemetry::Stats>(&m.item)) {
            state.stats = stats->view;
          } else if (auto* hb = std::get_if<transport::telemetry::Heartbeat>(&m.item)) {
            state.last_heartbeat_ms = hb->ts_ms;
          }
        } else if constexpr (std::is_same_v<T, msg::Dropped>) {
          state.dropped_lines = saturating_add(state.dropped_lines, m.count);
        } else if constexpr (std::is_same_v<T, msg::Connected>) {
          state.reconnecting = false;
        } else if constexpr (std::is_same_v<T, msg::Disconnected>) {
          state.reconnecting = true;
        } else if constexpr (std::is_same_v<T, msg::Control>) {
          if (auto* ok = std::get_if<control::Ok>(&m.snapshot)) {
            state.control_state = ControlState::Ok;
            state.status = std::move(ok->status);
            state.rules = std::move(ok->rules);
            state.intel = std::move(ok->intel);
          } else {
            state.control_state = std::holds_alternative<control::AccessDenied>(m.snapshot) ? ControlState::AccessDenied
                                                                                             : ControlState::Unreachable;
            state.status.reset();
            state.rules.reset();
            state.intel.reset();
          }
        }
      },
      message);
}

}  // namespace quarnel::tui
