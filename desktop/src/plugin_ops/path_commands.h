// The page's path operations: the standard folders of the user and of the application resolved
// (the XDG folders of the home folder), and the pure path text operations (resolve, normalize,
// join, folder, extension, base name, absolute test). Nothing here reads or writes a file.
// Main thread (the text operations are pure).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/app.h"

namespace nv {

void register_path_commands(webview::App& app);

// The folder a directory name stands for ("home", "config", "download", "appData", ...), or
// nothing for an unknown name or a folder the system does not define.
std::optional<std::string> standard_folder(std::string_view name);

// Path texts, POSIX rules. "." and ".." folded away; a relative path keeps leading "..".
std::string normalize_path(std::string_view path);
std::string join_paths(const std::vector<std::string>& parts);
// Joined and normalized; relative results are taken from the working folder.
std::string resolve_paths(const std::vector<std::string>& parts);
std::string path_dirname(std::string_view path);
std::string path_basename(std::string_view path, std::string_view ext = {});
std::string path_extname(std::string_view path);

}  // namespace nv
