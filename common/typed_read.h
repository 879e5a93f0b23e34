// Typed records: declared once as a table of fields, read from any document
// format through one small value-source interface, and written as JSON from
// the same table.
//
// Every configuration section, rule and profile is read by the same rules:
// keys matched exactly, unknown keys skipped, no conversion between kinds
// except integer to float, one set of message texts, the first error ends the
// read. Those rules live here once. A record is declared as a list of fields
// (key, member, presence) and an enumeration as a list of names; the reading
// walks a ValueSource, which a format implements over its own document (the
// TOML tree in common/toml_read.h; a streaming JSON cursor can implement the
// same interface). So a record declared once reads from every format, and the
// 96-field rule record is a table, not 96 hand-written branches.
//
// Usage
// -----
//   // my_section.h
//   namespace quarnel::config {
//   enum class Mode { fast, safe };
//   struct Limits { std::uint16_t port = 53; std::vector<std::string> hosts{"a"}; };
//   struct Section {
//     bool enabled = true;
//     Mode mode = Mode::fast;
//     std::uint64_t batch = 10;             // read as "usize" below
//     std::optional<std::string> token;     // unset unless the key is given
//     Limits limits;                        // nested record
//     std::string id;                       // required below
//   };
//   // Found by argument-dependent lookup; declare beside the type.
//   const common::RecordSpec<Section>& record_spec(common::Tag<Section>);
//   const common::RecordSpec<Limits>& record_spec(common::Tag<Limits>);
//   const common::EnumSpec<Mode>& enum_spec(common::Tag<Mode>);
//   }
//
//   // my_section.cpp
//   const common::RecordSpec<Section>& record_spec(common::Tag<Section>) {
//     static const auto spec = common::RecordSpec<Section>("Section")  // "struct Section"
//         .field("enabled", &Section::enabled)
//         .field("mode", &Section::mode)
//         .field<common::Usize>("batch", &Section::batch)
//         .field("token", &Section::token)
//         .field("limits", &Section::limits)
//         .field("id", &Section::id, common::Presence::required);
//     return spec;
//   }
//   const common::RecordSpec<Limits>& record_spec(common::Tag<Limits>) {
//     static const auto spec = common::RecordSpec<Limits>("Limits")
//         .field("port", &Limits::port).field("hosts", &Limits::hosts);
//     return spec;
//   }
//   const common::EnumSpec<Mode>& enum_spec(common::Tag<Mode>) {
//     static const common::EnumSpec<Mode> spec{{"fast", Mode::fast}, {"safe", Mode::safe}};
//     return spec;
//   }
//
//   // reading (common/toml_read.h)
//   common::Result<Section> s = common::read_toml<Section>(text);   // error = report text
//   common::ReadResult<Section> r = common::read_toml_record<Section>(text);  // ReadError
//
// Field types understood without further ado: std::string, bool, the fixed
// width integers (u8..u64, i8..i64), double, std::vector<T>, std::optional<T>,
// records (record_spec found by ADL) and enumerations (enum_spec found by
// ADL). A type of its own reads through an ADL function
//   ReadStatus read_value(common::Tag<T>, common::ValueSource&, T&);
// and a field may name a codec explicitly: `.field<Codec>(key, member)`, where
// Codec has `using value_type = M;` and `static ReadStatus read(ValueSource&, M&)`.
//
// Records start from their default-constructed value: default member
// initialisers are the key defaults; a field absent from the document keeps
// its initial value (an optional stays unset). Presence decides what a
// missing key or a short positional array does:
//   optional           key may be absent; the array may end before it
//   required           "missing field `k`" / "invalid length n, expected ..."
//   required_in_array  key may be absent, but the array must reach it
// A value-level reader of one field (for a format that walks objects itself)
// is RecordSpec::find + RecordSpec::read_field; a sub-value of a parsed TOML
// document reads with read_value_as(TomlValueSource(doc, node), out).
//
// Writing
// -------
// The same declaration writes: `spec.write(JsonWriter&, record)` puts the
// fields in their declared order, in the writer's layout (compact or pretty),
// and `common::write_json(record, style)` gives the text. The declared order
// is the key order, so declare the fields in the order the text has them; a
// writer made with JsonWriter::KeyOrder::sorted gets every declared object's
// keys in ascending byte order instead (the text of a key-sorted tree).
// `.fields_of(record_spec(Tag<Base>{}))` declares a base record's fields as
// this record's own, for a reply that is a record plus a few keys. An
// unset optional field is written as null unless its declaration says
// `.omit_when_unset()` (after `.field(...)`), then its key is left out;
// `.omit_when_false()` leaves out a false flag, `.omit_when_empty()` an
// empty text or list.
// Values write by their kind: strings (and std::string_view members, with a
// codec that reads them) quoted, integers in decimal, doubles in their
// shortest form, lists as arrays, records as objects, enumerations by their
// listed name. A type of its own writes through an ADL function
//   void write_value(common::Tag<T>, common::JsonWriter&, const T&);
// and a codec may add `static void write(JsonWriter&, const M&)`. A field
// that has no writer makes write() abort with its key: a record that is only
// read never pays for one.
//
// Field tables
// ------------
// A record whose members other code must walk with their own types (the
// rules) declares its fields as a constexpr table of RecordField entries
// (common/record_fields.h): key, member, presence and write rule. Its reader
// and writer are then `RecordSpec<R>("R").fields(table)`, or `.field(entry)`
// per entry where one entry needs a codec of its own, so the table and the
// RecordSpec cannot differ.
//
// Implementing a source (a new format)
// ------------------------------------
// - kind() may be called any number of times before the value is consumed;
//   a streaming source peeks. Exactly one take_*/read_*/skip consumes it.
// - describe() gives the found-value text ("integer `5`", "map", "null").
//   The codecs call it, then error(), on a value of the wrong kind.
// - error() places a new error at the value (a tree: its span; a stream: the
//   current position). locate() fills a place into an error that has none;
//   a source whose errors always carry a place can leave it empty.
// - read_entries() calls the visitor once per entry in document order. The
//   record visitor refuses a repeated key before touching its value, so a
//   stream should consume the separator (JSON's colon) lazily.
// - read_elements() stops at max_elements(): ignore or refuse the rest as the
//   format requires. A record's short-array and missing-field errors are made
//   with error() on the container after read_elements/read_entries returned.
// - read_variant() owns the format's enumeration forms and their messages;
//   use unknown_variant_message() for a name that is not listed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json_writer.h"
#include "common/read_error.h"
#include "common/record_fields.h"

