/*
 * Asks the file system about paths and hands back owned strings or a yes/no, reporting a failed
 * lookup instead of throwing.
 */
#include "base/paths.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/os_error.h"

namespace nv {

Result<std::string> canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return last_os_error();
  return std::string(resolved.get());
}

std::string canonical_or_same(const std::string& path) {
  auto resolved = canonical_path(path);
  return resolved ? std::move(*resolved) : path;
}

bool exists_no_follow(const std::string& path, struct stat* st) {
  struct stat local {};
  return ::lstat(path.c_str(), st != nullptr ? st : &local) == 0;
}

std::string join_path(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

}  // namespace nv
