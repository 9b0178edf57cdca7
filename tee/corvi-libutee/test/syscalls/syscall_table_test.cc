/*
 * Checks the TEE_ wrappers against a ScriptedKernel, which records the system calls and answers
 * them with scripted replies. One table drives the wrappers through a list of kernel results to
 * tell those handed back from those that end in a panic, with panics observed in the child of an
 * EXPECT_EXIT. The other tests look at the recorded calls: their numbers, the order and width of
 * their arguments, and the cells through which handles and counts come back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvi_utee/tee_api.h"
#include "corvi_utee/testing/scripted_kernel.h"

namespace corvi_utee {
namespace {

using testing::Reply;
using testing::ScriptedKernel;

// Only a number to be recognised in the recorded calls; there is no object behind it.
const auto kHandle = reinterpret_cast<TEE_ObjectHandle>(uintptr_t{0x1234});

// A pointer as it appears in a system call argument.
uintptr_t reg(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The code is padded to eight digits, so code 0 is expected as 0x00000000.
std::string panic_line(TEE_Result code) { return fmt::format("TEE panic: code 0x{:08x}", code); }

// Each wrapper with the kernel results it hands back; every other non-zero
// result must end the TA with that result as the panic code.
struct Wrapper {
  const char* name;
  uint32_t number;
  // Wrappers without a result are wrapped to give TEE_SUCCESS, so they fit the same check.
  std::function<TEE_Result()> call;
  // Success is not listed, since it is accepted from each wrapper. An empty list means that any
  // other result must panic.
  std::vector<TEE_Result> returned;
};

const std::vector<Wrapper>& wrappers() {
  // Static, because the table and its functions live on after this function returns.
  static char buffer[16];
  static const std::vector<Wrapper> all = {
      {"TEE_CreatePersistentObject", SYS_STORAGE_CREATE,
       [] {
         TEE_ObjectHandle h;
         return TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, "id", 2, 0x407, nullptr, nullptr, 0, &h);
       },
       {0xF0100001, 0xF0100003, 0xFFFF0003, 0xFFFF0008, 0xFFFF000C, 0xFFFF3041}},
      {"TEE_OpenPersistentObject", SYS_STORAGE_OPEN,
       [] {
         TEE_ObjectHandle h;
         return TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, "id", 2, 0x1, &h);
       },
       {0xF0100001, 0xF0100003, 0xFFFF0003, 0xFFFF0008, 0xFFFF000C}},
      {"TEE_ReadObjectData", SYS_OBJECT_READ,
       [] {
         size_t count = 0;
         return TEE_ReadObjectData(kHandle, buffer, sizeof buffer, &count);
       },
       {0xF0100001, 0xF0100003}},
      {"TEE_WriteObjectData", SYS_OBJECT_WRITE, [] { return TEE_WriteObjectData(kHandle, buffer, 4); },
       {0xF0100001, 0xF0100003, 0xFFFF300F, 0xFFFF3041}},
      {"TEE_GenerateRandom", SYS_RANDOM,
       [] {
         TEE_GenerateRandom(buffer, sizeof buffer);
         return TEE_SUCCESS;
       },
       {}},
      {"TEE_CloseObject", SYS_OBJECT_CLOSE,
       [] {
         TEE_CloseObject(kHandle);
         return TEE_SUCCESS;
       },
       {}},
      {"TEE_CloseAndDeletePersistentObject", SYS_STORAGE_DELETE,
       [] {
         TEE_CloseAndDeletePersistentObject(kHandle);
         return TEE_SUCCESS;
       },
       {}},
  };
  return all;
}

// Success, codes that at least one wrapper hands back, and codes that none does, such as
// 0xFFFF0000, 0xFFFF0006 and 1.
constexpr TEE_Result kKernelResults[] = {0,          0xF0100001, 0xF0100002, 0xF0100003, 0xFFFF0000,
                                         0xFFFF0003, 0xFFFF0006, 0xFFFF0008, 0xFFFF000C, 0xFFFF300F,
                                         0xFFFF3041, 0x00000001};

using WrapperDeathTest = ::testing::Test;

TEST(WrapperDeathTest, ReturnsAcceptedResultsAndPanicsOnOthers) {
  for (const Wrapper& w : wrappers()) {
    for (TEE_Result result : kKernelResults) {
      const bool returned =
          result == 0 || std::find(w.returned.begin(), w.returned.end(), result) != w.returned.end();
      const std::string label = fmt::format("{} with kernel result 0x{:08x}", w.name, result);
      if (returned) {
        // A new kernel for each case, so no script or recorded call is carried over from the one
        // before.
        ScriptedKernel kernel;
        kernel.script(w.number, result);
        EXPECT_EQ(w.call(), result) << label;
        // Exactly one call: the wrapper neither retries nor answers by itself.
        EXPECT_EQ(kernel.calls(w.number).size(), 1u) << label;
        EXPECT_TRUE(kernel.calls(SYS_PANIC).empty()) << label;
        continue;
      }
      // Storage that is gone is no result of a delete: it panics with code 0.
      const TEE_Result code =
          w.number == SYS_STORAGE_DELETE && result == TEE_ERROR_STORAGE_NOT_AVAILABLE ? 0 : result;
      // The child needs its own kernel and script. A wrapper that returned instead of panicking
      // would reach the end of the block, which EXPECT_EXIT counts as a failure.
      EXPECT_EXIT(
          {
            ScriptedKernel kernel;
            kernel.script(w.number, result);
            w.call();
          },
          ::testing::ExitedWithCode(kPanicExitStatus), panic_line(code))
          << label;
    }
  }
}

TEST(WrapperDeathTest, PanicReachesTheKernelWithItsCode) {
  EXPECT_EXIT(
      {
        ScriptedKernel kernel;
        TEE_Panic(0xFFFF0006);
      },
      ::testing::ExitedWithCode(kPanicExitStatus), "TEE panic: code 0xffff0006");
}

TEST(WrapperDeathTest, PanicThatReturnsIsFatal) {
  EXPECT_EXIT(
      {
        ScriptedKernel kernel;
        kernel.set_panic_returns(true);
        TEE_Panic(0x1234);
      },
      ::testing::ExitedWithCode(101), "^error\n$");
}

TEST(Wrappers, RandomWithNullBufferAndNoLengthIsIssued) {
  ScriptedKernel kernel;
  TEE_GenerateRandom(nullptr, 0);
  const auto calls = kernel.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].number, SYS_RANDOM);
  // Both the buffer and the length are 0, so the arguments equal an empty set.
  EXPECT_EQ(calls[0].args, SyscallArgs{});
}

TEST(WrapperDeathTest, RandomNullBufferPanicCode) {
  EXPECT_EXIT(
      {
        ScriptedKernel kernel;
        TEE_GenerateRandom(nullptr, 16);
      },
      ::testing::ExitedWithCode(kPanicExitStatus), "TEE panic: code 0xffff0006");
}

TEST(Wrappers, NullHandlesIssueNoCall) {
  ScriptedKernel kernel;
  char data[4] = {};
  // A marker that must survive, as a refused read may not touch the count.
  size_t count = 7;
  TEE_CloseObject(nullptr);
  TEE_CloseAndDeletePersistentObject(nullptr);
  // Reads and writes report the null handle as a result, while the two closing calls above just
  // return.
  EXPECT_EQ(TEE_ReadObjectData(nullptr, data, sizeof data, &count), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(TEE_WriteObjectData(nullptr, data, sizeof data), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(count, 7u);
  EXPECT_TRUE(kernel.calls().empty());
}

TEST(Wrappers, WriteLengthBeyond32BitsOverflowsWithoutCall) {
  ScriptedKernel kernel;
  const char data[1] = {};
  // Cut to 32 bits this length would be 0, and a write of nothing would pass as success. The
  // one-byte array is enough because the length is refused before a call is made.
  EXPECT_EQ(TEE_WriteObjectData(kHandle, data, size_t{1} << 32), TEE_ERROR_OVERFLOW);
  EXPECT_TRUE(kernel.calls().empty());
  // The largest length goes to the kernel (no buffer behind it: the scripted
  // kernel copies nothing from a null pointer).
  EXPECT_EQ(TEE_WriteObjectData(kHandle, nullptr, 0xFFFFFFFF), TEE_SUCCESS);
  ASSERT_EQ(kernel.calls().size(), 1u);
  EXPECT_EQ(kernel.calls()[0].args[2], 0xFFFFFFFFu);
}

TEST(Wrappers, CallsCarryTheirArgumentsInOrder) {
  ScriptedKernel kernel;
  char buffer[8] = {};
  const std::string id = "key-1";
  const char initial[] = "init";
  TEE_ObjectHandle h = nullptr;

  ASSERT_EQ(TEE_CreatePersistentObject(1, id.data(), id.size(), 0x407, nullptr, initial, 4, &h), TEE_SUCCESS);
  ASSERT_EQ(TEE_OpenPersistentObject(1, id.data(), id.size(), 0x4, &h), TEE_SUCCESS);
  ASSERT_EQ(TEE_WriteObjectData(kHandle, "abc", 3), TEE_SUCCESS);
  TEE_GenerateRandom(buffer, 8);
  TEE_CloseObject(kHandle);
  TEE_CloseAndDeletePersistentObject(kHandle);

  const auto calls = kernel.calls();
  ASSERT_EQ(calls.size(), 6u);
  const struct {
    // The numbers are written out below instead of using the SYS_ names, so a changed constant
    // shows up here.
    uint32_t number;
    // Cells that belong to the wrapper have addresses the test cannot know, so the rows take them
    // from the record itself. Such an entry proves nothing alone; the checks after the loop cover
    // it.
    std::vector<uintptr_t> args;  // leading arguments; the rest are 0
  } expected[] = {
      {0x21e, {1, reg(id.data()), 5, 0x407, 0, reg(initial), 4, calls[0].args[7]}},
      {0x21d, {1, reg(id.data()), 5, 0x4, calls[1].args[4]}},
      {0x227, {0x1234, calls[2].args[1], 3}},
      {0x215, {reg(buffer), 8}},
      {0x210, {0x1234}},
      {0x21f, {0x1234}},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].number, expected[i].number) << i;
    // Starts as zeros, so arguments that a row leaves out must be 0. The close row stands for
    // 0x1234 followed by zeros.
    SyscallArgs want{};
    std::copy(expected[i].args.begin(), expected[i].args.end(), want.begin());
    EXPECT_EQ(calls[i].args, want) << i;
  }
  EXPECT_NE(calls[0].args[7], 0u);  // a handle cell was passed
  EXPECT_NE(calls[1].args[4], 0u);
  // The recorded texts show that pointer and length together lead to the right bytes.
  EXPECT_EQ(calls[0].object_id, "key-1");
  EXPECT_EQ(calls[0].data, "init");
  EXPECT_EQ(calls[2].data, "abc");
}

TEST(Wrappers, HandlesAreWidenedWithoutSign) {
  ScriptedKernel kernel;
  // Both handles have the top bit of 32 set. Widened as signed numbers they would get ones in the
  // upper half of a 64-bit pointer, and 0xFFFFFFFF would become 0xFFFFFFFFFFFFFFFF.
  kernel.script(SYS_STORAGE_CREATE, Reply().with_handle(0xFFFFFFFF));
  kernel.script(SYS_STORAGE_OPEN, Reply().with_handle(0x80000001));
  TEE_ObjectHandle created = nullptr, opened = nullptr;
  ASSERT_EQ(TEE_CreatePersistentObject(1, "a", 1, 0x407, nullptr, nullptr, 0, &created), TEE_SUCCESS);
  ASSERT_EQ(TEE_OpenPersistentObject(1, "a", 1, 0x1, &opened), TEE_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(created), uintptr_t{0xFFFFFFFF});
  EXPECT_EQ(reinterpret_cast<uintptr_t>(opened), uintptr_t{0x80000001});
}

TEST(Wrappers, ThirtyTwoBitArgumentsAreZeroExtended) {
  ScriptedKernel kernel;
  TEE_ObjectHandle h = nullptr;
  // The values again have bit 31 set, so a signed step on the way to the 64-bit argument would
  // fill its upper half with ones.
  ASSERT_EQ(TEE_CreatePersistentObject(0x80000001, "a", 1, 0xFFFFFFFF, nullptr, nullptr, 0, &h), TEE_SUCCESS);
  ASSERT_EQ(TEE_OpenPersistentObject(0xFFFFFFFF, "a", 1, 0x80000000, &h), TEE_SUCCESS);
  const auto calls = kernel.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[0], uintptr_t{0x80000001});  // storage id
  EXPECT_EQ(calls[0].args[3], uintptr_t{0xFFFFFFFF});  // flags
  EXPECT_EQ(calls[1].args[0], uintptr_t{0xFFFFFFFF});
  EXPECT_EQ(calls[1].args[3], uintptr_t{0x80000000});
}

TEST(Wrappers, FailedOpenOrCreateLeavesNull) {
  ScriptedKernel kernel;
  // The kernel writes a handle although it fails: the caller still gets NULL.
  kernel.script(SYS_STORAGE_OPEN, Reply(TEE_ERROR_ITEM_NOT_FOUND).with_handle(9));
  kernel.script(SYS_STORAGE_CREATE, Reply(TEE_ERROR_STORAGE_NO_SPACE).with_handle(9));
  auto h = reinterpret_cast<TEE_ObjectHandle>(uintptr_t{0x77});
  EXPECT_EQ(TEE_OpenPersistentObject(1, "missing", 7, 0x1, &h), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
  // The open has just set h to null, so it needs a new value before the create can show that it
  // clears it too.
  h = reinterpret_cast<TEE_ObjectHandle>(uintptr_t{0x77});
  EXPECT_EQ(TEE_CreatePersistentObject(1, "x", 1, 0x407, nullptr, nullptr, 0, &h), TEE_ERROR_STORAGE_NO_SPACE);
  EXPECT_EQ(h, nullptr);
}

TEST(Wrappers, CreateWithoutPlacePassesNoCell) {
  ScriptedKernel kernel;
  EXPECT_EQ(TEE_CreatePersistentObject(1, "x", 1, 0x407, nullptr, nullptr, 0, nullptr), TEE_SUCCESS);
  ASSERT_EQ(kernel.calls().size(), 1u);
  // The last argument is the address of the handle cell; 0 stands for a caller that wants no
  // handle.
  EXPECT_EQ(kernel.calls()[0].args[7], 0u);
}

TEST(Wrappers, ReadCountCellStartsFromThePlace) {
  ScriptedKernel kernel;
  char buffer[8] = {};
  // The replies are used in order, one for each of the three reads below.
  kernel.script(SYS_OBJECT_READ, Reply().with_data("hello"));
  kernel.script(SYS_OBJECT_READ, Reply().with_count(3));
  kernel.script(SYS_OBJECT_READ, Reply());

  size_t count = 5;
  // The reply has 5 bytes but the length is 4, so "hell" is copied and the count is 4.
  ASSERT_EQ(TEE_ReadObjectData(kHandle, buffer, 4, &count), TEE_SUCCESS);
  EXPECT_EQ(count, 4u);  // the kernel's count, not the place's old value
  EXPECT_EQ(std::string(buffer, 4), "hell");
  count = 11;
  ASSERT_EQ(TEE_ReadObjectData(kHandle, buffer, sizeof buffer, &count), TEE_SUCCESS);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(TEE_ReadObjectData(kHandle, buffer, sizeof buffer, nullptr), TEE_SUCCESS);

  const auto calls = kernel.calls(SYS_OBJECT_READ);
  ASSERT_EQ(calls.size(), 3u);
  // count_in is what the cell held when the call was made: the caller's 5 and 11, which the reply
  // then replaced.
  EXPECT_EQ(calls[0].count_in, 5u);
  EXPECT_EQ(calls[1].count_in, 11u);
  EXPECT_EQ(calls[2].count_in, 0u);  // a local cell even without a place
  EXPECT_EQ(calls[0].args[0], 0x1234u);
  EXPECT_EQ(calls[0].args[1], reg(buffer));
  EXPECT_EQ(calls[0].args[2], 4u);
}

}  // namespace
}  // namespace corvi_utee