namespace quarnel::common {

// What a value is, as far as typed reading cares. TOML date-times are one kind;
// null exists only in JSON.
enum class ValueKind : std::uint8_t { string, integer, floating, boolean, datetime, array, table, null };

// An integer as a document holds it: sign and magnitude, so that both the
// signed 64-bit range of TOML and the unsigned 64-bit range of JSON fit.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;

  static Integer of(std::int64_t v) {
    return v < 0 ? Integer{true, std::uint64_t{0} - static_cast<std::uint64_t>(v)} : Integer{false, static_cast<std::uint64_t>(v)};
  }
  bool operator==(const Integer&) const = default;
};

class ValueSource;

// Receives the entries of a table (or JSON object) in document order.
class EntryVisitor {
 public:
  virtual ReadStatus entry(std::string_view key, ValueSource& value) = 0;

 protected:
  ~EntryVisitor() = default;
};

// Receives the elements of an array in order. A source stops at
// max_elements(): TOML ignores the elements after it, JSON refuses them.
class ElementVisitor {
 public:
  virtual std::size_t max_elements() const { return std::numeric_limits<std::size_t>::max(); }
  // How many elements will come, told before the first, and how many bytes
  // of text hold them, so that a list of large records can be sized once
  // instead of growing by doubling (which holds the old and the new storage
  // at once). A tree knows the count; a stream counts the elements in a
  // second pass over the array's bytes, only for a visitor that wants it.
  virtual bool wants_size_hint() const { return false; }
  virtual void size_hint(std::size_t /*count*/, std::size_t /*text_bytes*/) {}
  virtual ReadStatus element(std::size_t index, ValueSource& value) = 0;

