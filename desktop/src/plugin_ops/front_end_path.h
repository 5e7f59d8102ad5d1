// The check every path from the front end passes before a command acts on it: absolute, no "..",
// existing, and no symbolic link anywhere along it. Any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace nv {

// The path unchanged, or the first failing check's text.
Result<std::string> validate_front_end_path(const std::string& path);

}  // namespace nv
