// Paths on the file system as the programs check them: the resolved form of a path and whether
// something is there without following a last symbolic link. Any thread.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace nv {

// The absolute path with every symbolic link and "." or ".." resolved (realpath); the system
// error when some part does not exist or cannot be read.
Result<std::string> canonical_path(const std::string& path);

// canonical_path, or the path as given when it cannot be resolved.
std::string canonical_or_same(const std::string& path);

// Whether anything is at the path, a dangling symbolic link included (lstat); fills st when given.
bool exists_no_follow(const std::string& path, struct stat* st = nullptr);

// NAME inside the folder DIR ("dir/name"); an absolute NAME stays as it is.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace nv
