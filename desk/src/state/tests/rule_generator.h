// Random desktop rules for the round-trip property tests: every field is set
// or left none at random, texts include escapes and non-ASCII.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "state/app_user_rule.h"

namespace quarnel::state::testing_rules {

// The smallest valid rule: required fields only.
inline AppUserRule minimal_rule(std::uint32_t priority) {
  AppUserRule r;
  r.id = "r1";
  r.name = "one";
  r.rule_type = "Block";
  r.domain = "";
  r.active = true;
  r.priority = priority;
  return r;
}

inline std::string random_text(std::mt19937_64& rng) {
  static const std::vector<std::string> pool = {"", "a", "tcp", "Http", "10.0.0.1/24", "quote\"back\\slash",
                                                "ctl\x01\n", "caf\xc3\xa9", "*.example.com", "::1"};
  return pool[rng() % pool.size()];
}

template <typename T>
T random_value(std::mt19937_64& rng) {
  if constexpr (std::is_same_v<T, std::string>) {
    return random_text(rng);
  } else if constexpr (std::is_same_v<T, bool>) {
    return rng() % 2 == 0;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(rng());
  } else if constexpr (std::is_same_v<T, AppPortRange>) {
    return AppPortRange{static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng())};
  } else if constexpr (std::is_same_v<T, TimeWindow>) {
    TimeWindow w;
    for (auto n = rng() % 4; n > 0; --n) w.days.push_back(static_cast<std::uint8_t>(rng()));
    w.start_min = static_cast<std::uint16_t>(rng());
    w.end_min = static_cast<std::uint16_t>(rng());
    return w;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::vector<std::string> v;
    for (auto n = rng() % 3; n > 0; --n) v.push_back(random_text(rng));
    return v;
  } else {
    static_assert(std::is_same_v<T, void>, "no generator for this field type");
  }
}

template <typename T>
struct OptionalOf {
  using type = void;
};
template <typename U>
struct OptionalOf<std::optional<U>> {
  using type = U;
};
template <typename U>
struct OptionalOf<config::RuleBox<U>> {
  using type = U;
};

inline AppUserRule random_app_rule(std::mt19937_64& rng) {
  AppUserRule rule;
  for_each_app_rule_field([&](const auto& field) {
    using T = typename std::decay_t<decltype(field)>::value_type;
    auto& member = rule.*field.member;
    if constexpr (std::is_void_v<typename OptionalOf<T>::type>) {
      member = random_value<T>(rng);
    } else if (rng() % 2 == 0) {
      member = random_value<typename OptionalOf<T>::type>(rng);
    } else {
      member.reset();
    }
  });
  return rule;
}

}  // namespace quarnel::state::testing_rules
