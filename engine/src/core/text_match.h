// Text predicates of rule matching: wildcard and domain patterns and
// case-insensitive comparisons.
//
// Rules compare texts taken from packets (host names, banners, user names)
// with patterns the operator wrote. Every predicate works on bytes in place
// with ASCII letters folded and allocates nothing, since they run for every
// rule tried on a new flow. Non-ASCII bytes compare exactly; `?` matches one
// byte, so one non-ASCII character may need several.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/ascii.h"

namespace quarnel::core {

using common::eq_ignore_case;

// `*` any run of bytes, `?` exactly one byte, everything else itself with
// ASCII case folded. A `*` facing a `*` in the subject is taken literally
// first (so "*a" does not match "*ba").
bool glob_match(std::string_view pattern, std::string_view subject) noexcept;

// The name equals the pattern or is a subdomain of it; a leading "*." of the
// pattern is ignored. ASCII case folded.
bool domain_matches(std::string_view name, std::string_view pattern) noexcept;

// Some position of `text` starts `needle` (ASCII case folded); an empty
// needle is everywhere.
bool contains_ignore_case(std::string_view text, std::string_view needle) noexcept;

// One of the comma-separated pieces of `list` (untrimmed) equals `item`.
bool list_contains_ignore_case(std::string_view list, std::string_view item) noexcept;

// Absent fails; otherwise some ", "-separated piece of `text` (the last,
// possibly empty, included) matches `pattern`.
bool any_part_glob_match(std::optional<std::string_view> text, std::string_view pattern) noexcept;


}  // namespace quarnel::core
