// The instants of a hand-over, for one log line per keeper. They are read from the monotonic
// clock, which every process of the machine shares, so the old keeper's line, the new keeper's
// line and a client's own readings all lie on one time axis: where the pause goes shows from end
// to end, the hops from one process to the other included.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv {

class HandoverTimeline {
 public:
  using Clock = std::chrono::steady_clock;

  void mark(std::string_view name) { mark_at(name, Clock::now()); }
  void mark_at(std::string_view name, Clock::time_point at) {
    marks_.emplace_back(std::string(name),
                        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch())
                            .count());
  }

  // "<side> timeline (monotonic us): name 123, other name 456"; each figure is the last word of
  // its item.
  std::string text(std::string_view side) const {
    std::string out = std::string(side) + " timeline (monotonic us):";
    for (size_t i = 0; i < marks_.size(); ++i) {
      out += (i == 0 ? " " : ", ") + marks_[i].first + " " + std::to_string(marks_[i].second);
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, int64_t>> marks_;
};

}  // namespace nv