 protected:
  ~ElementVisitor() = default;
};

// One value of a document, about to be read. Each value is consumed exactly
// once: by one take_*, read_* or skip call (a streaming source moves on).
// Errors are made by the source so that it can place them: a tree source at
// the value's span, a streaming source at its current position.
class ValueSource {
 public:
  virtual ~ValueSource() = default;

  virtual ValueKind kind() = 0;
  // The found-value description used in messages: "integer `5`", "map", ...
  virtual std::string describe() = 0;
  // An error with this message, placed at this value.
  virtual ReadError error(std::string message) = 0;
  // Gives an error that bubbles up through this value this value's place
  // when it has none yet.
  virtual void locate(ReadError& e) = 0;

  virtual ReadResult<std::string> take_string() = 0;
  virtual ReadResult<Integer> take_integer() = 0;
  virtual ReadResult<double> take_float() = 0;  // only when kind() is floating
  virtual ReadResult<bool> take_bool() = 0;
  virtual ReadStatus take_null() = 0;
  virtual ReadStatus skip() = 0;
  // Table entries, or (TOML) a date-time taken as a table with no known key.
  virtual ReadStatus read_entries(EntryVisitor& visitor) = 0;
  virtual ReadStatus read_elements(ElementVisitor& visitor) = 0;
  // An enumeration in the format's own forms. Returns the index of the name in
  // `names`; a name not among them gives `unknown` when set, else the
  // unknown-variant error.
  virtual ReadResult<std::size_t> read_variant(std::span<const std::string_view> names,
                                               std::optional<std::size_t> unknown) = 0;
};

// ---- message texts -------------------------------------------------------

std::string describe_string(std::string_view text);  // string "a\"b"
std::string describe_integer(Integer value);         // integer `-5`
// Plain digits, never an exponent, ".0" on whole numbers (how TOML reports a
// float); a JSON source describes floats in its own notation.
std::string describe_float(double value);            // floating point `2.0`
std::string describe_bool(bool value);               // boolean `true`
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string invalid_length_message(std::size_t length, std::string_view expected);
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);

// ---- building blocks -----------------------------------------------------

template <typename T>
struct Tag {};

// Reads one value with a codec and gives an error without a place the place
// of this value. Every nested read goes through here.
template <typename Codec>
ReadStatus read_with(ValueSource& source, typename Codec::value_type& out) {
  ReadStatus st = Codec::read(source, out);
  if (!st) source.locate(st.error());
  return st;
}

ReadStatus read_string_value(ValueSource& s, std::string& out);
ReadStatus read_bool_value(ValueSource& s, bool& out);
ReadStatus read_f64_value(ValueSource& s, double& out);
// Integer within [min, max]; `expected` names the type ("u8", "usize").
ReadStatus read_integer_value(ValueSource& s, Integer& out, Integer min, Integer max, std::string_view expected);

template <typename I>
constexpr std::string_view integer_type_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <typename I>
ReadStatus read_integer_as(ValueSource& s, I& out, std::string_view expected) {
  Integer v;
  auto st = read_integer_value(s, v, Integer::of(static_cast<std::int64_t>(std::numeric_limits<I>::min())),
                               Integer{false, static_cast<std::uint64_t>(std::numeric_limits<I>::max())}, expected);
  if (!st) return st;
  out = v.negative ? static_cast<I>(std::uint64_t{0} - v.magnitude) : static_cast<I>(v.magnitude);
  return {};
}

// A u64 that messages call "usize" (a size).
struct Usize {
  using value_type = std::uint64_t;
  static ReadStatus read(ValueSource& s, std::uint64_t& out) { return read_integer_as(s, out, "usize"); }
  static void write(JsonWriter& out, std::uint64_t value) { out.unsigned_integer(value); }
};

