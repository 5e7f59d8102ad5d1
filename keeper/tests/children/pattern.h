// The probe's "pattern" output: a stream whose every byte depends on its offset, so that a byte
// lost, repeated or moved shows at once, and a checker that follows such a stream as it arrives
// without keeping it. Letters only: a terminal passes them on unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nv::children_test {

inline char pattern_byte(uint64_t offset) {
  uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<char>('a' + x % 26);
}

class PatternCheck {
 public:
  explicit PatternCheck(uint64_t from = 0) : next_(from) {}
  void feed(std::string_view bytes) {
    for (char c : bytes) {
      if (!first_wrong_ && c != pattern_byte(next_)) first_wrong_ = next_;
      ++next_;
    }
  }
  // Offset the next byte should have.
  uint64_t next() const { return next_; }
  // Offset of the first byte that was not the stream's.
  std::optional<uint64_t> first_wrong() const { return first_wrong_; }

 private:
  uint64_t next_;
  std::optional<uint64_t> first_wrong_;
};

}  // namespace nv::children_test
