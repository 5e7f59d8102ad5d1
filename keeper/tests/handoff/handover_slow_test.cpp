// Fifty hand-overs in a row under load: nothing closed, nothing lost, no descriptor left behind.
#include <gtest/gtest.h>

#include "handover_fixture.h"

namespace nv::test {
namespace {

TEST(HandoverSlow, FiftyHandOversInARow) {
  run_handover_chain(50);
}

}  // namespace
}  // namespace nv::test
