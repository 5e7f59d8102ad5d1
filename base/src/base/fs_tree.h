// Removal of folder trees that may be read-only (published content copies are made 0555/0444):
// every folder is made writable first, then the tree is removed without ever following a
// symbolic link. Any thread; the caller keeps others from writing into the tree meanwhile.
#pragma once

#include <string>

#include "base/result.h"

namespace nv {

// Sets every folder of the tree to 0700, top first; files and links keep their modes (removing
// them needs only the folder's write permission). A path that is not a folder is left alone.
Result<void> make_tree_writable(const std::string& path);

// make_tree_writable, then removes the path: a symbolic link is unlinked (never what it points
// to), a folder with everything below it; any other entry is left and gives ENOTDIR. A path that
// does not exist counts as removed.
Result<void> remove_tree_forcibly(const std::string& path);

}  // namespace nv
