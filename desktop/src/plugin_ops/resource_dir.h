// Where the running program is and where its own resources are. A
// program inside an application bundle (<name>.app/Contents/MacOS/<program>) keeps them in
// Contents/Resources; an installed program outside one in <program folder>/../lib/norvanta; a
// development build has neither. Any thread.
#pragma once

#include <optional>
#include <string>

namespace nv {

// The path the program was started from (/proc/self/exe as it read at the first call, which the
// program makes at start-up), or nothing when it could not be read.
std::optional<std::string> current_executable_path();

// The resource folder for an executable path, when that folder exists.
std::optional<std::string> resource_folder_for(const std::string& exe_path);

}  // namespace nv
