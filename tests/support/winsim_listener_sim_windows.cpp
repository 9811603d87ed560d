// In the simulated build, every test program checks after each test that no simulated
// handle is left open, whatever fixture the test used or whether it used one at all. A
// test that leaves some fails with the list of them; the simulation is then reset, so that
// the next test neither inherits them nor fails for them.
//
// The check registers itself when the program starts; tests/CMakeLists.txt links this
// file into each test program of the simulated build (from the support library alone it
// would never be linked, since nothing refers to it).

#include <gtest/gtest.h>

#include "winsim/core.h"

namespace {

class OpenHandleCheck final : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo&) override {
    if (winsim::open_handle_count() == 0) return;
    ADD_FAILURE() << "the test left simulated handles open:\n" << winsim::open_handle_report();
    winsim::reset();
  }
};

[[maybe_unused]] const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new OpenHandleCheck);
  return true;
}();

}  // namespace
