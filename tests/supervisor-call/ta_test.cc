// ormel built with the supervisor-call path and run under qemu-user, whose
// kernel has no TEE system calls: the first command that needs storage is
// refused with ENOSYS. The TA says which call the kernel refused, and ends
// with the fatal-error status instead of crashing or hanging.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ormel/ta.h"
#include "ta_harness.h"
#include "ta_params.h"
#include "ta_test_values.h"

namespace {

TEST(SupervisorCallTa, ACallTheKernelRefusesEndsTheTaWithItsFailureStatus) {
  ta_test::ScratchDir tmp{"svc-ta"};
  ta_test::TaHarness ta{NSRUN_BIN, ORMEL_BIN, std::string(ormel::kOrmelUuid), tmp.path()};
  ASSERT_NO_FATAL_FAILURE(ta.start());
  // The open-session hook's trace write is refused too; its result is not examined.
  ASSERT_EQ(ta.open_session(), 1u);

  const auto answer = ta.exchange(ta_test::framed(
      ta_test::invoke_command(1, ormel::CMD_ENCRYPT_DATA, ta_test::data_params("k1", ta_test::bytes("hello")))));
  EXPECT_TRUE(answer.empty());

  const auto ending = ta.process().wait_for_end();
  EXPECT_EQ(ending.exit_status, 101);
  // The trace write of the open-session hook, the storage open of the
  // command, then TEE_Panic's own call: each refused, and the panic that the
  // kernel did not carry out ends the session thread, and with it the TA.
  constexpr const char* kRefused =
      " refused by the kernel: Function not implemented (os error 38); this kernel has no TEE system calls\n";
  EXPECT_EQ(ending.stderr_text, std::string("TEE system call 0x1f5") + kRefused + "TEE system call 0x21d" + kRefused +
                                    "TEE system call 0x1f6" + kRefused + "error\n" +
                                    "Failed to run TA: receiving on an empty and disconnected channel\n");
}

}  // namespace
