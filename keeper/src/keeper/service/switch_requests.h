// The keeper.sock requests that move the system to another build, "switch" and "upgrade": their
// reading, the single build-switch slot, and the route each takes (the adoption of a signed build,
// a keeper hand-over first, or a swap of the host alone). Above the hand-over and the adoption,
// which it calls; the keeper's state carries its handlers to keeper.sock's dispatch. Runs on the
// request's connection thread; the work itself runs on threads the routes start.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "keeper/build_source.h"
#include "keeper/server/state.h"

namespace nv {

struct KeeperState;

// Which request asked for an adoption.
enum class AdoptionAsker { kSwitch, kUpgrade };

// Where a request goes once it is read and holds the slot: the hand-over to a new keeper program
// (with or without the fallback swap of the host alone) or the adoption of a signed build. Every
// route returns at once (the work runs on a thread of its own) and the work releases the
// build-switch slot, which the caller has taken.
struct SwitchRoutes {
  // Hands the keeper over to the executable and, when that fails, swaps the host to the target.
  std::function<void(const std::shared_ptr<KeeperState>&, const std::string& exe,
                     const BuildSource& target)>
      spawn_switch_handoff_thread;
  // The same without the fallback swap.
  std::function<void(const std::shared_ptr<KeeperState>&, const std::string& exe,
                     const BuildSource& target)>
      spawn_handoff_thread;
  // Runs on the thread the request started: verifies and adopts the signed build.
  std::function<void(const std::shared_ptr<KeeperState>&, std::optional<std::string> content_dir,
                     const BuildSource& source, AdoptionAsker asker)>
      adopt_build;
};

// This keeper's routes: the hand-over (handoff/old_side.h) and the adoption
// (adopt_signed.h).
SwitchRoutes keeper_switch_routes();

// Routes for a keeper without hand-overs or verification: the request ends as such a hand-over or
// adoption that cannot be done ends (see kNoHandoffReason).
SwitchRoutes unavailable_switch_routes();

// The state's "switch" and "upgrade" handlers, taking the given routes.
BuildSwitchRequests switch_request_handlers(SwitchRoutes routes);

// Takes the build-switch slot: true when it was free. A taken slot is refused on fd with "a build
// switch is already in progress"; a poisoned state lock gives false and no reply.
bool claim_switch(KeeperState& state, int fd);

void handle_switch(const std::shared_ptr<KeeperState>& state, int fd, const nlohmann::json& request,
                   const SwitchRoutes& routes);
void handle_upgrade(const std::shared_ptr<KeeperState>& state, int fd,
                    const nlohmann::json& request, const SwitchRoutes& routes);

// What a hand-over that cannot be done makes of a request on the unavailable routes: the reason
// logged, then the fallback swap to the target (switch, when the host does not already run it) or a
// failed swap view, the slot released (upgrade).
inline constexpr std::string_view kNoHandoffReason =
    "could not start the new keeper: hand-overs are not available in this build";

}  // namespace nv
