// Images the page makes for menus and tray icons: decoded from file bytes (PNG, JPEG, ...), read
// from an image file, or built from RGBA pixels; their pixels and size read back. Each is a
// resource handle (plugin_resources.h). Main thread.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "plugin_ops/plugin_resources.h"
#include "webview/app.h"

namespace nv {

struct PluginImage : PluginResource {
  explicit PluginImage(GdkPixbuf* p) : pixbuf(p) {}
  ~PluginImage() override { g_object_unref(pixbuf); }
  GdkPixbuf* pixbuf;  // owned, always RGBA
};

void register_image_commands(webview::App& app, std::shared_ptr<PluginResources> resources);

// The image behind a handle or an image argument given inline as {"rid": n}; null when neither.
std::shared_ptr<PluginImage> image_of(const PluginResources& resources,
                                      const nlohmann::json& value);

}  // namespace nv
