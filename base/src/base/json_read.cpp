/*
 * Turns JSON text into a Json value and JSON values into typed fields, with failures returned as
 * Error texts. Text goes through parse_checked, where nlohmann's SAX parser drives
 * CheckedDomBuilder. A record is read by a RecordReader: setters are registered first, then a read
 * call matches them to an object's keys or an array's positions. Enumerations are resolved to an
 * index into the caller's variant list, and the variant returned may point into the source value,
 * which has to outlive it.
 */
#include "base/json_read.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <unordered_set>

#include "base/utf8.h"

namespace nv {
namespace {

// Builds the value through nlohmann's own DOM builder while watching nesting depth and, when
// asked, keys repeated within one object. Parse errors are recorded, never thrown.
class CheckedDomBuilder {
 public:
  using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // dom_ builds straight into result, so result must outlive the builder and may be half-built
  // after a refused parse; parse_checked then returns only the error.
  CheckedDomBuilder(Json& result, RepeatedKeys repeated,
                    std::set<std::string>* repeated_members = nullptr)
      : dom_(result, /*allow_exceptions=*/false),
        repeated_(repeated),
        repeated_members_(repeated_members) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t n) {
    if (!enter()) return false;
    // One set of keys per open object, pushed here and popped in end_object, so the same key in
    // two nested objects is no repeat. Arrays push none, as they have no keys of their own.
    if (watch_keys()) keys_.emplace_back();
    if (depth_ == 1) top_is_object_ = true;
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    // At depth 1 a key can only belong to the outermost object, so member_ stays put while deeper
    // keys are read. In {"a":{"x":1,"x":2},"b":3} the second x arrives at depth 2 with member_
    // still a, and only a is noted.
    if (depth_ == 1) member_ = k;
    if (watch_keys() && !keys_.back().insert(k).second) {
      if (repeated_ == RepeatedKeys::kRefuse) {
        // The parser stops on false without calling parse_error, so the text has to be set before
        // returning.
        error_ = duplicate_field_error(k).message();
        return false;
      }
      // Inside a top-level object: the member this key belongs to, or the repeated member itself.
      if (top_is_object_) repeated_members_->insert(member_);
    }
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    if (watch_keys()) keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // nlohmann starts its texts with a bracketed tag: "[json.exception.parse_error.101] parse
    // error at ..." is cut to "parse error at ...". A text without the tag is kept whole.
    std::string_view text(e.what());
    if (!text.empty() && text.front() == '[') {
      const size_t end = text.find("] ");
      if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    // The parser quotes what it last read, which may be any bytes.
    error_ = utf8_lossy(text);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    // Counts objects and arrays together: the 128th open level passes, the 129th fails. The count
    // is not restored on failure, since false ends the parse.
    if (++depth_ > kMaxJsonDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }

  bool watch_keys() const {
    // Plain last-wins parsing with no set to fill skips the bookkeeping and leaves keys_ empty, so
    // this must be tested before keys_.back() is used.
    return repeated_ == RepeatedKeys::kRefuse || repeated_members_ != nullptr;
  }

  DomParser dom_;
  RepeatedKeys repeated_;
  std::set<std::string>* repeated_members_;
  bool top_is_object_ = false;
  std::string member_;  // the top-level object's member being read
  size_t depth_ = 0;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string error_;
};

// The kind decides the error before the range does: for a u16, 70000 is an invalid value, while
// 7.0 is an invalid type although it is whole.
Result<uint64_t> read_unsigned(const Json& value, uint64_t max, std::string_view expected) {
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > max) return invalid_value_error(value, expected);
    return v;
  }
  // is_number_integer is also true for unsigned numbers, so this test has to come second; read as
  // int64_t, a value above that type's maximum would turn negative.
  if (value.is_number_integer()) {
    // nlohmann keeps "-0" as a signed zero; it is in range.
    const int64_t v = value.get<int64_t>();
    // Without the sign test, -1 cast to uint64_t would be the largest value and pass when max is
    // the 64-bit limit.
    if (v < 0 || static_cast<uint64_t>(v) > max) return invalid_value_error(value, expected);
    return static_cast<uint64_t>(v);
  }
  return invalid_type_error(value, expected);
}

std::string backquoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('`');
  out.append(text);
  out.push_back('`');
  return out;
}

