/*
 * Decides from the presence of an accessible render node whether to set the rasteriser variable
 * and which engine features to change. A successful choice is remembered in a process-wide flag,
 * and the environment filter removes the variable only when that flag is set, so a value the user
 * supplied is passed on.
 */
#include "webview/rasteriser.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace nv::webview {
namespace {

// Written once, before any other thread exists; read afterwards.
bool g_chosen_here = false;

}  // namespace

bool has_render_node(const std::string& dri_dir) {
  std::error_code ec;
  // With the error code, a directory that can't be opened gives an empty range and so counts as
  // having no render node.
  for (const auto& entry : std::filesystem::directory_iterator(dri_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("renderD", 0) == 0 && ::access(entry.path().c_str(), R_OK | W_OK) == 0) {
      return true;
    }
  }
  return false;
}

bool choose_rasteriser(const std::string& dri_dir) {
  if (std::getenv(kProcessorRasteriserVariable) != nullptr || has_render_node(dri_dir))
    return false;
  g_chosen_here = ::setenv(kProcessorRasteriserVariable, "1", 0) == 0;
  return g_chosen_here;
}

bool rasteriser_chosen_here() {
  return g_chosen_here;
}

std::vector<FeatureChoice> emulated_gl_features(const std::string& dri_dir) {
  if (has_render_node(dri_dir)) return {};
  return {{kCompositedScrollingFeature, false}, {kDamageCompositingFeature, true}};
}

bool is_rasteriser_choice(std::string_view entry) {
  // The "=" keeps a variable whose longer name merely begins the same way from matching.
  return g_chosen_here && entry.starts_with(std::string(kProcessorRasteriserVariable) + "=");
}

std::vector<std::string> environment_without_choice() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!is_rasteriser_choice(*e)) env.emplace_back(*e);
  }
  return env;
}

}  // namespace nv::webview
