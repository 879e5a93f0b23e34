// SharedText: an optional text that is written once and then only shared.
//
// The packet path hands the same few texts (a process's image path, its
// user, the domain behind an address) to every packet of a flow. Copying a
// std::string into each packet's context costs an allocation per packet;
// sharing one immutable string costs a reference count. SharedText is that
// shared string with the surface of std::optional<std::string>: absent or
// a text, `*t` and `t->` read it, assignment from a string makes a new one,
// and comparison is by content (two separately made equal texts are equal).
// Copies share; nothing ever changes a text in place, so readers on other
// threads need no lock.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quarnel::common {

class SharedText {
 public:
  SharedText() noexcept = default;
  SharedText(std::nullopt_t) noexcept {}
  SharedText(std::nullptr_t) noexcept {}
  SharedText(std::shared_ptr<const std::string> text) noexcept : text_(std::move(text)) {}
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(std::string_view text) : text_(std::make_shared<const std::string>(text)) {}
  SharedText(const char* text) : text_(std::make_shared<const std::string>(text)) {}
  SharedText(const std::optional<std::string>& text) {
    if (text) text_ = std::make_shared<const std::string>(*text);
  }
  SharedText(std::optional<std::string>&& text) {
    if (text) text_ = std::make_shared<const std::string>(std::move(*text));
  }

  SharedText& operator=(std::nullopt_t) noexcept {
    text_.reset();
    return *this;
  }

  bool has_value() const noexcept { return text_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  void reset() noexcept { text_.reset(); }

  // Reading an absent text is the caller's fault, as with std::optional.
  const std::string& operator*() const noexcept { return *text_; }
  const std::string* operator->() const noexcept { return text_.get(); }
  const std::string& value() const {
    if (!text_) throw std::bad_optional_access();
    return *text_;
  }
  std::string value_or(std::string_view fallback) const { return text_ ? *text_ : std::string(fallback); }

  // The text as a view, or nothing.
  std::optional<std::string_view> view() const noexcept {
    if (!text_) return std::nullopt;
    return std::string_view(*text_);
  }
  // An owned copy, for records that keep their own strings.
  std::optional<std::string> to_optional() const {
    if (!text_) return std::nullopt;
    return *text_;
  }
  // The shared string itself (null when absent), and whether two handles
  // share one string.
  const std::shared_ptr<const std::string>& share() const noexcept { return text_; }
  const std::string* get() const noexcept { return text_.get(); }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    if (a.text_ == b.text_) return true;
    if (!a.text_ || !b.text_) return false;
    return *a.text_ == *b.text_;
  }
  friend bool operator==(const SharedText& a, std::nullopt_t) noexcept { return !a.text_; }
  // Null is absent, as for the shared pointer this wraps.
  friend bool operator==(const SharedText& a, std::nullptr_t) noexcept { return !a.text_; }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.text_ && *a.text_ == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.text_ && *a.text_ == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.text_ && *a.text_ == b; }
  friend bool operator==(const SharedText& a, const std::optional<std::string>& b) noexcept {
    if (!a.text_ || !b) return !a.text_ && !b;
    return *a.text_ == *b;
  }

  // Printed as std::optional texts are in test messages.
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) {
    if (!t.text_) return os << "(nullopt)";
    return os << '"' << *t.text_ << '"';
  }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace quarnel::common
