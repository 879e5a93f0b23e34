// Records that are written and never read: command answers and reports whose
// shape is fixed, declared as a field table (common/record_fields.h) and
// written through the RecordSpec built from it (common/typed_read.h).
//
// Each field is declared with a writing-only codec, so no reader of the
// record, nor of the records and lists it holds, is compiled for a text that
// only goes out. The text is DefaultCodec's: keys in the table's order,
// integers in decimal, doubles in their shortest form, an unset optional as
// null unless the table leaves it out, nested records through their own
// record_spec.
//
// Usage, beside the record:
//   struct ProbeAnswer { bool ok = false; std::optional<std::uint32_t> latency_ms; };
//   inline constexpr auto probe_answer_fields = common::field_list(
//       common::record_field("ok", &ProbeAnswer::ok),
//       common::record_field("latency_ms", &ProbeAnswer::latency_ms));
//   const common::RecordSpec<ProbeAnswer>& record_spec(common::Tag<ProbeAnswer>) {
//     static const auto spec = common::written_record_spec<ProbeAnswer>("ProbeAnswer", probe_answer_fields);
//     return spec;
//   }
//   ... common::write_json(answer)
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "common/json_writer.h"
#include "common/record_fields.h"
#include "common/typed_read.h"
#include "common/written_value.h"

namespace quarnel::common {

// The writer of `Record` from its field table: every entry in the table's
// order, with its write rule.
template <typename Record, typename... M>
RecordSpec<Record> written_record_spec(std::string_view name, const FieldList<RecordField<Record, M>...>& table) {
  RecordSpec<Record> spec(name);
  for_each_field(table, [&](const auto& entry) {
    using Member = typename std::remove_cvref_t<decltype(entry)>::value_type;
    spec.template field<Written<Member>>(entry);
  });
  return spec;
}

// A record's text through its writer, for a record of another area that
// has no record_spec of its own (nested records need one).
template <typename Record>
std::string written_json(const RecordSpec<Record>& spec, const Record& record) {
  JsonWriter out;
  spec.write(out, record);
  return out.take();
}

}  // namespace quarnel::common