// A codec that can also write its value.
template <typename Codec>
concept WritingCodec = requires(JsonWriter& out, const typename Codec::value_type& v) { Codec::write(out, v); };

// A codec that can read its value (a write-only codec, such as Pointee,
// cannot).
template <typename Codec>
concept ReadingCodec = requires(ValueSource& s, typename Codec::value_type& v) { Codec::read(s, v); };

// A field whose codec cannot write: a programming error, met on the first write.
[[noreturn]] void unwritable_field(std::string_view record, std::string_view key);

template <typename T>
struct DefaultCodec;

// Reserves a list of large elements once from a source's size hint, but only
// while what it reserves stays within kHintedBytesPerTextByte times the text
// the elements come from: a hint cannot make a short, hostile list (`[[],[]]`
// whose elements all fail) reserve far more than its text; such a list grows
// as its elements are read, like one with no hint.
inline constexpr std::size_t kHintedElementBytes = 256;  // smaller elements grow as read
inline constexpr std::size_t kHintedBytesPerTextByte = 32;
template <typename T>
void reserve_from_hint(std::vector<T>& items, std::size_t count, std::size_t text_bytes) {
  if (count <= items.capacity() || count > text_bytes * kHintedBytesPerTextByte / sizeof(T)) return;
  items.reserve(count);
}

// A list whose elements read with Codec.
template <typename Codec>
struct SeqCodec {
  using value_type = std::vector<typename Codec::value_type>;
  static ReadStatus read(ValueSource& s, value_type& out) {
    if (s.kind() != ValueKind::array) return read_fail(s.error(invalid_type_message(s.describe(), "a sequence")));
    struct Visitor final : ElementVisitor {
      value_type items;
      bool wants_size_hint() const override { return sizeof(typename Codec::value_type) >= kHintedElementBytes; }
      void size_hint(std::size_t count, std::size_t text_bytes) override {
        if (wants_size_hint()) reserve_from_hint(items, count, text_bytes);
      }
      ReadStatus element(std::size_t, ValueSource& v) override {
        items.emplace_back();
        return read_with<Codec>(v, items.back());
      }
    } visitor;
    auto st = s.read_elements(visitor);
    if (!st) return st;
    out = std::move(visitor.items);
    return {};
  }
  static void write(JsonWriter& out, const value_type& items)
    requires WritingCodec<Codec>
  {
    out.begin_array();
    for (const auto& item : items) Codec::write(out, item);
    out.end_array();
  }
};

// An optional value: null (JSON) leaves it unset, anything else reads as T.
template <typename Codec>
struct OptionalCodec {
  using value_type = std::optional<typename Codec::value_type>;
  static ReadStatus read(ValueSource& s, value_type& out) {
    if (s.kind() == ValueKind::null) {
      out.reset();
      return s.take_null();
    }
    typename Codec::value_type v{};
    auto st = read_with<Codec>(s, v);
    if (!st) return st;
    out = std::move(v);
    return {};
  }
  // Unset is null; a record field declared omit_when_unset never gets here unset.
  static void write(JsonWriter& out, const value_type& value)
    requires WritingCodec<Codec>
  {
    if (value)
      Codec::write(out, *value);
    else
      out.null();
  }
};

// ---- enumerations --------------------------------------------------------

template <typename E>
class EnumSpec {
 public:
  EnumSpec(std::initializer_list<std::pair<std::string_view, E>> entries) {
    for (const auto& [name, value] : entries) {
      names_.push_back(name);
      values_.push_back(value);
    }
  }
  // A name outside the list reads as `value` instead of failing.
  EnumSpec& unknown_as(E value) {
    unknown_ = value;
    return *this;
  }

