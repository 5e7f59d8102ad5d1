// Adoption of a signed build by a keeper that runs from signed content: verify the new build's
// content with the built-in keys, refuse a version older than one that already ran, make or
// reuse the verified read-only copy <data>/content/<version>, then hand the keeper over to the
// copy's keeper program or switch only the host. Runs on the adoption thread that a "switch" or
// "upgrade" request starts after taking the build-switch slot; one at a time per keeper.
//
// Locks: the keeper-state lock is taken briefly and never while the copy registry lock is held.
// The registry lock is held for the in-use decision and again for the claim of the ready copy;
// in between the target is registered in the registry as being written, which keeps the cleaner,
// hosts and a hand-over freeze off it as the held lock would, while the check, copy and
// publication run outside the lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_verify/copy.h"
#include "keeper/build_source.h"
#include "keeper/server/state.h"

namespace nv {

struct AdoptionInput {
  std::shared_ptr<KeeperState> state;
  // The new build's signed content folder, as content_dir_of_bundle found it.
  std::optional<std::string> bundle_content;
  BuildSource requested;
  bool then_switch = true;  // false for an upgrade
};

// The steps that other parts of the keeper own, connected by the request handling; and a test
// hook.
struct AdoptionSteps {
  // Starts the host switch to build (the adoption's build-switch slot passes to it).
  std::function<void(const std::shared_ptr<KeeperState>&, BuildSource build)> start_switch;
  // Hands the keeper over to the keeper program exe; returns only when the hand-over did not
  // end this process.
  std::function<void(std::shared_ptr<KeeperState>, std::string exe, BuildSource build,
                     bool then_switch)>
      hand_over;
  // The keeper log; keeper_log when empty.
  std::function<void(std::string_view)> log;
  // Runs after the second reading, just before the copy is written, with the target folder.
  std::function<void(const std::string& target)> before_copy_for_test;
};

struct BuildRefusal {
  std::string message;
  std::string code;  // "no-content", "content", "copy", "in-use" or "downgrade"
};

BuildRefusal new_build_refusal(std::string code, std::string message);

// The refusal for a verification error; while_copying: it arose from the second reading on.
BuildRefusal content_refusal_message(const VerifyError& error, const std::string& bundle_content,
                                     bool while_copying);

// The recorded highest started version, or nothing; an unreadable file is logged and ignored.
std::optional<std::string> read_highest_started(
    const Result<std::optional<std::string>, VersionError>& read, const std::string& path,
    const std::function<void(std::string_view)>& log);

std::optional<BuildRefusal> downgrade_refusal(const Result<void, VersionError>& checked);

// Equal length lists whose pairs agree on path, size, digest and executable flag.
bool same_file_list(const std::vector<VerifiedFile>& a, const std::vector<VerifiedFile>& b);

// Logs the refusal, releases the build-switch slot and publishes a failed swap view carrying the
// refusal code to the windows.
void refuse_build(KeeperState& state, const BuildSource& requested, const BuildRefusal& refusal,
                  const std::function<void(std::string_view)>& log);

// The whole adoption; every outcome goes to the log, the swap view, a hand-over or a host switch.
void adopt_build(const AdoptionInput& input, const AdoptionSteps& steps);

// Thread bodies for the two requests.
void run_switch_adoption(std::shared_ptr<KeeperState> state,
                         std::optional<std::string> bundle_content, BuildSource requested,
                         AdoptionSteps steps);
void run_upgrade_adoption(std::shared_ptr<KeeperState> state,
                          std::optional<std::string> bundle_content,
                          std::optional<BuildSource> requested, AdoptionSteps steps);

}  // namespace nv
