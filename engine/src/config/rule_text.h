// RuleText: an optional text of a rule, one pointer wide.
//
// A rule has sixty-two optional texts (hosts, patterns, banners,
// fingerprints) and a real rule sets a handful of them. Held as
// std::optional<std::string>, each took 40 bytes whether set or not, so a
// rule cost 2.8 KB however little it held, and a rules store held in memory
// some seventy to a hundred times its file's size. A RuleText is a null pointer while absent and owns its string once
// set: an absent text costs 8 bytes, a present one its characters and one
// allocation, so what a rule costs follows what it holds.
//
// It reads like the std::optional<std::string> it replaced (has_value, *,
// ->, value_or, reset, emplace, comparison with texts and with nullopt) and
// copies deeply, so rules stay plain values and the code that names rule
// fields reads as before. Converting to std::optional<std::string> copies
// the text (moves it from an rvalue): the matchers take `view()` instead.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarnel::config {

class RuleText {
 public:
  using value_type = std::string;

  RuleText() noexcept = default;
  RuleText(std::nullopt_t) noexcept {}
  RuleText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
  RuleText(std::string_view text) : RuleText(std::string(text)) {}
  RuleText(const char* text) : RuleText(std::string(text)) {}
  RuleText(const std::optional<std::string>& text) {
    if (text) text_ = std::make_unique<std::string>(*text);
  }
  RuleText(std::optional<std::string>&& text) {
    if (text) text_ = std::make_unique<std::string>(std::move(*text));
  }

  RuleText(const RuleText& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
  RuleText(RuleText&&) noexcept = default;
  RuleText& operator=(const RuleText& other) {
    if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
    return *this;
  }
  RuleText& operator=(RuleText&&) noexcept = default;
  RuleText& operator=(std::nullopt_t) noexcept {
    text_.reset();
    return *this;
  }

  bool has_value() const noexcept { return text_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }

  const std::string& operator*() const noexcept { return *text_; }
  std::string& operator*() noexcept { return *text_; }
  const std::string* operator->() const noexcept { return text_.get(); }
  std::string* operator->() noexcept { return text_.get(); }
  const std::string& value() const {
    if (!text_) throw std::bad_optional_access();
    return *text_;
  }
  std::string value_or(std::string_view fallback) const { return text_ ? *text_ : std::string(fallback); }

  // The text without a copy, or nothing.
  std::optional<std::string_view> view() const noexcept {
    if (!text_) return std::nullopt;
    return std::string_view(*text_);
  }

  void reset() noexcept { text_.reset(); }
  template <typename... Args>
  std::string& emplace(Args&&... args) {
    text_ = std::make_unique<std::string>(std::forward<Args>(args)...);
    return *text_;
  }

  operator std::optional<std::string>() const& {
    if (!text_) return std::nullopt;
    return *text_;
  }
  operator std::optional<std::string>() && {
    if (!text_) return std::nullopt;
    return std::move(*text_);
  }

  friend bool operator==(const RuleText& a, const RuleText& b) noexcept {
    if (!a.text_ || !b.text_) return !a.text_ && !b.text_;
    return *a.text_ == *b.text_;
  }
  friend bool operator==(const RuleText& a, std::nullopt_t) noexcept { return !a.text_; }
  friend bool operator==(const RuleText& a, std::string_view b) noexcept { return a.text_ && *a.text_ == b; }
  friend bool operator==(const RuleText& a, const std::string& b) noexcept { return a.text_ && *a.text_ == b; }
  friend bool operator==(const RuleText& a, const char* b) noexcept { return a.text_ && *a.text_ == b; }
  friend bool operator==(const RuleText& a, const std::optional<std::string>& b) noexcept {
    if (!a.text_ || !b) return !a.text_ && !b;
    return *a.text_ == *b;
  }

 private:
  std::unique_ptr<std::string> text_;
};

}  // namespace quarnel::config