Result<Json> parse_checked(std::string_view text, RepeatedKeys repeated,
                           std::set<std::string>* repeated_members) {
  Json result;
  CheckedDomBuilder builder(result, repeated, repeated_members);
  bool ok = false;
  try {
    // Syntax errors come back as false with the text in the builder; the catch is for what is
    // still thrown, such as a failed allocation.
    ok = Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return Error(utf8_lossy(e.what()));
  }
  if (!ok) {
    return Error(builder.error().empty() ? std::string("invalid JSON text") : builder.error());
  }
  return result;
}

}  // namespace

// ---- Parsing ---------------------------------------------------------------------------------

Result<Json> parse_json(std::string_view text, RepeatedKeys repeated) {
  return parse_checked(text, repeated, nullptr);
}

Result<Json> parse_json_noting_repeats(std::string_view text,
                                       std::set<std::string>& repeated_members) {
  // Names left from an earlier call are dropped. A parse that fails keeps the names noted up to
  // that point, so the set describes the whole text only with a successful result.
  repeated_members.clear();
  return parse_checked(text, RepeatedKeys::kLastWins, &repeated_members);
}

// ---- Error texts -----------------------------------------------------------------------------

std::string describe_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form; they are then laid out in
  // fixed notation so that no exponent ever appears.
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same double;
  // at most 17 digits, a sign, a point and an exponent fit easily in the buffer.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus but no plus, so the plus of an exponent such as e+20 is stepped
  // over.
  const char* exp_begin = exp_text.data() + (exp_text.front() == '+' ? 1 : 0);
  std::from_chars(exp_begin, exp_text.data() + exp_text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  // The exponent is the place of the first of n digits. 1.5e+01 has digits 15 and exponent 1, so
  // no zeros are added and 15.0 results; 1e+20 gets 20 zeros. Zero itself is 0e+00 and gives 0.0.
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exponent - (n - 1)), '0');
    out += ".0";
  } else if (exponent >= 0) {
    // The point falls inside the digits: 1.235e+02 has digits 1235 and exponent 2, so three go
    // before it, giving 123.5.
    out.append(digits, 0, static_cast<size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exponent + 1));
  } else {
    out += "0.";
    // The first digit sits at decimal place -exponent: 1e-07 puts six zeros after the point and
    // gives 0.0000001.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + describe_float(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + debug_quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unit";
}

Error missing_field_error(std::string_view key) {
  return Error("missing field " + backquoted(key));
}

Error duplicate_field_error(std::string_view key) {
  return Error("duplicate field " + backquoted(key));
}

Error invalid_length_error(uint64_t length, std::string_view expected) {
  return Error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Error invalid_type_error(const Json& value, std::string_view expected) {
  return invalid_type_error_described(describe_json_value(value), expected);
}

Error invalid_type_error_described(std::string_view description, std::string_view expected) {
  return Error("invalid type: " + std::string(description) + ", expected " + std::string(expected));
}

Error invalid_value_error(const Json& value, std::string_view expected) {
  return invalid_value_error_described(describe_json_value(value), expected);
}

Error invalid_value_error_described(std::string_view description, std::string_view expected) {
  return Error("invalid value: " + std::string(description) + ", expected " +
               std::string(expected));
}

std::string expected_variants_text(std::span<const std::string_view> variants) {
  switch (variants.size()) {
    case 0:
      return "no variants";
    case 1:
      return backquoted(variants[0]);
    case 2:
      return backquoted(variants[0]) + " or " + backquoted(variants[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) out += ", ";
        out += backquoted(variants[i]);
      }
      return out;
    }
  }
}

Error unknown_variant_error(std::string_view tag, std::span<const std::string_view> variants) {
  return Error("unknown variant " + backquoted(tag) + ", expected " +
               expected_variants_text(variants));
}

