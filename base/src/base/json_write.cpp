#include "base/json_write.h"

#include <charconv>
#include <exception>

namespace nv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the UTF-8 sequence starting at `i`. Sets `valid` false for an ill-formed one, whose
// length is then that of its maximal subpart (at least 1), the unit replaced by one U+FFFD.
size_t utf8_sequence(std::string_view s, size_t i, bool& valid) {
  auto byte = [&](size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  const int b0 = byte(0);
  valid = true;
  if (b0 < 0x80) return 1;
  int lo = 0x80, hi = 0xBF, need = 0;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (in(b0, 0xF1, 0xF3)) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    valid = false;
    return 1;
  }
  if (!in(byte(1), lo, hi)) {
    valid = false;
    return 1;
  }
  for (int k = 2; k <= need; ++k) {
    if (!in(byte(k), 0x80, 0xBF)) {
      valid = false;
      return static_cast<size_t>(k);
    }
  }
  return static_cast<size_t>(need) + 1;
}

// Decodes a well-formed sequence of `len` bytes at `p`.
uint32_t decode_utf8(const char* p, size_t len) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(p[k])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonTextObject::signed_field(std::string_view k, int64_t value) {
  key(k);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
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

Result<std::string> json_to_text(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Error(strip_exception_prefix(e.what()));
  }
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    bool valid = true;
    const size_t len = utf8_sequence(text, i, valid);
    if (!valid) {
      out.append(kReplacement);
      i += len;
      continue;
    }
    const uint32_t cp = decode_utf8(text.data() + i, len);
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
