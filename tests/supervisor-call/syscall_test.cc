// The supervisor call itself, under qemu-user: the emulated kernel refuses
// every TEE system call with ENOSYS, which reaches the caller as the low 32
// bits of -38, and it carries out Linux calls, whose arguments and results
// travel in the same registers as a TEE call's.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "corvi_utee/syscall.h"

namespace {

using corvi_utee::SyscallArgs;

constexpr uint32_t kEnosys = static_cast<uint32_t>(-ENOSYS);

uintptr_t reg(const void* p) { return reinterpret_cast<uintptr_t>(p); }
uintptr_t fd_reg(int fd) { return static_cast<uintptr_t>(fd); }

TEST(SupervisorCall, EveryTeeCallAndAnUnknownNumberReturnEnosys) {
  char buffer[16] = {};
  const std::array<uint32_t, 10> numbers = {
      corvi_utee::SYS_TRACE_WRITE,    corvi_utee::SYS_PANIC,          corvi_utee::SYS_OBJECT_CLOSE,
      corvi_utee::SYS_RANDOM,         corvi_utee::SYS_STORAGE_OPEN,   corvi_utee::SYS_STORAGE_CREATE,
      corvi_utee::SYS_STORAGE_DELETE, corvi_utee::SYS_OBJECT_READ,    corvi_utee::SYS_OBJECT_WRITE,
      0x7fff};
  for (uint32_t number : numbers) {
    EXPECT_EQ(corvi_utee::syscall(number, SyscallArgs{reg(buffer), sizeof buffer}), kEnosys)
        << std::hex << number;
  }
}

// Linux calls through the same path (aarch64 numbers): the number in x8, the
// arguments in x0 to x5, the result back in x0.
class LinuxCallThroughSvc : public ::testing::Test {
 protected:
  void SetUp() override {
    char in_name[] = "/tmp/svc-in.XXXXXX";
    char out_name[] = "/tmp/svc-out.XXXXXX";
    in_ = mkstemp(in_name);
    out_ = mkstemp(out_name);
    ASSERT_GE(in_, 0);
    ASSERT_GE(out_, 0);
    unlink(in_name);
    unlink(out_name);
    ASSERT_EQ(write(in_, kText.data(), kText.size()), static_cast<ssize_t>(kText.size()));
  }
  void TearDown() override {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  static constexpr std::string_view kText = "0123456789abcdef";
  int in_ = -1;
  int out_ = -1;
};

TEST_F(LinuxCallThroughSvc, GetpidTakesNoArgument) {
  EXPECT_EQ(corvi_utee::syscall(172, SyscallArgs{}), static_cast<uint32_t>(getpid()));
}

TEST_F(LinuxCallThroughSvc, Pread64ReadsAtTheOffsetInX3) {
  char got[4] = {};
  EXPECT_EQ(corvi_utee::syscall(67, SyscallArgs{fd_reg(in_), reg(got), sizeof got, 10}), sizeof got);
  EXPECT_EQ(std::string(got, sizeof got), "abcd");
}

// copy_file_range(in, &in_offset, out, &out_offset, length, flags): all six
// argument registers, and both offset cells written back through pointers.
TEST_F(LinuxCallThroughSvc, CopyFileRangeUsesX0ToX5) {
  int64_t in_offset = 4;
  int64_t out_offset = 2;
  EXPECT_EQ(corvi_utee::syscall(285, SyscallArgs{fd_reg(in_), reg(&in_offset), fd_reg(out_), reg(&out_offset), 6, 0}),
            6u);
  EXPECT_EQ(in_offset, 10);
  EXPECT_EQ(out_offset, 8);
  char got[8] = {};
  ASSERT_EQ(pread(out_, got, sizeof got, 0), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(std::string(got + 2, 6), "456789");
}

TEST_F(LinuxCallThroughSvc, ARefusedLinuxCallReturnsTheLow32BitsOfItsErrorNumber) {
  // read from a descriptor that is not open
  char got[1];
  EXPECT_EQ(corvi_utee::syscall(63, SyscallArgs{fd_reg(-1), reg(got), 1}), static_cast<uint32_t>(-EBADF));
}

}  // namespace
