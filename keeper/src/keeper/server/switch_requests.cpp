/*
 * Answers the two requests that move the keeper to another build and picks the route for each. A
 * keeper with signed content starts an adoption thread; otherwise the work goes to a keeper
 * hand-over or, for a switch, possibly straight to a host swap. The routes share one slot, the
 * `switching` flag in the shared state, which the handlers claim before they write a positive
 * reply and which the started work gives back. Hand-over and adoption are reached through a
 * replaceable table of functions, whose defaults here end the request with a fallback swap or a
 * failed view.
 */
#include "keeper/server/switch_requests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/json_write.h"
#include "keeper/host_copies.h"
#include "keeper/server/control.h"
#include "keeper/server/state.h"
#include "keeper/server/windows.h"
#include "keeper/source.h"
#include "keeper/swap.h"

namespace nv {
namespace {

constexpr std::string_view kSlotTaken = "a build switch is already in progress";

// A missing, null or unreadable source all give nothing, so the callers cannot tell these cases
// apart and answer them alike.
std::optional<BuildSource> source_field(const nlohmann::json& request) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find("source");
  if (it == request.end() || it->is_null()) return std::nullopt;
  auto read = build_source_from_value(*it);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

std::optional<std::string> string_field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "/keeper/exe" when it is a string.
std::optional<std::string> keeper_exe_of(const nlohmann::json& request) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find("keeper");
  if (it == request.end()) return std::nullopt;
  return string_field(*it, "exe");
}

// The test follows symbolic links.
bool holds_main_script(const std::string& host_dir) {
  struct stat st {};
  return ::stat((std::filesystem::path(host_dir) / "main.mjs").c_str(), &st) == 0;
}

// Owned by root or by this keeper's user, and writable by nobody else: a root-owned sticky
// folder aside.
bool only_owner_can_change(const struct stat& st, bool folder) {
  // An owner can change the mode at will, so a foreign owner fails here even when the mode bits
  // forbid writing.
  if (st.st_uid != 0 && st.st_uid != ::getuid()) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // Root's folder with mode 1777 passes; the same mode on a folder of the keeper's user, or on a
  // file, does not.
  return folder && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
}

// The folders from the path's parent up to the root, as written.
std::vector<std::filesystem::path> folders_up_to_root(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  // The path itself is left out: /opt/a/bin/k gives /opt/a/bin, /opt/a, /opt and /. Normalising
  // works on the text alone and follows no links.
  std::filesystem::path p = path.lexically_normal().parent_path();
  for (;;) {
    out.push_back(p);
    // The root is its own parent, so the loop has to end there; the empty test ends it for a
    // relative path.
    if (p == p.root_path() || p.empty()) break;
    p = p.parent_path();
  }
  return out;
}

// A refusal's or a log line's copy of a path that came with a request.
std::string request_text(std::string_view text) {
  return debug_quote(text);
}

bool runs_from_signed_content(const KeeperState& state) {
  return state.carried && state.carried->signed_;
}

// Sets the slot under the state lock; nothing at all (not even a reply) when it is poisoned.
enum class Claimed { kYes, kTaken, kPoisoned };
// Test and set happen under one lock, so of two requests at the same moment only one gets kYes.
Claimed take_slot(KeeperState& state) {
  auto shared = state.shared.lock();
  if (!shared) return Claimed::kPoisoned;
  if ((*shared)->switching) return Claimed::kTaken;
  (*shared)->switching = true;
  return Claimed::kYes;
}

// The caller must hold the slot and have replied already. From here the adoption entry owns the
// slot, unless its thread cannot be started.
void start_adoption(const std::shared_ptr<KeeperState>& state, const BundleContent& content,
                    const BuildSource& source, AdoptionAsker asker) {
  std::optional<std::string> folder;
  if (content.kind == BundleContent::Kind::kFolder) folder = content.folder;
  // A copy, so that the thread never reads the process-wide entries.
  auto adopt = build_switch_entries().adopt_build;
  auto started = state->threads.start([adopt, state, folder, source, asker](std::stop_token) {
    adopt(state, folder, source, asker);
  });
  if (!started) {
    keeper_log("cannot start the adoption: " + started.message());
    // No work will run that could give the slot back, so it is freed here; otherwise every later
    // request would be refused as taken.
    if (auto shared = state->shared.lock()) (*shared)->switching = false;
  }
}

// ---- While no hand-over or adoption service is installed ----

SwapView failed_view(const KeeperShared& s, const BuildSource& target, std::string message) {
  // Reads the shared state for `from`, so the caller keeps the state lock while it builds the
  // view.
  SwapView view;
  view.phase = SwapPhase::kFailed;
  view.target = target;
  view.from = s.source;
  view.message = std::move(message);
  view.started_at = unix_seconds_now();
  return view;
}

// Takes over a claimed slot. A switch whose target differs from the host's present build, or whose
// host build is unknown, goes on as a plain host swap; the rest ends in a failed view. With a
// poisoned state lock neither happens and only the log tells of it.
void handoff_unavailable(const std::shared_ptr<KeeperState>& state, const BuildSource& target,
                         bool then_switch) {
  const std::string reason(kNoHandoffReason);
  bool fallback = false;
  if (then_switch) {
    if (auto shared = state->shared.lock()) {
      fallback = !(*shared)->source || !same_build(*(*shared)->source, target);
    }
  }
  keeper_log("the keeper stays on its build: " + reason);
  if (fallback) {
    // The requester already has its positive reply, so -1 goes in place of a descriptor.
    start_switch(state, target, reason, -1);
    return;
  }
  if (auto shared = state->shared.lock()) {
    KeeperShared& s = **shared;
    // The slot is freed and the failed view set under one lock, so nobody can see a free slot
    // beside the outdated view.
    s.switching = false;
    SwapView view =
        failed_view(s, target, "could not hand over to the new build's keeper: " + reason);
    view.keeper_message = reason;
    s.swap = view;
    broadcast_status(*state, s);
  }
}

void adoption_unavailable(const std::shared_ptr<KeeperState>& state, const BuildSource& source) {
  const std::string code = "content";
  const std::string message = "signed content cannot be verified by this keeper";
  keeper_log("the keeper stays on its build: the new build's content was refused (" + code +
             "): " + message);
  if (auto shared = state->shared.lock()) {
    KeeperShared& s = **shared;
    s.switching = false;
    SwapView view = failed_view(s, source, message);
    view.refused = code;
    s.swap = view;
    broadcast_status(*state, s);
  }
}

// The two hand-over entries differ only in the flag that permits the fallback swap, and both
// ignore the executable path. They run on the request's thread, while the adoption entry runs on
// the one start_adoption made.
BuildSwitchEntries default_entries() {
  BuildSwitchEntries entries;
  entries.spawn_switch_handoff_thread = [](const std::shared_ptr<KeeperState>& state,
                                           const std::string&, const BuildSource& target) {
    handoff_unavailable(state, target, true);
  };
  entries.spawn_handoff_thread = [](const std::shared_ptr<KeeperState>& state, const std::string&,
                                    const BuildSource& target) {
    handoff_unavailable(state, target, false);
  };
  entries.adopt_build = [](const std::shared_ptr<KeeperState>& state, std::optional<std::string>,
                           const BuildSource& source,
                           AdoptionAsker) { adoption_unavailable(state, source); };
  return entries;
}

// The request's executable path when it holds a control character: refused on fd, true.
bool refuse_control_in_exe(int fd, const std::optional<std::string>& exe) {
  // A missing path is not refused here, as a switch can do without one. True means the reply is
  // already written, so the caller must simply return.
  if (!exe || !has_control_character(*exe)) return false;
  write_reply_line(fd, refusal("the executable path " + request_text(*exe) +
                               " holds a NUL or a control character"));
  return true;
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F, encoded as C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // Only the lead byte C2 matters: C2 85 is found, while C2 A0 and the C3 A9 of an accented e
      // pass.
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::optional<std::string> refuse_keeper_executable(const std::string& exe) {
  namespace fs = std::filesystem;
  // Has to come first: the calls below take a C string, so a path with a NUL would be checked only
  // up to it. It also lets the later messages hold the path unquoted.
  if (has_control_character(exe)) {
    return "the new build's executable path " + request_text(exe) +
           " holds a NUL or a control character";
  }
  struct stat st {};
  // The empty test guards exe[0]. A relative path is refused, and stat follows links, so a link to
  // a regular file passes.
  if (exe.empty() || exe[0] != '/' || ::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return "the new build's executable is not at " + exe;
  }
  if (!only_owner_can_change(st, false)) {
    return "the new build's executable at " + exe + " can be changed by other users";
  }
  // The folders as written, where a link may be swapped, and those the links lead to.
  std::vector<fs::path> folders = folders_up_to_root(exe);
  std::error_code ec;
  const fs::path real = fs::canonical(exe, ec);
  if (ec) return "the new build's executable is not at " + exe;
  for (const fs::path& f : folders_up_to_root(real)) folders.push_back(f);
  // Without links on the way both lists name the same folders, and the set spares the second look
  // at each.
  std::set<fs::path> seen;
  for (const fs::path& folder : folders) {
    if (!seen.insert(folder).second) continue;
    struct stat fst {};
    if (::stat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)) {
      return "the new build's executable is not at " + exe;
    }
    if (!only_owner_can_change(fst, true)) {
      return "the new build's executable at " + exe + " lies in " + folder.string() +
             ", which other users can change";
    }
  }
  return std::nullopt;
}

// Built with the defaults on first use; callers get a reference, so an installed service replaces
// single entries in place.
BuildSwitchEntries& build_switch_entries() {
  static BuildSwitchEntries entries = default_entries();
  return entries;
}

bool claim_switch(KeeperState& state, int fd) {
  switch (take_slot(state)) {
    case Claimed::kYes:
      return true;
    case Claimed::kTaken:
      write_reply_line(fd, refusal(kSlotTaken));
      return false;
    case Claimed::kPoisoned:
      return false;
  }
  return false;
}

// All refusals come before the claim, so none of them has to give the slot back.
void handle_switch(const std::shared_ptr<KeeperState>& state, int fd,
                   const nlohmann::json& request) {
  auto source = source_field(request);
  if (!source) {
    write_reply_line(fd, refusal("switch needs a source"));
    return;
  }
  auto exe = keeper_exe_of(request);
  if (refuse_control_in_exe(fd, exe)) return;

  if (runs_from_signed_content(*state)) {
    // This route does not look at the request's host folder: the content is located from the
    // executable and the bundle path alone.
    BundleContent content = content_dir_of_bundle(true, exe, source->bundle_path);
    if (!claim_switch(*state, fd)) return;
    write_reply_line(fd, {{"ok", true}});
    keeper_log("switching to the build at " +
               (source->bundle_path ? request_text(*source->bundle_path) : "an unnamed bundle") +
               ": verifying its content first");
    start_adoption(state, content, *source, AdoptionAsker::kSwitch);
    return;
  }

  BuildSource target;
  if (!source->host_dir) {
    // Without a host folder only the commit "dev" is accepted, and it stands for the default build
    // source.
    if (source->commit != "dev") {
      write_reply_line(fd, refusal("switch needs a host folder"));
      return;
    }
    target = default_build_source();
  } else {
    if (!holds_main_script(*source->host_dir)) {
      write_reply_line(fd, refusal("no host in " + *source->host_dir));
      return;
    }
    // The request's own commit is not passed on; the name and the comparison below use what is
    // read for the folder.
    target = read_build_info(*source->host_dir, source->bundle_path, source->version);
  }
  const std::string target_name = host_copy_name(target.commit, target.built_at);

  // The keeper goes first when an executable is named and the keeper's own build is unknown or
  // differs from the target. If it already runs the target, only the host is swapped.
  bool keeper_first = exe && !(state->info.build && same_build(*state->info.build, target));
  if (keeper_first) {
    if (!claim_switch(*state, fd)) return;
    write_reply_line(fd, {{"ok", true}});
    keeper_log("switching to " + target_name + ": the keeper first, from " + request_text(*exe));
    build_switch_entries().spawn_switch_handoff_thread(state, *exe, target);
    return;
  }

  keeper_log("switching the host to " + target_name + " (from " +
             (target.bundle_path ? request_text(*target.bundle_path) : "?") + ")");
  // Neither claim nor reply happens on this route before the call; fd goes along to start_switch.
  start_switch(state, target, std::nullopt, fd);
}

void handle_upgrade(const std::shared_ptr<KeeperState>& state, int fd,
                    const nlohmann::json& request) {
  auto exe = string_field(request, "exe");
  if (!exe) {
    write_reply_line(fd, refusal("upgrade needs exe"));
    return;
  }
  if (refuse_control_in_exe(fd, exe)) return;
  // Not judged yet, because the signed route below can do without a source.
  auto source = source_field(request);

  if (runs_from_signed_content(*state)) {
    BundleContent content = content_dir_of_bundle(true, exe, std::nullopt);
    if (!claim_switch(*state, fd)) return;
    write_reply_line(fd, {{"ok", true}});
    // Without a source: commit "" and nothing else.
    start_adoption(state, content, source.value_or(BuildSource{}), AdoptionAsker::kUpgrade);
    return;
  }

  if (!source || !source->host_dir || !holds_main_script(*source->host_dir)) {
    write_reply_line(fd, refusal("upgrade needs a source with a host folder"));
    return;
  }
  // The target is not compared with the running build, so an upgrade to the same build is handed
  // over as well.
  BuildSource target = read_build_info(*source->host_dir, source->bundle_path, source->version);
  if (!claim_switch(*state, fd)) return;
  write_reply_line(fd, {{"ok", true}});
  build_switch_entries().spawn_handoff_thread(state, *exe, target);
}

}  // namespace nv
