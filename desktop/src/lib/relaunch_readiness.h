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

namespace nv {

struct Supervisor;

// The verdict for the current mode, link and executable. Never fails; reads only fixed fields of
// the link.
RelaunchReadiness relaunch_readiness(Supervisor& sup);

// The bundle's short version from <bundle>/Contents/Info.plist: the text of the first <string>
// after the CFBundleShortVersionString key, trimmed, 1 to 64 bytes.
std::optional<std::string> bundle_version(const std::string& bundle_root);

inline constexpr std::string_view kDirectRelaunchReason =
    "This build holds the agent host itself, so relaunching would stop running agents. Quit and "
    "open Norvanta again to finish.";
inline constexpr std::string_view kNoLinkRelaunchReason = "not attached to the background keeper";
inline constexpr std::string_view kNotInBundleReason =
    "This window does not run from an app bundle, so relaunching would start the same build. Open "
    "the installed Norvanta to finish.";
std::string incomplete_bundle_reason(const std::string& bundle_path);
std::string not_replaced_reason(const std::string& bundle_path);

}  // namespace nv
