#include "plugin_ops/resource_dir.h"

#include <filesystem>
#include <system_error>

namespace nv {
namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::optional<std::string> current_executable_path() {
  // Read once, at start-up: an update that replaces the program file leaves /proc/self/exe
  // reading "<path> (deleted)", while the path the program was started from then holds the new
  // build, which is what the relaunch and the keeper's program beside it are judged by.
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.string();
  }();
  return path;
}

std::optional<std::string> resource_folder_for(const std::string& exe_path) {
  fs::path exe(exe_path);
  fs::path dir = exe.parent_path();
  fs::path contents = dir.parent_path();
  if (dir.filename() == "MacOS" && contents.filename() == "Contents" &&
      contents.parent_path().extension() == ".app") {
    fs::path resources = contents / "Resources";
    if (is_folder(resources)) return resources.string();
    return std::nullopt;
  }
  fs::path lib = dir / ".." / "lib" / "norvanta";
  if (is_folder(lib)) return lib.lexically_normal().string();
  return std::nullopt;
}

}  // namespace nv
