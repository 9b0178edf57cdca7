#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

#include "nolva_utee/ta_manager.h"

namespace nolva_utee {
namespace {

// A session thread that cannot be started ends the whole TA at once, from
// the main thread, with the system's error after the fixed text.
TEST(SpawnFailureDeathTest, SessionThreadThatCannotStartEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(detail::thread_spawn_failed(std::system_error(EAGAIN, std::generic_category())),
              ::testing::ExitedWithCode(101),
              "^failed to spawn thread: Resource temporarily unavailable \\(os error 11\\)\n$");
}

}  // namespace
}  // namespace nolva_utee
