// RuleBox<T>: an optional field of a rule kept out of line, one pointer wide.
//
// Most rules set a handful of their ninety-six fields. A std::optional keeps
// its value inside the rule whether set or not, so a rarely set field that is
// large (a schedule: 40 bytes; a list of country codes: 32) costs every rule
// of a store its full size. A RuleBox is a null pointer while absent and owns
// its value once set: an absent field costs 8 bytes, a present one its value
// and one allocation.
//
// It reads like the std::optional<T> it stands for (has_value, *, ->, value,
// value_or, reset, emplace, comparison with values, optionals and nullopt,
// conversion to std::optional<T> — moving from an rvalue) and copies deeply,
// so rules stay plain values and the code that names the field reads as it
// did. The optional texts (RuleText, rule_text.h) are RuleBoxes of a string,
// which also take a string_view or a C string and give `view()`.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quarnel::config {

template <typename T>
class RuleBox;

template <typename T>
inline constexpr bool is_rule_box_v = false;
template <typename T>
inline constexpr bool is_rule_box_v<RuleBox<T>> = true;

template <typename T>
class RuleBox {
 public:
  using value_type = T;

  RuleBox() noexcept = default;
  RuleBox(std::nullopt_t) noexcept {}
  RuleBox(T value) : value_(std::make_unique<T>(std::move(value))) {}
  RuleBox(const std::optional<T>& value) {
    if (value) value_ = std::make_unique<T>(*value);
  }
  RuleBox(std::optional<T>&& value) {
    if (value) value_ = std::make_unique<T>(std::move(*value));
  }
  RuleBox(std::string_view text)
    requires std::same_as<T, std::string>
      : RuleBox(std::string(text)) {}
  RuleBox(const char* text)
    requires std::same_as<T, std::string>
      : RuleBox(std::string(text)) {}

  RuleBox(const RuleBox& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  RuleBox(RuleBox&&) noexcept = default;
  RuleBox& operator=(const RuleBox& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  RuleBox& operator=(RuleBox&&) noexcept = default;
  RuleBox& operator=(std::nullopt_t) noexcept {
    value_.reset();
    return *this;
  }

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }

  const T& operator*() const noexcept { return *value_; }
  T& operator*() noexcept { return *value_; }
  const T* operator->() const noexcept { return value_.get(); }
  T* operator->() noexcept { return value_.get(); }
  const T& value() const {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }
  template <typename U>
  T value_or(U&& fallback) const {
    return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

  // A text without a copy, or nothing.
  std::optional<std::string_view> view() const noexcept
    requires std::same_as<T, std::string>
  {
    if (!value_) return std::nullopt;
    return std::string_view(*value_);
  }

  void reset() noexcept { value_.reset(); }
  template <typename... Args>
  T& emplace(Args&&... args) {
    value_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *value_;
  }

  operator std::optional<T>() const& {
    if (!value_) return std::nullopt;
    return *value_;
  }
  operator std::optional<T>() && {
    if (!value_) return std::nullopt;
    return std::move(*value_);
  }

  friend bool operator==(const RuleBox& a, const RuleBox& b) noexcept {
    if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
    return *a.value_ == *b.value_;
  }
  friend bool operator==(const RuleBox& a, std::nullopt_t) noexcept { return !a.value_; }
  friend bool operator==(const RuleBox& a, const std::optional<T>& b) noexcept {
    if (!a.value_ || !b) return !a.value_ && !b;
    return *a.value_ == *b;
  }
  // A present value equal to `b` (a T, or anything a T compares with).
  template <typename U>
    requires(!std::is_same_v<U, RuleBox> && !std::is_same_v<U, std::nullopt_t> &&
             !std::is_same_v<U, std::optional<T>> && requires(const T& t, const U& u) {
               { t == u } -> std::convertible_to<bool>;
             })
  friend bool operator==(const RuleBox& a, const U& b) noexcept {
    return a.value_ && *a.value_ == b;
  }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace quarnel::config