  std::span<const std::string_view> names() const { return names_; }
  // The name of a value; empty when the value is not listed.
  std::string_view name_of(E value) const {
    for (std::size_t i = 0; i < values_.size(); ++i)
      if (values_[i] == value) return names_[i];
    return {};
  }
  std::optional<E> find(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return values_[i];
    return unknown_;
  }

  // The listed name of `value` as a string (an unlisted value writes "").
  void write(JsonWriter& out, E value) const { out.string(name_of(value)); }

  ReadStatus read(ValueSource& s, E& out) const {
    std::optional<std::size_t> fallback;
    if (unknown_) fallback = names_.size();
    auto idx = s.read_variant(names_, fallback);
    if (!idx) return read_fail(std::move(idx.error()));
    out = *idx < values_.size() ? values_[*idx] : *unknown_;
    return {};
  }

 private:
  std::vector<std::string_view> names_;
  std::vector<E> values_;
  std::optional<E> unknown_;
};

// ---- records -------------------------------------------------------------

template <typename T>
inline constexpr bool is_optional_v = false;
template <typename U>
inline constexpr bool is_optional_v<std::optional<U>> = true;

// What a record's declaration holds that does not depend on the record's
// type: the field list, its key index and its sorted order. Compiled once
// (typed_read.cpp) instead of once for every declared record; RecordSpec<T>
// adds only the typed reading and writing.
class RecordSpecCore {
 public:
  std::string_view name() const { return name_; }
  const std::string& expected() const { return expected_; }  // "struct Name"
  std::size_t size() const { return fields_.size(); }
  // The key of field `index`; empty past the last field.
  std::string_view key(std::size_t index) const { return index < fields_.size() ? fields_[index].key : std::string_view{}; }
  // Past the last field nothing is required.
  Presence presence(std::size_t index) const { return index < fields_.size() ? fields_[index].presence : Presence::optional; }
  // Index of the field whose key is exactly `key`.
  std::optional<std::size_t> find(std::string_view key) const;
  // "struct Name with k elements" ("1 element"): what the array form expects.
  std::string array_expected() const;
  // "invalid length n, expected struct Name with k elements"
  std::string length_message(std::size_t length) const;

 protected:
  // A field's reading and writing, held without its record's type; only
  // RecordSpec<T> makes and reads them, as its own FieldOps.
  struct Field {
    std::string_view key;
    Presence presence;
    Omit omit;
    std::shared_ptr<const void> ops;  // shared so that a declared RecordSpec copies cheaply
  };

  explicit RecordSpecCore(std::string_view name);
  RecordSpecCore(const RecordSpecCore& other);
  RecordSpecCore& operator=(const RecordSpecCore& other);
  ~RecordSpecCore();

  void add(Field field);
  void set_last_omit(Omit omit);

  std::string name_;
  std::string expected_;
  std::vector<Field> fields_;
  std::unordered_map<std::string_view, std::size_t> index_;  // keys are literals, so views stay valid
  std::vector<std::size_t> sorted_;  // field indices by key, ascending bytes
};

template <typename T>
class RecordSpec : public RecordSpecCore {
 public:
  // `name` is the record's name as messages give it after "struct ".
  explicit RecordSpec(std::string_view name) : RecordSpecCore(name) {}

