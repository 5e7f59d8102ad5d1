/*
 * Looks features up by walking the engine's whole feature list on each call and comparing
 * identifiers, so a name the engine lacks leaves the settings untouched.
 */
#include "webview/engine_features.h"

namespace nv::webview {
namespace {

// Calls `use` with the feature of that name, if the engine has one; returns whether it had.
template <typename Use>
bool with_feature(std::string_view name, Use use) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(all) && !found; ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    if (name == webkit_feature_get_identifier(feature)) {
      use(feature);
      found = true;
    }
  }
  // The list is the caller's to release, while the feature passed to `use` is borrowed from it;
  // `use` therefore has to run before this line and must not keep the pointer.
  webkit_feature_list_unref(all);
  return found;
}

}  // namespace

std::optional<bool> engine_feature(WebKitSettings* settings, std::string_view name) {
  std::optional<bool> on;
  with_feature(name, [&](WebKitFeature* feature) {
    on = webkit_settings_get_feature_enabled(settings, feature) != FALSE;
  });
  return on;
}

bool set_engine_feature(WebKitSettings* settings, std::string_view name, bool on) {
  return with_feature(name, [&](WebKitFeature* feature) {
    webkit_settings_set_feature_enabled(settings, feature, on ? TRUE : FALSE);
  });
}

}  // namespace nv::webview
