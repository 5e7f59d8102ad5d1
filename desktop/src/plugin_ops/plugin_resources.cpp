#include "plugin_ops/plugin_resources.h"

#include "plugin_ops/plugin_args.h"
#include "webview/main_thread.h"

namespace nv {

PluginResources& PluginResources::instance() {
  NV_ASSERT_MAIN_THREAD();
  static PluginResources table;
  return table;
}

uint32_t PluginResources::add(std::shared_ptr<PluginResource> resource) {
  uint32_t rid = next_++;
  table_[rid] = std::move(resource);
  return rid;
}

uint32_t PluginResources::find(const PluginResource* resource) const {
  for (const auto& [rid, r] : table_) {
    if (r.get() == resource) return rid;
  }
  return 0;
}

bool PluginResources::close(uint32_t rid) {
  return table_.erase(rid) > 0;
}

void register_resource_commands(webview::App& app) {
  app.add_command("plugin:resources|close", {},
                  [](const webview::CommandCall& call) -> webview::CommandResult {
                    auto rid = arg_rid(call);
                    if (!rid) return rid.error();
                    // An object still in use elsewhere (an image set on a tray icon) lives on with
                    // that use.
                    PluginResources::instance().close(*rid);
                    return nlohmann::json(nullptr);
                  });
}

}  // namespace nv
