// The handles the page holds on objects the layer made for it (images, menus and their items,
// tray icons): a table from resource id to object, and the operation that releases a handle.
// Main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "webview/app.h"

namespace nv {

struct PluginResource {
  virtual ~PluginResource() = default;
};

// One application's table, made when its commands are registered and shared by those that make
// and read handles (images, menus, tray icons, resources); it goes with them, so a second
// application in the process (as in tests) neither sees nor keeps alive the first one's objects.
class PluginResources {
 public:
  uint32_t add(std::shared_ptr<PluginResource> resource);
  template <typename T>
  std::shared_ptr<T> get(uint32_t rid) const {
    auto it = table_.find(rid);
    return it == table_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  // The id of an object already in the table, or 0.
  uint32_t find(const PluginResource* resource) const;
  bool close(uint32_t rid);
  size_t size() const { return table_.size(); }

 private:
  std::map<uint32_t, std::shared_ptr<PluginResource>> table_;
  uint32_t next_ = 1;
};

// The resources operation: closing a handle (an unknown id is no error, as closing twice).
void register_resource_commands(webview::App& app, std::shared_ptr<PluginResources> resources);

}  // namespace nv
