/*
 * Walks a path from the root one component at a time and refuses it at the first component that is
 * "..", cannot be inspected or is a symbolic link.
 */
#include "plugin_ops/front_end_path.h"

#include <sys/stat.h>

#include "base/os_error.h"

namespace nv {

Result<std::string> validate_front_end_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return Error("path is not absolute: " + path);
  // Components as a path parser splits them: repeated "/" count as one, "." is skipped.
  std::string prefix;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string_view part(path.data() + pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return Error("path contains parent traversal: " + path);
    prefix += '/';
    prefix += part;
    struct stat st {};
    // lstat looks at a link itself instead of following it, which is what lets the link test below
    // work. For "/a//./b" the prefixes inspected are "/a" and "/a/b".
    if (::lstat(prefix.c_str(), &st) != 0) {
      return Error("could not inspect path component " + prefix + ": " + last_os_error().message());
    }
    if (S_ISLNK(st.st_mode)) return Error("path component is a symbolic link: " + prefix);
  }
  return path;
}

}  // namespace nv