  // Declares the next field. Key strings must outlive this RecordSpec (use literals).
  template <typename Codec = void, typename M>
  RecordSpec& field(std::string_view key, M T::*member, Presence presence = Presence::optional) {
    using C = std::conditional_t<std::is_void_v<Codec>, DefaultCodec<M>, Codec>;
    static_assert(std::is_same_v<typename C::value_type, M>, "codec does not read the member's type");
    std::shared_ptr<const FieldOps> ops = std::make_shared<const MemberField<M, C>>(member);
    add(Field{key, presence, Omit::never, std::move(ops)});
    return *this;
  }
  // Declares every field of a base record's declaration as fields of this
  // one, in the base's order: a reply that is a record plus a few keys of
  // its own is written as one flat object without declaring the record twice.
  template <typename Base>
    requires(std::is_base_of_v<Base, T> && !std::is_same_v<Base, T>)
  RecordSpec& fields_of(const RecordSpec<Base>& base) {
    for (const auto& f : base.fields_) {
      std::shared_ptr<const FieldOps> ops = std::make_shared<const BaseField<Base>>(RecordSpec<Base>::ops_of(f), f.ops);
      add(Field{f.key, f.presence, f.omit, std::move(ops)});
    }
    return *this;
  }
  // Declares the next field from an entry of a field table
  // (common/record_fields.h), its presence and write rule included.
  template <typename Codec = void, typename M>
  RecordSpec& field(const RecordField<T, M>& entry) {
    field<Codec>(entry.key, entry.member, entry.presence);
    set_last_omit(entry.omit);
    return *this;
  }
  // Declares every field of a field table, in its order.
  template <typename... M>
  RecordSpec& fields(const FieldList<RecordField<T, M>...>& table) {
    for_each_field(table, [&](const auto& entry) { field(entry); });
    return *this;
  }
  // The last declared field (an optional) is left out of written text while
  // unset, instead of being written as null.
  RecordSpec& omit_when_unset() {
    set_last_omit(Omit::when_unset);
    return *this;
  }
  // The last declared field (a flag) is written only when true.
  RecordSpec& omit_when_false() {
    set_last_omit(Omit::when_false);
    return *this;
  }
  // The last declared field (a text or list) is written only when not empty.
  RecordSpec& omit_when_empty() {
    set_last_omit(Omit::when_empty);
    return *this;
  }

  // Reads field `index` of `record` from one value (for readers that walk the
  // document themselves, such as a JSON object reader with its own checks).
  // An index past the field list (a positional array longer than the record)
  // is refused with the length error, so no caller can read past the list.
  ReadStatus read_field(std::size_t index, ValueSource& s, T& record) const {
    if (index >= fields_.size()) return read_fail(s.error(length_message(index + 1)));
    return ops_of(fields_[index]).read(s, record);
  }

