// The keeper program with shortened waits, for tests of the idle and stop rules: the same keeper
// service, its timing record read from NV_TEST_KEEPER_TIMING ("name=value,..."; milliseconds
// unless the name says seconds). The product's program never reads such a variable.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "keeper/service/startup.h"

namespace {

// Sets the one field that the name stands for. A name that matches no branch changes nothing, so a
// misspelt one leaves its default in force. The unit lives only in the name's ending, as the value
// arrives as a bare number.
void apply(nv::KeeperTiming& t, std::string_view name, long value) {
  using ms = std::chrono::milliseconds;
  if (name == "never_attached_ms")
    t.never_attached = ms(value);
  else if (name == "idle_tick_ms")
    t.idle_tick = ms(value);
  else if (name == "lock_deadline_ms")
    t.lock_deadline = ms(value);
  else if (name == "request_timeout_secs")
    t.request_timeout_secs = static_cast<unsigned>(value);
  else if (name == "children_reply_wait_ms")
    t.children_reply_wait = ms(value);
  else if (name == "host_stop_grace_ms")
    t.host.stop_grace = ms(value);
  else if (name == "host_backoff_base_ms")
    t.host.backoff_base = ms(value);
  else if (name == "handover_hello_ms")
    t.handover.hello = ms(value);
  else if (name == "handover_ready_ms")
    t.handover.ready = ms(value);
  else if (name == "handover_state_ms")
    t.handover.state = ms(value);
  else if (name == "handover_commit_ms")
    t.handover.commit = ms(value);
  else if (name == "handover_taken_ms")
    t.handover.taken = ms(value);
  else if (name == "swap_start_check_ms")
    t.swap.start_check = ms(value);
  else if (name == "swap_ready_wait_ms")
    t.swap.ready_wait = ms(value);
  else if (name == "swap_drain_extra_ms")
    t.swap.drain_extra = ms(value);
  else if (name == "swap_after_stop_ms")
    t.swap.after_stop = ms(value);
  else if (name == "swap_stop_grace_ms")
    t.swap.stop_grace = ms(value);
}

// Starts from the record's own defaults and overrides just the fields named, so an unset variable
// gives an unchanged timing. When a name is repeated, the later value wins.
nv::KeeperTiming timing_from_env() {
  nv::KeeperTiming timing;
  const char* timing_text = std::getenv("NV_TEST_KEEPER_TIMING");
  if (timing_text == nullptr) return timing;
  std::string_view rest(timing_text);
  while (!rest.empty()) {
    // Without a comma find gives npos, and substr then takes the rest of the text as the last
    // item.
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      // atol needs a terminated string and the view ends mid-text, hence the copy.
      // "idle_tick_ms=10,x=1" first yields the name idle_tick_ms and the value 10. A value with no
      // leading digits counts as 0.
      apply(timing, item.substr(0, eq), std::atol(std::string(item.substr(eq + 1)).c_str()));
    }
    // Must come before the step below: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return timing;
}

}  // namespace

int main(int argc, char** argv) {
  std::exit(nv::run_keeper(std::vector<std::string>(argv, argv + argc), timing_from_env()));
}
