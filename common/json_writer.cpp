#include "common/json_writer.h"

#include <charconv>
#include <cmath>

namespace quarnel::common {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void JsonWriter::newline_and_indent() {
  out_.push_back('\n');
  out_.append(frames_.size() * 2, ' ');
}

void JsonWriter::start_member() {
  Frame& frame = frames_.back();
  if (frame.has_value) out_.push_back(',');
  frame.has_value = true;
  if (style_ == Style::pretty) newline_and_indent();
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
  } else if (!frames_.empty()) {
    start_member();
  }
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  frames_.push_back(Frame{});
}

void JsonWriter::close(char bracket) {
  const bool had_members = frames_.back().has_value;
  frames_.pop_back();
  if (had_members && style_ == Style::pretty) newline_and_indent();
  out_.push_back(bracket);
}

void JsonWriter::key(std::string_view name) {
  start_member();
  append_json_string(out_, name);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::signed_integer(std::int64_t value) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::floating(double value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  before_value();
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  out_ += text;
  if (text.find_first_of(".eE") == std::string_view::npos) out_ += ".0";
}

}  // namespace quarnel::common
