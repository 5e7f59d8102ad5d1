#include "lib/resource_dir.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "keeper/args.h"
#include "keeper/source.h"

namespace nv {
namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string folder_of(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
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

bool sibling_keeper_exists(const std::string& exe_path) {
  std::string candidate = keeper_program_path(folder_of(exe_path));
  struct stat sibling;
  if (::stat(candidate.c_str(), &sibling) != 0) return false;
  if (same_path(candidate, exe_path)) return false;
  struct stat self;
  if (::stat(exe_path.c_str(), &self) == 0 && self.st_dev == sibling.st_dev &&
      self.st_ino == sibling.st_ino) {
    return false;
  }
  return true;
}

}  // namespace nv
