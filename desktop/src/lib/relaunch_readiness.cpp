/*
 * Judges from the host mode, the keeper link and the files on disk whether a relaunch would bring
 * up a different build, and turns the verdict into JSON for the front end. The checks in
 * relaunch_readiness run from the cheapest to those that read files, and the first that fails
 * supplies the reason. The later checks rely on the earlier ones, so their order matters.
 */
#include "lib/relaunch_readiness.h"

namespace nv {

nlohmann::ordered_json relaunch_info_json(const RelaunchReadiness& readiness) {
  nlohmann::ordered_json out;
  out["ready"] = readiness.ready;
  if (readiness.reason) out["reason"] = *readiness.reason;
  if (readiness.version) out["version"] = *readiness.version;
  if (readiness.bundle_path) out["bundlePath"] = *readiness.bundle_path;
  return out;
}

}  // namespace nv

#include <sys/stat.h>

#include <filesystem>

#include "base/io.h"
#include "base/utf8.h"
#include "keeper/source.h"
#include "lib/app_state.h"
#include "plugin_ops/resource_dir.h"

namespace nv {
namespace {

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string incomplete_bundle_reason(const std::string& bundle_path) {
  return "The app at " + bundle_path +
         " is incomplete right now, so relaunching could start nothing. Open Norvanta again by "
         "hand.";
}

std::string not_replaced_reason(const std::string& bundle_path) {
  return "This window runs from " + bundle_path +
         ", which the update did not replace. Open the installed Norvanta to use the new version.";
}

// Gives nullopt when the file can't be read, isn't UTF-8 or lacks one of the tags, so a missing
// version never blocks a relaunch.
std::optional<std::string> bundle_version(const std::string& root) {
  auto text = read_file(root + "/Contents/Info.plist");
  if (!text || !utf8_valid(*text)) return std::nullopt;
  std::string_view t = *text;
  size_t key = t.find("<key>CFBundleShortVersionString</key>");
  if (key == std::string_view::npos) return std::nullopt;
  size_t open = t.find("<string>", key);
  if (open == std::string_view::npos) return std::nullopt;
  // Steps over the 8 characters of "<string>": "<string> 1.4.2 </string>" yields "1.4.2" after
  // trimming.
  size_t from = open + 8;
  size_t close = t.find("</string>", from);
  if (close == std::string_view::npos) return std::nullopt;
  std::string version(trim_unicode_space(t.substr(from, close - from)));
  if (version.empty() || version.size() > 64) return std::nullopt;
  return version;
}

RelaunchReadiness relaunch_readiness(Supervisor& sup) {
  RelaunchReadiness r;
  if (supervisor_host_mode(sup) != HostMode::kKeeper) {
    r.reason = std::string(kDirectRelaunchReason);
    return r;
  }
  auto link = supervisor_keeper_link(sup);
  if (!link) {
    r.reason = std::string(kNoLinkRelaunchReason);
    return r;
  }
  std::string exe = current_executable_path().value_or("");
  std::string root = bundle_root(exe);
  std::string bundle_text = utf8_lossy(root);
  // Set before the remaining checks so that their refusals also carry the path. It is the lossy
  // text for display; file access below keeps the raw root.
  r.bundle_path = bundle_text;
  // A root equal to the executable's own path is taken to mean that no bundle encloses it.
  if (std::filesystem::path(root) == std::filesystem::path(exe)) {
    r.reason = std::string(kNotInBundleReason);
    return r;
  }
  // The test of host_source comes first because both this expression and the build lookup below
  // dereference it. The executable is checked too, since an update under way may have removed it.
  bool installed = link->host_source && !link->no_installed_host &&
                   is_regular(*link->host_source + "/main.mjs") && is_regular(exe);
  if (!installed) {
    r.reason = incomplete_bundle_reason(bundle_text);
    return r;
  }
  // Reads the build now on disk, while window_build describes the one this window started as; if
  // they are equal, a relaunch would change nothing.
  BuildSource next = read_build_info(*link->host_source, bundle_text, std::nullopt);
  if (same_build(next, link->window_build)) {
    r.reason = not_replaced_reason(bundle_text);
    return r;
  }
  r.ready = true;
  r.version = bundle_version(root);
  return r;
}

}  // namespace nv
