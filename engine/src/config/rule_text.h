// RuleText: an optional text of a rule, one pointer wide.
//
// A rule has sixty-two optional texts (hosts, patterns, banners,
// fingerprints) and a real rule sets a handful of them. Held as
// std::optional<std::string>, each took 40 bytes whether set or not, so a
// rule cost 2.8 KB however little it held, and a rules store held in memory
// some seventy to a hundred times its file's size. A RuleText is a null
// pointer while absent and owns its string once set: an absent text costs 8
// bytes, a present one its characters and one allocation, so what a rule
// costs follows what it holds.
//
// It is a RuleBox of a string (rule_box.h), so it reads like the
// std::optional<std::string> it replaced (has_value, *, ->, value_or, reset,
// emplace, comparison with texts and with nullopt) and copies deeply, so
// rules stay plain values and the code that names rule fields reads as
// before. Converting to std::optional<std::string> copies the text (moves it
// from an rvalue): the matchers take `view()` instead.
#pragma once

#include <string>

#include "config/rule_box.h"

namespace quarnel::config {

using RuleText = RuleBox<std::string>;

}  // namespace quarnel::config
