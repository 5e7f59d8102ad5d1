// Whether a relaunch would keep the agents running and start the new build, and the object the
// front end reads before it offers one. Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nv {

struct RelaunchReadiness {
  bool ready = false;
  std::optional<std::string> reason;       // why not; absent when ready
  std::optional<std::string> version;      // the bundle's version when ready, if it has one
  std::optional<std::string> bundle_path;  // whenever the window is attached to a keeper link

  bool operator==(const RelaunchReadiness&) const = default;
};

// {"ready", "reason", "version", "bundlePath"} in this order, absent fields left out.
nlohmann::ordered_json relaunch_info_json(const RelaunchReadiness& readiness);

}  // namespace nv
