// Test helpers for records declared as field tables (common/record_fields.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/record_fields.h"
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

// `record` with every field of the table set by set_distinct.
template <typename Record, typename Fields>
Record with_distinct_fields(const Fields& fields, Record record = {}) {
  std::size_t index = 0;
  for_each_field(fields, [&](const auto& field) { set_distinct(record.*field.member, field.key, index++); });
  return record;
}

// Whether the table's members lie one after the other in declaration order,
// the first at `first` and the last at `last` (a structured binding of the
// record gives both, and fails to compile unless it names every member).
// Together with a table of as many entries as the binding has names, this
// holds every member to exactly one entry, in order.
template <typename Record, typename Fields>
::testing::AssertionResult members_in_declaration_order(const Record& record, const Fields& fields,
                                                        const void* first, const void* last) {
  std::vector<std::pair<std::string_view, const void*>> members;
  for_each_field(fields, [&](const auto& field) { members.emplace_back(field.key, &(record.*field.member)); });
  if (members.empty() || members.front().second != first)
    return ::testing::AssertionFailure() << "the first entry is not the first member";
  for (std::size_t i = 1; i < members.size(); ++i)
    if (!std::less<>{}(members[i - 1].second, members[i].second))
      return ::testing::AssertionFailure() << "`" << members[i].first << "` is not declared after `"
                                           << members[i - 1].first << "`";
  if (members.back().second != last)
    return ::testing::AssertionFailure() << "the last entry is not the last member";
  return ::testing::AssertionSuccess();
}

}  // namespace quarnel::common::table_test
