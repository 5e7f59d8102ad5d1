// The two pieces the window program plugs into the host supervisor in direct mode: the LaunchSpec
// provider, which decides before every start what program runs as the host, and the host-event
// sink, which turns every status into "host-status" for the front end. Both are called on the host
// supervisor's thread, never on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_proc/launch.h"
#include "host_proc/supervisor.h"
#include "lib/launch_plan.h"
#include "webview/outbound.h"

namespace nv {

// What one provider is fixed to, from a launch decision.
struct DirectHostChoice {
  std::optional<std::string> installed_host_dir;
  bool no_installed_host = true;
  HostChoice host_choice = HostChoice::kNone;
  // The window's own settings the host goes without (its choice of rasteriser).
  std::vector<std::string> unset = {};
};

DirectHostChoice direct_host_choice(const HostLaunch& launch);

// What the provider asks of the rest of the program; tests replace each.
struct DirectHostDeps {
  EnvLookup env = process_env;
  std::function<LaunchResult(std::string_view main_script, const std::vector<std::string>& extra)>
      find_node = default_find_node;
  std::function<LaunchSpec(const std::vector<std::string>& extra)> dev_host = default_dev_host;

  static LaunchResult default_find_node(std::string_view main_script,
                                        const std::vector<std::string>& extra);
  static LaunchSpec default_dev_host(const std::vector<std::string>& extra);
};

// The host command for one start: the words of QV_HOST_CMD (read again on every call), or Node.js
// running the installed host's main.mjs, or the development host. QV_DEV=1 is added for the first
// two when there is no installed host folder.
LaunchResult host_command_for_direct_mode(const DirectHostChoice& choice,
                                          const DirectHostDeps& deps = {});

// The provider the supervisor calls before every start; it shares the fixed choice.
LaunchProvider direct_host_provider(DirectHostChoice choice, DirectHostDeps deps = {});

// The window's host-event sink: every status becomes "host-status"; no report is handled, so the
// supervisor logs each one with "[agent-host] " and keeps it among the host's last lines.
class DirectHostEvents : public HostEvents {
 public:
  explicit DirectHostEvents(webview::Emitter emitter) : emitter_(std::move(emitter)) {}
  void on_status(const HostStatus& status) override;      // emit_direct_host_status
  bool on_report(const nlohmann::json& report) override;  // ignore_host_report

 private:
  const webview::Emitter emitter_;
};

}  // namespace nv
