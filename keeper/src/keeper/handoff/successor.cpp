#include "keeper/handoff/successor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include "base/json_write.h"

namespace nv {
namespace {

// Owned by root or by this keeper's user, and writable by nobody else: a root-owned sticky
// folder aside.
bool only_owner_can_change(const struct stat& st, bool folder) {
  if (st.st_uid != 0 && st.st_uid != ::getuid()) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return folder && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
}

// The folders from the path's parent up to the root, as written.
std::vector<std::filesystem::path> folders_up_to_root(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  std::filesystem::path p = path.lexically_normal().parent_path();
  for (;;) {
    out.push_back(p);
    if (p == p.root_path() || p.empty()) break;
    p = p.parent_path();
  }
  return out;
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F, encoded as C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::optional<std::string> refuse_keeper_executable(const std::string& exe) {
  namespace fs = std::filesystem;
  if (has_control_character(exe)) {
    return "the new build's executable path " + debug_quote(exe) +
           " holds a NUL or a control character";
  }
  struct stat st {};
  if (exe.empty() || exe[0] != '/' || ::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return "the new build's executable is not at " + exe;
  }
  if (!only_owner_can_change(st, false)) {
    return "the new build's executable at " + exe + " can be changed by other users";
  }
  // The folders as written, where a link may be swapped, and those the links lead to.
  std::vector<fs::path> folders = folders_up_to_root(exe);
  std::error_code ec;
  const fs::path real = fs::canonical(exe, ec);
  if (ec) return "the new build's executable is not at " + exe;
  for (const fs::path& f : folders_up_to_root(real)) folders.push_back(f);
  std::set<fs::path> seen;
  for (const fs::path& folder : folders) {
    if (!seen.insert(folder).second) continue;
    struct stat fst {};
    if (::stat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)) {
      return "the new build's executable is not at " + exe;
    }
    if (!only_owner_can_change(fst, true)) {
      return "the new build's executable at " + exe + " lies in " + folder.string() +
             ", which other users can change";
    }
  }
  return std::nullopt;
}

}  // namespace nv
