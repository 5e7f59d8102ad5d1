// Build identities and host folders: reading a build's identity from its host folder, telling
// whether two builds are the same, recognising host folders and content copies in the data
// folder, locating a bundle's signed content, the bundle root, and copying a folder tree. Plain
// functions without shared state; any thread.
//
// Data folder layout these functions name:
//   hosts/<copy name>/        a copy of a host folder (host_copies.h)
//   hosts/.tmp-...            a host copy being written
//   content/<version>/        a content copy of one app version; its host folder is host/
//   content/.…partial-…       a content copy being written
//   content/highest-started   the downgrade guard file
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "keeper/build_source.h"

namespace nv {

// The identity of the build in a host folder, from its bundle-info.json ("commit", "builtAt",
// "protocolVersion"); never fails: commit "unknown" and builtAt the modification time of main.mjs
// (whole seconds since the epoch) stand in for what the file lacks. hostDir is the folder,
// bundlePath and version the given values, copyDir absent.
BuildSource read_build_info(const std::string& host_dir, std::optional<std::string> bundle_path,
                            std::optional<std::string> version);

// Same host copy name (host_copies.h): the commit, and for "unknown" or "-dirty" commits the
// digits of builtAt.
bool same_build(const BuildSource& a, const BuildSource& b);

// Both main.mjs and bundle-info.json are regular files (links followed).
bool is_host_folder(const std::string& dir);

// <data>/content/<version>.
std::string content_version_dir(const std::string& data_dir, std::string_view version);

// <data>/content/highest-started.
std::string highest_started_path(const std::string& data_dir);

// The content copy folder <data>/content/<version> whose host/ folder host_dir is, compared by
// path components as given and, failing that, after resolving both; the answer is built from
// data_dir as given. Nothing on any failure.
std::optional<std::string> content_version_of_host(const std::string& data_dir,
                                                   const std::string& host_dir);

// Where a new build's signed content lies, for a keeper's switch or upgrade.
struct BundleContent {
  enum class Kind {
    kNotApplicable,  // this keeper does not run from signed content
    kNone,           // no folder can be named
    kFolder,
  };
  Kind kind = Kind::kNone;
  std::string folder;  // kFolder only
};
// runs_from_signed_content: the keeper's own content copy exists and holds
// content-manifest.json.sig. The folder is <exe's grandparent>/Resources/content when the
// executable lies in a folder named "MacOS", else <bundle>/Contents/Resources/content.
BundleContent content_dir_of_bundle(bool runs_from_signed_content,
                                    const std::optional<std::string>& keeper_exe,
                                    const std::optional<std::string>& bundle_path);

// The nearest of the path and its ancestors whose name ends in ".app" after at least one
// character, else the path unchanged.
std::string bundle_root(const std::string& path);

// Creates dest (mode 0700; it must not exist, its parent must) and copies source's tree into it:
// folders recursively (each 0700), symbolic links recreated with the same target text, regular
// files with their bytes and permission bits. Other kinds of entry (pipes, sockets, devices) are
// refused: reading one could block for ever. The first error ends the copy; what was copied
// stays for the caller to remove.
Result<void> copy_tree(const std::string& source, const std::string& dest);

// The components of a path as paths compare them: a leading "/" is one component, repeated and
// trailing separators and "." after the first component do not count.
std::vector<std::string_view> path_components(std::string_view path);

// Equal bytes or, failing that, equal components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `inner` is `outer` or lies inside it, links resolved on both (compared as given when a
// path cannot be resolved). Copying a folder into one it holds would copy its own copy again and
// again.
bool folder_holds(const std::string& outer, const std::string& inner);

// Removes that one file (unlink).
Result<void> remove_file_at(const std::string& path);

}  // namespace nv
