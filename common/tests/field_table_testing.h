// Test helpers for records declared as field tables (common/record_fields.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/typed_read.h"

namespace quarnel::common::table_test {

// A value of the field's own: a text carries its key, a number the field's
// position, a flag is true at even positions. Golden texts made from these
// show a key written with another field's value at once.
template <typename T>
void set_distinct(T& field, std::string_view key, std::size_t index) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>)
    field = std::string(key);
  else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>)
    field = index % 2 == 0;
  else if constexpr (is_optional<T>::value)
    field = static_cast<typename T::value_type>(index);
  else
    field = static_cast<T>(index);
}

}  // namespace quarnel::common::table_test
