/*
 * Checks by the recorded close calls that an ObjectHandle closes its handle once, whether it is
 * moved, reset or destroyed, and not at all when it is empty or released.
 */
#include "corvi_utee/object_handle.h"

#include <gtest/gtest.h>

#include <vector>

#include "corvi_utee/testing/scripted_kernel.h"

namespace corvi_utee {
namespace {

using testing::ScriptedKernel;

TEE_ObjectHandle handle(uintptr_t value) { return reinterpret_cast<TEE_ObjectHandle>(value); }

// The handle values of the close calls the kernel saw, in order.
std::vector<uint64_t> closed(const ScriptedKernel& kernel) {
  // An expectation inside the loop also fails the test if a call other than a close was made.
  std::vector<uint64_t> handles;
  for (const auto& call : kernel.calls()) {
    EXPECT_EQ(call.number, SYS_OBJECT_CLOSE);
    handles.push_back(call.args[0]);
  }
  return handles;
}

TEST(ObjectHandle, ClosesWhatItOwnsExactlyOnce) {
  ScriptedKernel kernel;
  {
    ObjectHandle first(handle(7));
    ObjectHandle second(std::move(first));
    EXPECT_EQ(first.get(), nullptr);
    EXPECT_EQ(second.get(), handle(7));
    ObjectHandle third(handle(8));
    third = std::move(second);  // closes 8, owns 7
    EXPECT_EQ(closed(kernel), (std::vector<uint64_t>{8}));
  }
  // Only third still owns a handle when the scope ends; first and second were emptied by the moves
  // and close nothing.
  EXPECT_EQ(closed(kernel), (std::vector<uint64_t>{8, 7}));

  kernel.clear_calls();
  ObjectHandle early(handle(9));
  early.reset();
  EXPECT_EQ(early.get(), nullptr);
  // early is still alive here, so this close came from reset().
  EXPECT_EQ(closed(kernel), (std::vector<uint64_t>{9}));
}

TEST(ObjectHandle, ReleasedOrEmptyHandleIssuesNoCall) {
  ScriptedKernel kernel;
  {
    ObjectHandle none;
    ObjectHandle kept(handle(5));
    EXPECT_EQ(kept.release(), handle(5));
    EXPECT_EQ(kept.get(), nullptr);
  }
  // Both destructors have run by now: none was empty, and kept had given its handle away.
  EXPECT_TRUE(kernel.calls().empty());
}

}  // namespace
}  // namespace corvi_utee
