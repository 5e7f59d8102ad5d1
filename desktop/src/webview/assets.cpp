/*
 * Looks up an embedded file by its URL path and derives a MIME type from a file name's ending; a
 * missing path gives null, an unknown ending a generic type.
 */
#include "webview/assets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace nv::webview {

const Asset* find_asset(const AssetTable& table, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  // Binary search: table.assets must be sorted by path in byte order, or entries that exist are
  // missed. It yields the first path not less than the requested one, hence the equality test
  // below.
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == table.assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view mime_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // Case-sensitive, and a bare ending such as ".js" does not match.
    if (file_name.size() > ext.size() && file_name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace nv::webview
