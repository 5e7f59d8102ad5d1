// Every wait of a keeper hand-over, old side and new side, with its production value; tests
// shorten them. Plain values.
#pragma once

#include <chrono>

#include "keeper/handoff/channel.h"

namespace nv {

struct HandoverTiming {
  using ms = std::chrono::milliseconds;
  // The freeze, step by step.
  ms requests{3000};     // keeper.sock requests to finish
  ms door{3000};         // the front door and its relays to pause
  ms host_reader{3000};  // the host's output reader to pause
  ms children{5000};     // the children service to answer Freeze
  ms copies{3000};       // a host copy being written to finish
  // The old keeper's conversation.
  ms hello{20000};
  ms ready{30000};
  ms reap{2000};     // ReapNow's answer after ready
  ms explain{2000};  // how long a closed channel waits for the new keeper's exit status
  ms taken{10000};   // the new keeper's word that it took the commit
  // An older new keeper says it took the commit by closing the channel; one that died instead
  // shows its end within this.
  ms close_grace{200};
  // The new keeper's conversation.
  ms state{60000};
  ms commit{30000};
  SendOptions send;
};

}  // namespace nv
