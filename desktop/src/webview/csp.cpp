/*
 * Produces the Content-Security-Policy text for the front end, with inline scripts admitted by
 * hash. The steps form a chain: inline_scripts cuts the script bodies out of a page,
 * script_hash_source turns each body into a source expression, and content_security_policy joins
 * those into script-src. The hash must cover exactly the bytes the browser sees, so a page changed
 * after hashing has its inline scripts blocked.
 */
#include "webview/csp.h"

#include <sodium.h>

#include <cctype>
#include <cstdlib>

namespace nv::webview {
namespace {

char lower(char c) {
  // std::tolower is undefined for negative values, which a plain char above 127 can be, hence the
  // cast to unsigned char.
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Position of needle in hay at or after from, ignoring ASCII case; npos when absent.
size_t find_nocase(std::string_view hay, std::string_view needle, size_t from) {
  // Written as a sum because hay.size() - needle.size() would wrap around when hay is the shorter.
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Whether the attribute text of a start tag names a src attribute.
bool has_src_attribute(std::string_view attrs) {
  size_t i = 0;
  // Each round reads one attribute name and steps over its value, so src inside a value, as in
  // title="a src=b", is not taken for a name. The whole name must match, so data-src does not
  // count.
  while (i < attrs.size()) {
    while (i < attrs.size() && (is_space(attrs[i]) || attrs[i] == '/')) ++i;
    size_t name_start = i;
    while (i < attrs.size() && !is_space(attrs[i]) && attrs[i] != '=' && attrs[i] != '/') ++i;
    std::string_view name = attrs.substr(name_start, i - name_start);
    if (name.size() == 3 && lower(name[0]) == 's' && lower(name[1]) == 'r' &&
        lower(name[2]) == 'c') {
      return true;
    }
    while (i < attrs.size() && is_space(attrs[i])) ++i;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && is_space(attrs[i])) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        char quote = attrs[i++];
        while (i < attrs.size() && attrs[i] != quote) ++i;
        ++i;
      } else {
        while (i < attrs.size() && !is_space(attrs[i])) ++i;
      }
    }
  }
  return false;
}

}  // namespace

// The returned views point into html, which must outlive them. In "<script>a()</script>" the tag
// ends at 7 and the close starts at 11, so the body is the 3 bytes from 8. Scripts with a src are
// left out, since browsers ignore their inline text.
Result<std::vector<std::string_view>> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while ((pos = find_nocase(html, "<script", pos)) != std::string_view::npos) {
    size_t after_name = pos + 7;
    // "<scripts" or "<script-x" is another element.
    if (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>' &&
        html[after_name] != '/') {
      pos = after_name;
      continue;
    }
    size_t tag_end = html.find('>', after_name);
    if (tag_end == std::string_view::npos) return Error("a script start tag is never closed");
    size_t close = find_nocase(html, "</script", tag_end + 1);
    if (close == std::string_view::npos) return Error("a script element is never closed");
    if (!has_src_attribute(html.substr(after_name, tag_end - after_name))) {
      out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
    pos = close + 8;
  }
  return out;
}

std::string script_hash_source(std::string_view script) {
  if (sodium_init() < 0) std::abort();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // A 32-byte digest takes 44 base64 characters plus the terminating zero. The padded standard
  // alphabet is used, and the single quotes added below are part of the policy syntax.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::string content_security_policy(std::span<const std::string> script_hash_sources) {
  // The command channel is a script message handler, not an http origin, so connect-src carries
  // no origin for it beyond "ipc:".
  std::string script_src = "'self'";
  // Each source needs a space before it. script-src has no 'unsafe-inline', so an inline script
  // whose hash is not passed in will not run; with no hashes only 'self' remains.
  for (const auto& h : script_hash_sources) script_src += " " + h;
  return "default-src 'self'; "
         "connect-src 'self' ws://127.0.0.1:* http://127.0.0.1:* ipc:; "
         "img-src 'self' data: blob:; "
         "style-src 'self' 'unsafe-inline'; "
         "script-src " +
         script_src +
         "; "
         "frame-src http://127.0.0.1:*";
}

}  // namespace nv::webview
