// The one reader toolkit of every JSON record: parsing text into a value (repeated keys either
// resolved, the last one winning, or refused), the error texts that reading produces word for
// word, and field readers by type, records in object and array form, and the enumerations in
// their three encodings (unit names, external tags, internal tags). Pure functions; any thread.
//
// Error texts (the values described by describe_json_value):
//   missing field `K`
//   invalid length N, expected E          (E a length text, "fewer elements in array",
//                                         "a tuple of size 2" or "K elements in sequence")
//   invalid type: D, expected E
//   invalid value: D, expected E
//   unknown variant `T`, expected `a` | `a` or `b` | one of `a`, `b`, `c`
//   duplicate field `K`                   (parsing with RepeatedKeys::kRefuse)
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_write.h"
#include "base/result.h"

namespace nv {

// ---- Parsing ---------------------------------------------------------------------------------

enum class RepeatedKeys {
  kLastWins,  // the parsed object keeps the last occurrence of a key
  kRefuse,    // a key given twice in one object fails with "duplicate field `K`"
};

// Values nested deeper than this are refused ("recursion limit exceeded"): copying, comparing
// and printing a value recurse, and no record comes near it.
inline constexpr size_t kMaxJsonDepth = 128;

// Parses one JSON text (surrounding whitespace allowed, nothing after the value). Numbers keep
// their kind: unsigned, negative integer or floating point; integers beyond 64 bits and anything
// with a fraction or exponent are floating point. Errors carry the parser's own text (with line
// and column), never an exception.
Result<Json> parse_json(std::string_view text, RepeatedKeys repeated = RepeatedKeys::kLastWins);

// Parses as parse_json with the last occurrence of a key winning, and names the members of a
// top-level object that held a key given twice: a member with such a key anywhere inside its
// value, or a member the object itself names twice. A reader that refuses repeated keys in one
// member can then refuse that member alone and read the rest.
Result<Json> parse_json_noting_repeats(std::string_view text,
                                       std::set<std::string>& repeated_members);

// ---- Error texts -----------------------------------------------------------------------------

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"a\\\"b\"",
// "sequence", "map".
std::string describe_json_value(const Json& value);
// The shortest form that reads back as the same double, in fixed notation, a whole number
// keeping one decimal: 3.0, 1.5, 100000000000000000000.0, 0.0000001.
std::string describe_float(double value);

Error missing_field_error(std::string_view key);
Error duplicate_field_error(std::string_view key);
Error invalid_length_error(uint64_t length, std::string_view expected);
Error invalid_type_error(const Json& value, std::string_view expected);
// For a description that is not a JSON value ("unit variant").
Error invalid_type_error_described(std::string_view description, std::string_view expected);
Error invalid_value_error(const Json& value, std::string_view expected);
Error invalid_value_error_described(std::string_view description, std::string_view expected);
Error unknown_variant_error(std::string_view tag, std::span<const std::string_view> variants);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants_text(std::span<const std::string_view> variants);

// "struct Foo with 3 elements" / "... with 1 element".
std::string struct_length_text(std::string_view struct_name, size_t fields);

// ---- Field readers ---------------------------------------------------------------------------

// Integers: an unsigned or negative JSON integer outside the range gives the invalid-value text,
// a floating-point number (also a whole one) or a non-number the invalid-type text; the expected
// text is "u16", "u32", "u64", "usize" or "i32".
Result<uint16_t> read_u16(const Json& value);
Result<uint32_t> read_u32(const Json& value);
Result<uint64_t> read_u64(const Json& value);
Result<size_t> read_usize(const Json& value);
Result<int32_t> read_i32(const Json& value);
Result<bool> read_bool(const Json& value);           // "a boolean"
Result<std::string> read_string(const Json& value);  // "a string"
Result<Json> read_raw(const Json& value);            // any value, copied

// A reader of one field type: a callable `Result<T>(const Json&)`.
template <typename F>
using ReaderResult = typename std::invoke_result_t<F, const Json&>;
template <typename F>
using ReaderValue = std::remove_cvref_t<decltype(std::declval<ReaderResult<F>>().value())>;

// Optional T: null is absent, anything else read as T.
template <typename F>
Result<std::optional<ReaderValue<F>>> read_optional(const Json& value, F&& read) {
  if (value.is_null()) return std::optional<ReaderValue<F>>();
  auto r = read(value);
  if (!r.ok()) return std::move(r).error();
  return std::optional<ReaderValue<F>>(std::move(r).value());
}

// List of T: an array ("a sequence"), elements read in order, the first bad one ending the read.
template <typename F>
Result<std::vector<ReaderValue<F>>> read_list(const Json& value, F&& read) {
  if (!value.is_array()) return invalid_type_error(value, "a sequence");
  std::vector<ReaderValue<F>> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    auto r = read(element);
    if (!r.ok()) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// Pair: an array of exactly two elements, read in order ("a tuple of size 2").
template <typename FA, typename FB>
Result<std::pair<ReaderValue<FA>, ReaderValue<FB>>> read_pair(const Json& value, FA&& read_a,
                                                              FB&& read_b) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (!value.is_array()) return invalid_type_error(value, kExpected);
  const auto& elements = value.get_ref<const Json::array_t&>();
  if (elements.empty()) return invalid_length_error(0, kExpected);
  auto a = read_a(elements[0]);
  if (!a.ok()) return std::move(a).error();
  if (elements.size() < 2) return invalid_length_error(1, kExpected);
  auto b = read_b(elements[1]);
  if (!b.ok()) return std::move(b).error();
  if (elements.size() > 2) return invalid_length_error(elements.size(), "fewer elements in array");
  return std::pair<ReaderValue<FA>, ReaderValue<FB>>(std::move(a).value(), std::move(b).value());
}

// ---- Records ---------------------------------------------------------------------------------

// How the array form ends when it has more elements than the record has fields.
enum class ExtraElements {
  kFewerInArray,  // "invalid length N, expected fewer elements in array" (a record on its own)
  kInSequence,    // "invalid length N, expected K elements in sequence" (a variant's fields)
};

// Reads one record from an object or an array of its fields in declaration order. Fields are
// registered in declaration order, each bound to where its value goes:
//   required           the key must be present, the element must exist;
//   optional           null or a missing key is absent; the array element must exist (null ok);
//   optional_defaulted null or a missing key is absent; the array may end before it;
//   defaulted          a missing key keeps the target's current value (its default), the array
//                      may end before it; null is read by the field's type.
// Object: keys read in the object's (byte) order, unknown keys ignored with their values, the
// first bad value ends the read, then the first missing required field in declaration order.
// Array: one element per field; ending before a field without default gives "invalid length i,
// expected <length text>", with i that field's position; extra elements are refused after the
// record's own were read. Any other value: "invalid type: D, expected <type text>".
// A reader is built fresh for each read (it holds references to the targets).
class RecordReader {
 public:
  // Texts "struct <name>" and "struct <name> with N elements".
  explicit RecordReader(std::string_view struct_name);
  // Explicit texts, for variants ("struct variant RoleState::Attach with 3 elements").
  RecordReader(std::string type_text, std::string length_text);

