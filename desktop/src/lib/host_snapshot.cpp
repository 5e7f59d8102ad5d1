/*
 * Copies what the window knows about the running builds out of the shared LinkState, then writes
 * that copy as JSON. The lock is held only while copying; writing needs nothing but the snapshot.
 * An empty optional leaves its key out, so the reader can tell "not known" from false.
 */
#include "lib/host_snapshot.h"

#include "base/json_write.h"
#include "keeper/source.h"
#include "lib/link_state.h"

namespace nv {
namespace {

std::string source_text(const BuildSource& source) {
  std::string out;
  build_source_json(source, out);
  return out;
}

std::string swap_text(const SwapView& swap) {
  std::string out;
  JsonTextObject o(out);
  o.string_field("phase", swap_phase_name(swap.phase));
  o.raw_field("target", source_text(swap.target));
  if (swap.from) o.raw_field("from", source_text(*swap.from));
  if (swap.message) o.string_field("message", *swap.message);
  o.bool_field("rolledBack", swap.rolled_back);
  // The array is built by hand, with a comma before every entry but the first: the entries a and b
  // give ["a","b"]. An empty list writes no key at all.
  if (!swap.cut.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < swap.cut.size(); ++i) {
      if (i > 0) list += ',';
      append_json_string(list, swap.cut[i]);
    }
    list += ']';
    o.raw_field("cut", list);
  }
  if (swap.keeper_message) o.string_field("keeperMessage", *swap.keeper_message);
  if (swap.refused) o.string_field("refused", *swap.refused);
  o.unsigned_field("startedAt", swap.started_at);
  o.finish();
  return out;
}

}  // namespace

HostBuildSnapshot build_host_snapshot(LinkState& link) {
  HostBuildSnapshot s;
  auto lock = link.guarded.lock();
  if (!lock) return s;
  const LinkGuarded& g = **lock;
  s.mode = "keeper";
  s.app = link.window_build;
  // The keeper's answer to the attach stands until a view names the host's source; the comparison
  // below then replaces it.
  s.same_build = g.attach_same_build;
  // Before the first view, and again after the connection ends, the host, keeper and swap fields
  // stay empty while app and relaunched are still filled in.
  if (g.last_view) {
    const KeeperView& v = *g.last_view;
    if (v.source) {
      s.host = v.source;
      s.same_build = same_build(*v.source, link.window_build);
    }
    if (v.keeper.build) {
      // Compared with the window's build separately from the host, since the keeper and the host
      // can come from different builds.
      s.keeper = v.keeper.build;
      s.keeper_same_build = same_build(*v.keeper.build, link.window_build);
    }
    s.background = v.background;
    s.swap = v.swap;
    s.keeps_agents = v.keeps_agents;
    s.busy = v.busy;
  }
  s.relaunched = g.was_relaunched;
  return s;
}

void write_host_snapshot(const HostBuildSnapshot& s, std::string& out) {
  JsonTextObject o(out);
  o.string_field("mode", s.mode);
  if (s.app) o.raw_field("app", source_text(*s.app));
  if (s.host) o.raw_field("host", source_text(*s.host));
  if (s.same_build) o.bool_field("sameBuild", *s.same_build);
  if (s.keeper) o.raw_field("keeper", source_text(*s.keeper));
  if (s.keeper_same_build) o.bool_field("keeperSameBuild", *s.keeper_same_build);
  if (s.background) o.bool_field("background", *s.background);
  if (s.swap) o.raw_field("swap", swap_text(*s.swap));
  if (s.keeps_agents) o.bool_field("keepsAgents", *s.keeps_agents);
  if (s.busy) o.bool_field("busy", *s.busy);
  if (s.relaunched) o.bool_field("relaunched", true);
  o.finish();
}

}  // namespace nv
