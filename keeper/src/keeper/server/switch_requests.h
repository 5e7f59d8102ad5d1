// The keeper.sock requests that move the system to another build, "switch" and "upgrade": their
// reading, the single build-switch slot, and the route each takes (the adoption of a signed build,
// a keeper hand-over first, or a swap of the host alone). Runs on the request's connection thread;
// the work itself runs on threads the routes start.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "keeper/build_source.h"

namespace nv {

struct KeeperState;

// Which request asked for an adoption.
enum class AdoptionAsker { kSwitch, kUpgrade };

// The entries of the hand-over and of the adoption of a signed build. Their services install them
// before the keeper serves keeper.sock; left empty, the keeper ends such a request as a hand-over
// or an adoption that cannot be done ends. Every entry returns at once (the work runs on a thread
// of its own) and the work releases the build-switch slot, which the caller has taken.
struct BuildSwitchEntries {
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

// Process-wide; set once at start-up, before keeper.sock is served, and only read afterwards.
BuildSwitchEntries& build_switch_entries();

// Takes the build-switch slot: true when it was free. A taken slot is refused on fd with "a build
// switch is already in progress"; a poisoned state lock gives false and no reply.
bool claim_switch(KeeperState& state, int fd);

void handle_switch(const std::shared_ptr<KeeperState>& state, int fd,
                   const nlohmann::json& request);
void handle_upgrade(const std::shared_ptr<KeeperState>& state, int fd,
                    const nlohmann::json& request);

// Why the keeper will not start `exe` as its successor, or nothing. The keeper hands the new
// program everything it holds, so the path must name exactly what is run (no NUL or control
// character), a regular file, which no other user can change: neither the file nor any folder on
// the way to it, through links as well (a root-owned folder with the sticky bit, such as /tmp,
// counts as safe, since others cannot replace what they do not own in it).
std::optional<std::string> refuse_keeper_executable(const std::string& exe);

// Whether the text holds a NUL, another C0 control character, DEL or a C1 control character.
bool has_control_character(std::string_view text);

// What a hand-over that cannot be done makes of a request while no hand-over service is
// installed: the reason logged, then the fallback swap to the target (switch, when the host does
// not already run it) or a failed swap view, the slot released (upgrade).
inline constexpr std::string_view kNoHandoffReason =
    "could not start the new keeper: hand-overs are not available in this build";

}  // namespace nv