std::string struct_length_text(std::string_view struct_name, size_t fields) {
  return "struct " + std::string(struct_name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

// ---- Field readers ---------------------------------------------------------------------------

Result<uint16_t> read_u16(const Json& value) {
  auto r = read_unsigned(value, std::numeric_limits<uint16_t>::max(), "u16");
  if (!r.ok()) return std::move(r).error();
  return static_cast<uint16_t>(r.value());
}

Result<uint32_t> read_u32(const Json& value) {
  auto r = read_unsigned(value, std::numeric_limits<uint32_t>::max(), "u32");
  if (!r.ok()) return std::move(r).error();
  return static_cast<uint32_t>(r.value());
}

Result<uint64_t> read_u64(const Json& value) {
  return read_unsigned(value, std::numeric_limits<uint64_t>::max(), "u64");
}

Result<size_t> read_usize(const Json& value) {
  auto r = read_unsigned(value, std::numeric_limits<size_t>::max(), "usize");
  if (!r.ok()) return std::move(r).error();
  return static_cast<size_t>(r.value());
}

Result<int32_t> read_i32(const Json& value) {
  constexpr std::string_view kExpected = "i32";
  if (value.is_number_unsigned()) {
    // Compared as unsigned before the cast, so 2147483648 is refused instead of wrapping to a
    // negative number.
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return invalid_value_error(value, kExpected);
    }
    return static_cast<int32_t>(v);
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      return invalid_value_error(value, kExpected);
    }
    return static_cast<int32_t>(v);
  }
  return invalid_type_error(value, kExpected);
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return invalid_type_error(value, "a boolean");
  return value.get<bool>();
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return invalid_type_error(value, "a string");
  return value.get<std::string>();
}

Result<Json> read_raw(const Json& value) {
  return value;
}

// ---- Records ---------------------------------------------------------------------------------

RecordReader::RecordReader(std::string_view struct_name)
    : type_text_("struct " + std::string(struct_name)), struct_name_(struct_name) {}

// struct_name_ stays empty, which tells add to leave the given length text alone; fields
// registered later do not change its count.
RecordReader::RecordReader(std::string type_text, std::string length_text)
    : type_text_(std::move(type_text)), length_text_(std::move(length_text)) {}

RecordReader& RecordReader::add(std::string_view key, Presence presence,
                                std::function<Result<void>(const Json&)> set) {
  // The field keeps only a view of the key, and the setters made by the public methods hold a
  // reference to their target, so both must live until the last read.
  fields_.push_back(Field{key, presence, std::move(set)});
  if (!struct_name_.empty()) length_text_ = struct_length_text(struct_name_, fields_.size());
  return *this;
}

Result<void> RecordReader::read(const Json& value) const {
  if (value.is_object()) return read_object(value.get_ref<const Json::object_t&>());
  if (value.is_array()) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    return read_elements(std::span<const Json>(elements.data(), elements.size()),
                         ExtraElements::kFewerInArray);
  }
  return invalid_type_error(value, type_text_);
}

Result<void> RecordReader::read_object(const Json::object_t& object) const {
  // Records have at most a few dozen fields: a linear match per key is cheaper than any index.
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& [key, value] : object) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key != key) continue;
      // Values are set as the keys come, so a failure leaves earlier targets already written. It
      // also means a bad value is reported ahead of a missing required field.
      auto r = fields_[i].set(value);
      if (!r.ok()) return std::move(r).error();
      seen[i] = true;
      break;
    }
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    // A missing key that is not required runs no setter, so its target keeps whatever it held
    // before the read, also for an optional field.
    if (!seen[i] && fields_[i].presence == Presence::kRequired) {
      return missing_field_error(fields_[i].key);
    }
  }
  return {};
}

Result<void> RecordReader::read_elements(std::span<const Json> elements,
                                         ExtraElements extra) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i < elements.size()) {
      auto r = fields_[i].set(elements[i]);
      if (!r.ok()) return std::move(r).error();
    } else if (fields_[i].presence != Presence::kDefault) {
      // i is the field's position, not the array's size. With a required, a defaulted and a
      // required field, the array [1] passes over the second and fails at the third with length 2.
      return invalid_length_error(i, length_text_);
    }
  }
  // Checked last, so a bad element among the known fields is reported before the surplus.
  if (elements.size() > fields_.size()) {
    if (extra == ExtraElements::kFewerInArray) {
      return invalid_length_error(elements.size(), "fewer elements in array");
    }
    return check_sequence_used(elements, fields_.size());
  }
  return {};
}

Result<void> check_sequence_used(std::span<const Json> elements, size_t used) {
  if (elements.size() <= used) return {};
  return invalid_length_error(elements.size(),
                              used == 1 ? std::string("1 element in sequence")
                                        : std::to_string(used) + " elements in sequence");
}

// ---- Enumerations ----------------------------------------------------------------------------