  template <typename T, typename F>
  RecordReader& required(std::string_view key, T& target, F read) {
    return add(key, Presence::kRequired, [&target, read](const Json& v) -> Result<void> {
      auto r = read(v);
      if (!r.ok()) return std::move(r).error();
      target = std::move(r).value();
      return {};
    });
  }

  template <typename T, typename F>
  RecordReader& optional(std::string_view key, std::optional<T>& target, F read) {
    return add(key, Presence::kOptional, optional_setter(target, read));
  }

  template <typename T, typename F>
  RecordReader& optional_defaulted(std::string_view key, std::optional<T>& target, F read) {
    return add(key, Presence::kDefault, optional_setter(target, read));
  }

  template <typename T, typename F>
  RecordReader& defaulted(std::string_view key, T& target, F read) {
    return add(key, Presence::kDefault, [&target, read](const Json& v) -> Result<void> {
      auto r = read(v);
      if (!r.ok()) return std::move(r).error();
      target = std::move(r).value();
      return {};
    });
  }

  Result<void> read(const Json& value) const;
  Result<void> read_object(const Json::object_t& object) const;
  Result<void> read_elements(std::span<const Json> elements, ExtraElements extra) const;

  const std::string& type_text() const { return type_text_; }
  const std::string& length_text() const { return length_text_; }

