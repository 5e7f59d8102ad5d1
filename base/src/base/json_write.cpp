/*
 * Builds JSON text by appending to strings, with one escaping routine behind both object writers.
 * The ordered writer sends each field straight to the caller's string, while the sorted writer
 * gathers values in its own buffer and arranges them by key when finished. Whole values are
 * printed by nlohmann, and only after a failure is the value walked again to locate the bad byte.
 * The quoted debug form has its own escapes, some of which are not JSON.
 */
#include "base/json_write.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "base/utf8.h"

namespace nv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

template <typename Int>
void append_integer(std::string& out, Int value) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the conversion
  // always fits and its error code needs no test. Nothing is terminated; r.ptr marks the end.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// The string as printing a value with ill-formed UTF-8 replaced gives it.
void append_json_string_replacing(std::string& out, std::string_view text) {
  if (utf8_valid(text)) {
    append_json_string(out, text);
  } else {
    append_json_string(out, utf8_lossy(text));
  }
}

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the rest reads on its own.
std::string strip_exception_prefix(const char* what) {
  std::string_view text(what);
  if (!text.empty() && text.front() == '[') {
    const size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the test below 0x20 and
    // index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

JsonTextObject::JsonTextObject(std::string& out) : out_(out) {
  out_.push_back('{');
}

// The comma goes before every key but the first, so finish() has no trailing one to remove. The
// caller must append exactly one value right after this.
void JsonTextObject::key(std::string_view key) {
  if (!first_) out_.push_back(',');
  first_ = false;
  append_json_string(out_, key);
  out_.push_back(':');
}

void JsonTextObject::string_field(std::string_view k, std::string_view value) {
  key(k);
  append_json_string(out_, value);
}

void JsonTextObject::unsigned_field(std::string_view k, uint64_t value) {
  key(k);
  append_integer(out_, value);
}

void JsonTextObject::signed_field(std::string_view k, int64_t value) {
  key(k);
  append_integer(out_, value);
}

void JsonTextObject::bool_field(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
}

void JsonTextObject::null_field(std::string_view k) {
  key(k);
  out_ += "null";
}

void JsonTextObject::raw_field(std::string_view k, std::string_view json_text) {
  key(k);
  out_ += json_text;
}

void JsonTextObject::finish() {
  out_.push_back('}');
}

// Offsets are kept because text_ may move as it grows. The end is provisional until end() sets it
// on the last field, so each begin() needs its end() before the next one. Adding 12 and then true
// gives the ranges 0 to 2 and 2 to 6.
void JsonSortedText::begin(std::string_view key) {
  fields_.push_back(Field{key, text_.size(), text_.size()});
}

void JsonSortedText::string_field(std::string_view key, std::string_view value) {
  begin(key);
  append_json_string_replacing(text_, value);
  end();
}

void JsonSortedText::unsigned_field(std::string_view key, uint64_t value) {
  begin(key);
  append_integer(text_, value);
  end();
}

void JsonSortedText::signed_field(std::string_view key, int64_t value) {
  begin(key);
  append_integer(text_, value);
  end();
}

void JsonSortedText::bool_field(std::string_view key, bool value) {
  begin(key);
  text_ += value ? "true" : "false";
  end();
}

void JsonSortedText::null_field(std::string_view key) {
  begin(key);
  text_ += "null";
  end();
}

void JsonSortedText::string_list_field(std::string_view key,
                                       const std::vector<std::string>& values) {
  begin(key);
  text_.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text_.push_back(',');
    append_json_string_replacing(text_, values[i]);
  }
  text_.push_back(']');
  end();
}

void JsonSortedText::raw_field(std::string_view key, std::string_view json_text) {
  begin(key);
  text_ += json_text;
  end();
}

// Only the field records are sorted; the values stay put in text_. With b = 1 added before a = 22,
// text_ is 122, b covers 0 to 1 and a covers 1 to 3, so the output is {"a":22,"b":1}. With no
// fields it is {}.
void JsonSortedText::finish(std::string& out) {
  // Most writers add their fields in order already; the sort then only confirms it.
  std::stable_sort(fields_.begin(), fields_.end(),
                   [](const Field& a, const Field& b) { return a.key < b.key; });
  out.push_back('{');
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, fields_[i].key);
    out.push_back(':');
    out.append(text_, fields_[i].begin, fields_[i].end - fields_[i].begin);
  }
  out.push_back('}');
}

namespace {

// The first ill-formed byte of the first string (key or value) in printing order, as
// "invalid UTF-8 byte at index N: 0xHH" with N its index in that string; empty when every string
// is UTF-8. The printer's own text names the byte at which it noticed, which after a lead byte
// is the one that follows the bad sequence.
std::string first_bad_utf8(const Json& value) {
  // i stays at the start of a sequence, so the byte reported is the first of the bad one: the
  // bytes a, 0xFF, b give index 1 and 0xFF.
  auto in_text = [](std::string_view text) -> std::string {
    for (size_t i = 0; i < text.size();) {
      const Utf8Step step = utf8_step(text.substr(i));
      if (!step.valid) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::string out = "invalid UTF-8 byte at index " + std::to_string(i) + ": 0x";
        out.push_back("0123456789ABCDEF"[byte >> 4]);
        out.push_back("0123456789ABCDEF"[byte & 0xF]);
        return out;
      }
      i += step.length;
    }
    return {};
  };
  if (value.is_string()) return in_text(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (std::string bad = in_text(key); !bad.empty()) return bad;
      if (std::string bad = first_bad_utf8(member); !bad.empty()) return bad;
    }
  } else if (value.is_array()) {
    for (const Json& element : value) {
      if (std::string bad = first_bad_utf8(element); !bad.empty()) return bad;
    }
  }
  return {};
}

}  // namespace

Result<std::string> json_to_text(const Json& value, int indent) {
  try {
    // The strict handler throws on ill-formed UTF-8, and the false leaves non-ASCII characters
    // unescaped.
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    // An empty result means the failure had another cause, so the exception's own message is
    // passed on.
    if (std::string bad = first_bad_utf8(value); !bad.empty()) return Error(bad);
    return Error(strip_exception_prefix(e.what()));
  }
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = utf8_step(text.substr(i));
    const size_t len = step.length;
    if (!step.valid) {
      out.append(kReplacement);
      i += len;
      continue;
    }
    const uint32_t cp = step.code_point;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        // Code points are tested, not bytes: U+0085 is C2 85 in UTF-8, and a byte test would also
        // catch continuation bytes of ordinary characters. No value here exceeds 0x9F, so two hex
        // digits are enough.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char buf[8];
          const auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += "}";
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace nv