Result<size_t> variant_index(std::string_view tag, std::span<const std::string_view> variants) {
  // The result is a position in the caller's list, so reordering that list changes what an index
  // means.
  for (size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == tag) return i;
  }
  return unknown_variant_error(tag, variants);
}

Result<size_t> read_variant_identifier(const Json& value,
                                       std::span<const std::string_view> variants) {
  if (!value.is_string()) return invalid_type_error(value, "variant identifier");
  return variant_index(value.get_ref<const std::string&>(), variants);
}

Result<ExternalVariant> read_external_variant(const Json& value,
                                              std::span<const std::string_view> variants) {
  if (value.is_string()) {
    auto index = variant_index(value.get_ref<const std::string&>(), variants);
    if (!index.ok()) return std::move(index).error();
    // Null content marks the bare name, which keeps it apart from {"name": null}, where content
    // points to a null value.
    return ExternalVariant{index.value(), nullptr};
  }
  if (value.is_object()) {
    const auto& object = value.get_ref<const Json::object_t&>();
    if (object.size() != 1) {
      return invalid_value_error_described("map", "map with a single key");
    }
    const auto& [name, content] = *object.begin();
    auto index = variant_index(name, variants);
    if (!index.ok()) return std::move(index).error();
    // content points into value and is not copied, so value must outlive the returned variant.
    return ExternalVariant{index.value(), &content};
  }
  return invalid_type_error(value, "string or map");
}

Result<size_t> read_unit_variant(const Json& value, std::span<const std::string_view> variants,
                                 UnitContent content) {
  auto variant = read_external_variant(value, variants);
  if (!variant.ok()) return std::move(variant).error();
  const Json* c = variant->content;
  // A bare name and {"name": null} are equal here. {"name": {}} passes only with kNullOrEmptyMap,
  // and {"name": {"k": 1}} fails in either mode.
  if (c != nullptr && !c->is_null()) {
    const bool empty_map = c->is_object() && c->empty();
    if (!(empty_map && content == UnitContent::kNullOrEmptyMap)) {
      return invalid_type_error(*c, "unit");
    }
  }
  return variant->index;
}

Result<const Json::object_t*> struct_variant_content(const ExternalVariant& variant) {
  constexpr std::string_view kExpected = "struct variant";
  if (variant.content == nullptr) return invalid_type_error_described("unit variant", kExpected);
  if (!variant.content->is_object()) return invalid_type_error(*variant.content, kExpected);
  return &variant.content->get_ref<const Json::object_t&>();
}

Result<InternalVariant> read_internal_variant(const Json& value, std::string_view tag_key,
                                              std::span<const std::string_view> variants,
                                              std::string_view enum_text) {
  if (value.is_object()) {
    const auto& object = value.get_ref<const Json::object_t&>();
    const auto it = object.find(std::string(tag_key));
    if (it == object.end()) return missing_field_error(tag_key);
    auto index = read_variant_identifier(it->second, variants);
    if (!index.ok()) return std::move(index).error();
    // The whole object is passed on with the tag still in it; a record reader that has no field of
    // that key skips it as unknown.
    return InternalVariant{index.value(), &object, {}};
  }
  if (value.is_array()) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    // An empty array has no first element to hold the tag, so it counts as a missing tag field
    // rather than a bad length.
    if (elements.empty()) return missing_field_error(tag_key);
    auto index = read_variant_identifier(elements[0], variants);
    if (!index.ok()) return std::move(index).error();
    // The span leaves out the tag, so positions and lengths in later errors count from the first
    // field. An array of one element gives an empty span.
    return InternalVariant{index.value(), nullptr,
                           std::span<const Json>(elements.data() + 1, elements.size() - 1)};
  }
  return invalid_type_error(value, enum_text);
}

Result<void> read_variant_fields(const InternalVariant& variant, const RecordReader& reader) {
  if (variant.object != nullptr) return reader.read_object(*variant.object);
  return reader.read_elements(variant.elements, ExtraElements::kInSequence);
}

Result<void> read_unit_variant_fields(const InternalVariant& variant) {
  if (variant.object != nullptr) return {};
  // The tag is already off, so an array of the tag and one more value gives "invalid length 1,
  // expected 0 elements in sequence".
  return check_sequence_used(variant.elements, 0);
}

}  // namespace nv
