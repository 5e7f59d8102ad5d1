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

// The process's one table (the layer runs one application per process).
class PluginResources {
 public:
  static PluginResources& instance();
  uint32_t add(std::shared_ptr<PluginResource> resource);
  template <typename T>
  std::shared_ptr<T> get(uint32_t rid) const {
    auto it = table_.find(rid);
    return it == table_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  // The id of an object already in the table, or 0.
  uint32_t find(const PluginResource* resource) const;
  bool close(uint32_t rid);
  void clear() { table_.clear(); }

 private:
  std::map<uint32_t, std::shared_ptr<PluginResource>> table_;
  uint32_t next_ = 1;
};

// The resources operation: closing a handle (an unknown id is no error, as closing twice).
void register_resource_commands(webview::App& app);

}  // namespace nv
