// Linked into every test program (kv_test): the program is the subreaper of
// its descendants from its start, so that the orphans of the processes its
// tests start come back to it; once its tests and their environments are
// done, any process of its own that still lives after a grace
// (test_support::leftover_patience) fails the program, named, and is killed.
#include <gtest/gtest.h>

#include "support/own_processes.hpp"

namespace {

class LeftBehind : public ::testing::EmptyTestEventListener {
 public:
  void OnEnvironmentsTearDownEnd(const ::testing::UnitTest&) override {
    const auto patience = test_support::leftover_patience();
    const auto left = test_support::left_after(patience);
    if (left.empty()) return;
    ADD_FAILURE() << "processes of this test program still alive " << patience.count()
                  << " ms after its tests (killed now):\n"
                  << test_support::describe(left);
    test_support::end_processes(left);
  }
};

[[maybe_unused]] const bool registered = [] {
  test_support::adopt_orphans();
  ::testing::UnitTest::GetInstance()->listeners().Append(new LeftBehind);
  return true;
}();

}  // namespace