 private:
  enum class Presence { kRequired, kOptional, kDefault };
  struct Field {
    std::string_view key;
    Presence presence;
    std::function<Result<void>(const Json&)> set;
  };

  template <typename T, typename F>
  static std::function<Result<void>(const Json&)> optional_setter(std::optional<T>& target,
                                                                  F read) {
    return [&target, read](const Json& v) -> Result<void> {
      if (v.is_null()) {
        target.reset();
        return {};
      }
      auto r = read(v);
      if (!r.ok()) return std::move(r).error();
      target = std::move(r).value();
      return {};
    };
  }

  RecordReader& add(std::string_view key, Presence presence,
                    std::function<Result<void>(const Json&)> set);

  std::string type_text_;
  std::string length_text_;
  std::string struct_name_;  // empty when the texts were given explicitly
  std::vector<Field> fields_;
};

// "invalid length N, expected K elements in sequence" when `elements` holds more than `used`.
Result<void> check_sequence_used(std::span<const Json> elements, size_t used);

// ---- Enumerations ----------------------------------------------------------------------------

// The index of `tag` among `variants`, or the unknown-variant text.
Result<size_t> variant_index(std::string_view tag, std::span<const std::string_view> variants);

// A variant identifier given as a value: a string naming a variant ("invalid type: D, expected
// variant identifier" for anything else).
Result<size_t> read_variant_identifier(const Json& value,
                                       std::span<const std::string_view> variants);

// An externally tagged enumeration: a string (a variant with no content) or an object with
// exactly one key, the variant's name, whose value is the content. Errors, in order: not a string
// or object ("string or map"), an object without exactly one key ("invalid value: map, expected
// map with a single key"), an unknown name.
struct ExternalVariant {
  size_t index = 0;
  const Json* content = nullptr;  // null for the bare string form
};
Result<ExternalVariant> read_external_variant(const Json& value,
                                              std::span<const std::string_view> variants);

// Where the content of a unit variant may also be an empty object (the variant sits inside an
// internally tagged record, whose fields are buffered first) or only null.
enum class UnitContent { kNullOnly, kNullOrEmptyMap };

// A unit enumeration by name: "name", or {"name": null} ("invalid type: D, expected unit" for
// other content).
Result<size_t> read_unit_variant(const Json& value, std::span<const std::string_view> variants,
                                 UnitContent content = UnitContent::kNullOnly);

// The content of an externally tagged struct variant: it must be an object ("invalid type: D,
// expected struct variant"; the bare string form is "unit variant").
Result<const Json::object_t*> struct_variant_content(const ExternalVariant& variant);

// An internally tagged enumeration: an object whose key `tag_key` names the variant, the other
// keys being the variant's fields; or an array whose first element names it, the further ones
// being the fields in order. `enum_text` is e.g. "internally tagged enum HostStatus".
struct InternalVariant {
  size_t index = 0;
  const Json::object_t* object = nullptr;  // object form: the whole object
  std::span<const Json> elements;          // array form: the elements after the tag
};
Result<InternalVariant> read_internal_variant(const Json& value, std::string_view tag_key,
                                              std::span<const std::string_view> variants,
                                              std::string_view enum_text);
// Reads the fields of an internally tagged variant by `reader` (a record reader of the variant's
// fields) from either form; extra array elements give the "elements in sequence" text.
Result<void> read_variant_fields(const InternalVariant& variant, const RecordReader& reader);
// For a variant without fields: the object's other keys are ignored; the array must end.
Result<void> read_unit_variant_fields(const InternalVariant& variant);

}  // namespace nv
