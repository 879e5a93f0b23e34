// Typed reading of an already parsed JSON tree.
//
// The user-interface commands hand their arguments over as a parsed
// nlohmann::json tree. This source lets a record declared once for the
// typed-reading scheme (common/typed_read.h) read from such a tree with the
// same rules as from text: keys matched exactly, unknown keys skipped, null
// for an absent optional, the first error ends the read. A tree has no
// duplicate keys and no text positions, so errors carry a message only. An
// array longer than the record it fills is refused as
// "invalid length N, expected fewer elements in array".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "common/typed_read.h"

namespace quarnel::state {

class JsonTreeSource final : public common::ValueSource {
 public:
  explicit JsonTreeSource(const nlohmann::json& value) : v_(value) {}

  common::ValueKind kind() override;
  std::string describe() override;
  common::ReadError error(std::string message) override;
  void locate(common::ReadError&) override {}
  common::ReadResult<std::string> take_string() override;
  common::ReadResult<common::Integer> take_integer() override;
  common::ReadResult<double> take_float() override;
  common::ReadResult<bool> take_bool() override;
  common::ReadStatus take_null() override;
  common::ReadStatus skip() override { return {}; }
  common::ReadStatus read_entries(common::EntryVisitor& visitor) override;
  common::ReadStatus read_elements(common::ElementVisitor& visitor) override;
  common::ReadResult<std::size_t> read_variant(std::span<const std::string_view> names,
                                               std::optional<std::size_t> unknown) override;

 private:
  common::ReadError wrong_kind(std::string_view expected);

  const nlohmann::json& v_;
};

// Reads a whole tree value as T.
template <typename T>
common::ReadResult<T> read_json_tree(const nlohmann::json& value) {
  JsonTreeSource source(value);
  T out{};
  auto st = common::read_value_as(source, out);
  if (!st) return common::read_fail(std::move(st.error()));
  return out;
}

}  // namespace quarnel::state