  // The record as one JSON object, fields in declared order, in the
  // writer's layout. No allocation but the writer's own text.
  // A writer that asks for sorted keys gets them in ascending byte order.
  void write(JsonWriter& out, const T& record) const {
    const bool sorted = out.key_order() == JsonWriter::KeyOrder::sorted;
    out.begin_object();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[sorted ? sorted_[i] : i];
      const FieldOps& ops = ops_of(f);
      if (f.omit != Omit::never && ops.omitted(record, f.omit)) continue;
      out.key(f.key);
      ops.write(out, record, name_, f.key);
    }
    out.end_object();
  }

  ReadStatus read(ValueSource& s, T& out) const {
    switch (s.kind()) {
      case ValueKind::table:
      case ValueKind::datetime:
        return read_table(s, out);
      case ValueKind::array:
        return read_array(s, out);
      default:
        return read_fail(s.error(invalid_type_message(s.describe(), expected_)));
    }
  }

 private:
  // One field's reading and writing: built once when the record is
  // declared, then called through one virtual call per field.
  struct FieldOps {
    virtual ~FieldOps() = default;
    virtual ReadStatus read(ValueSource& s, T& record) const = 0;
    virtual void write(JsonWriter& out, const T& record, std::string_view record_name, std::string_view key) const = 0;
    virtual bool omitted(const T& record, Omit rule) const = 0;
  };
  template <typename M, typename C>
  struct MemberField final : FieldOps {
    M T::*member;
    explicit MemberField(M T::*m) : member(m) {}
    ReadStatus read(ValueSource& s, T& record) const override {
      if constexpr (ReadingCodec<C>)
        return read_with<C>(s, record.*member);
      else
        return read_fail(s.error("a field that is written, never read"));
    }
    void write(JsonWriter& out, const T& record, std::string_view record_name, std::string_view key) const override {
      if constexpr (WritingCodec<C>)
        C::write(out, record.*member);
      else
        unwritable_field(record_name, key);
    }
    bool omitted(const T& record, Omit rule) const override {
      if constexpr (is_optional_v<M> || requires(const M& m) { m.has_value(); })  // also optionals held out of line
        return rule == Omit::when_unset && !(record.*member).has_value();
      else if constexpr (std::is_same_v<M, bool>)
        return rule == Omit::when_false && !(record.*member);
      else if constexpr (requires(const M& m) { m.empty(); })
        return rule == Omit::when_empty && (record.*member).empty();
      else
        return false;
    }
  };
  // A field of a base record, reached through the base part of this one.
  template <typename Base>
  struct BaseField final : FieldOps {
    const typename RecordSpec<Base>::FieldOps* base;
    std::shared_ptr<const void> keep;  // holds `base`
    BaseField(const typename RecordSpec<Base>::FieldOps& b, std::shared_ptr<const void> k) : base(&b), keep(std::move(k)) {}
    ReadStatus read(ValueSource& s, T& record) const override { return base->read(s, static_cast<Base&>(record)); }
    void write(JsonWriter& out, const T& record, std::string_view record_name, std::string_view key) const override {
      base->write(out, static_cast<const Base&>(record), record_name, key);
    }
    bool omitted(const T& record, Omit rule) const override {
      return base->omitted(static_cast<const Base&>(record), rule);
    }
  };
  template <typename>
  friend class RecordSpec;

  // Every field's ops are this record's FieldOps, stored as such by field()
  // and fields_of(), so the cast back is exact.
  static const FieldOps& ops_of(const Field& f) { return *static_cast<const FieldOps*>(f.ops.get()); }

  ReadStatus read_table(ValueSource& s, T& out) const {
    struct Visitor final : EntryVisitor {
      const RecordSpec& spec;
      T& record;
      std::vector<bool> seen;
      Visitor(const RecordSpec& sp, T& r) : spec(sp), record(r), seen(sp.fields_.size()) {}
      ReadStatus entry(std::string_view key, ValueSource& v) override {
        auto idx = spec.find(key);
        if (!idx) return v.skip();
        if (seen[*idx]) return read_fail(v.error(duplicate_field_message(key)));
        seen[*idx] = true;
        auto st = ops_of(spec.fields_[*idx]).read(v, record);
        if (!st) {
          st.error().add_outer_key(key);
          st.error().note_field(spec.fields_[*idx].key);
        }
        return st;
      }
    } visitor(*this, out);
    auto st = s.read_entries(visitor);
    if (!st) return st;
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].presence == Presence::required && !visitor.seen[i])
        return read_fail(s.error(missing_field_message(fields_[i].key)));
    return {};
  }

  ReadStatus read_array(ValueSource& s, T& out) const {
    struct Visitor final : ElementVisitor {
      const RecordSpec& spec;
      T& record;
      std::size_t count = 0;
      Visitor(const RecordSpec& sp, T& r) : spec(sp), record(r) {}
      std::size_t max_elements() const override { return spec.fields_.size(); }
      ReadStatus element(std::size_t index, ValueSource& v) override {
        count = index + 1;
        auto st = spec.read_field(index, v, record);  // positions add no key to the path
        if (!st && index < spec.size()) st.error().note_field(spec.key(index));
        return st;
      }
    } visitor(*this, out);
    auto st = s.read_elements(visitor);
    if (!st) return st;
    for (std::size_t i = visitor.count; i < fields_.size(); ++i)
      if (fields_[i].presence != Presence::optional)
        return read_fail(s.error(length_message(i)));
    return {};
  }

};

// ---- default codecs ------------------------------------------------------

template <typename T>
concept DeclaredRecord = requires { { record_spec(Tag<T>{}) }; };
template <typename T>
concept DeclaredEnum = requires { { enum_spec(Tag<T>{}) }; };
template <typename T>
concept OwnReader = requires(ValueSource& s, T& v) {
  { read_value(Tag<T>{}, s, v) } -> std::same_as<ReadStatus>;
};

