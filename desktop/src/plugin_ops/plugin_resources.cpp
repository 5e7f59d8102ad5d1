#include "plugin_ops/plugin_resources.h"

#include "plugin_ops/plugin_args.h"

namespace nv {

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

void register_resource_commands(webview::App& app, std::shared_ptr<PluginResources> resources) {
  app.add_command("plugin:resources|close", {},
                  [resources](const webview::CommandCall& call) -> webview::CommandResult {
                    auto rid = arg_rid(call);
                    if (!rid) return rid.error();
                    // An object still in use elsewhere (an image set on a tray icon) lives on with
                    // that use.
                    resources->close(*rid);
                    return nlohmann::json(nullptr);
                  });
}

}  // namespace nv