template <typename T>
struct is_vector : std::false_type {};
template <typename U, typename A>
struct is_vector<std::vector<U, A>> : std::true_type {};
template <typename T>
struct is_optional : std::false_type {};
template <typename U>
struct is_optional<std::optional<U>> : std::true_type {};

template <typename T>
concept OwnWriter = requires(JsonWriter& out, const T& v) { write_value(Tag<T>{}, out, v); };

// Whether DefaultCodec<T> can write a T.
template <typename T>
constexpr bool default_writable() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || std::is_arithmetic_v<T>)
    return true;
  else if constexpr (is_vector<T>::value || is_optional<T>::value)
    return default_writable<typename T::value_type>();
  else
    return DeclaredRecord<T> || DeclaredEnum<T> || OwnWriter<T>;
}
template <typename T>
concept DefaultWritable = default_writable<T>();

template <typename T>
struct DefaultCodec {
  using value_type = T;
  static ReadStatus read(ValueSource& s, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
      return read_string_value(s, out);
    } else if constexpr (std::is_same_v<T, bool>) {
      return read_bool_value(s, out);
    } else if constexpr (std::is_integral_v<T>) {
      return read_integer_as(s, out, integer_type_name<T>());
    } else if constexpr (std::is_same_v<T, double>) {
      return read_f64_value(s, out);
    } else if constexpr (is_vector<T>::value) {
      return SeqCodec<DefaultCodec<typename T::value_type>>::read(s, out);
    } else if constexpr (is_optional<T>::value) {
      return OptionalCodec<DefaultCodec<typename T::value_type>>::read(s, out);
    } else if constexpr (DeclaredRecord<T>) {
      return record_spec(Tag<T>{}).read(s, out);
    } else if constexpr (DeclaredEnum<T>) {
      return enum_spec(Tag<T>{}).read(s, out);
    } else {
      static_assert(OwnReader<T>, "no reader for this field type: declare record_spec, enum_spec or read_value");
      return read_value(Tag<T>{}, s, out);
    }
  }
  static void write(JsonWriter& out, const T& value)
    requires DefaultWritable<T>
  {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      out.string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
      out.boolean(value);
    } else if constexpr (std::is_integral_v<T>) {
      out.integer(value);
    } else if constexpr (std::is_same_v<T, double>) {
      out.floating(value);
    } else if constexpr (is_vector<T>::value) {
      SeqCodec<DefaultCodec<typename T::value_type>>::write(out, value);
    } else if constexpr (is_optional<T>::value) {
      OptionalCodec<DefaultCodec<typename T::value_type>>::write(out, value);
    } else if constexpr (DeclaredRecord<T>) {
      record_spec(Tag<T>{}).write(out, value);
    } else if constexpr (DeclaredEnum<T>) {
      enum_spec(Tag<T>{}).write(out, value);
    } else {
      write_value(Tag<T>{}, out, value);
    }
  }
};

// Reads a whole value as T (a record, list or anything DefaultCodec knows).
template <typename T>
ReadStatus read_value_as(ValueSource& s, T& out) {
  return read_with<DefaultCodec<T>>(s, out);
}

// A field that points at a value some other object owns, written as that
// value (null for none) and never read: a payload record can wrap records
// that already exist without copying them.
template <typename T>
struct Pointee {
  using value_type = const T*;
  static void write(JsonWriter& out, const T* value) {
    if (value)
      DefaultCodec<T>::write(out, *value);
    else
      out.null();
  }
};

// Writes a whole value of T (a record, list or anything DefaultCodec knows).
template <typename T>
void write_value_as(JsonWriter& out, const T& value) {
  DefaultCodec<T>::write(out, value);
}

// A declared record (or any value DefaultCodec writes) as JSON text.
template <typename T>
std::string write_json(const T& value, JsonWriter::Style style = JsonWriter::Style::compact) {
  JsonWriter out(style);
  write_value_as(out, value);
  return out.take();
}

}  // namespace quarnel::common
