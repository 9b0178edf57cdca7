// The system call on the aarch64 target: a supervisor call in the Linux
// convention (number in x8, arguments in x0..x7, result in the low 32 bits
// of x0).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corvi_utee/syscall.h"

namespace corvi_utee {
namespace {

// A TEE result is 32 bits wide and reaches x0 zero-extended; a Linux kernel
// that refuses the call leaves a negative error number in the whole register
// instead (-ENOSYS from a kernel without the TEE calls). The low 32 bits are
// still what the caller gets, so the wrappers treat it as an unexpected
// result and panic; this only says why, once per call number.
bool is_linux_error(uint64_t x0) {
  const auto value = static_cast<int64_t>(x0);
  return value < 0 && value >= -4095;
}

// One mark per call number modulo 64 (the TEE numbers all differ there).
std::atomic<uint64_t> reported_numbers{0};

void report_refused_call(uint32_t number, int error) {
  const uint64_t bit = uint64_t{1} << (number % 64);
  if ((reported_numbers.fetch_or(bit) & bit) != 0) return;
  char line[192];
  const int n = std::snprintf(line, sizeof line,
                              "TEE system call 0x%x refused by the kernel: %s (os error %d)%s\n", number,
                              std::strerror(error), error,
                              error == ENOSYS ? "; this kernel has no TEE system calls" : "");
  if (n > 0) (void)!::write(STDERR_FILENO, line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

}  // namespace

uint32_t syscall(uint32_t number, const SyscallArgs& args) {
  register uint64_t x0 asm("x0") = args[0];
  register uint64_t x1 asm("x1") = args[1];
  register uint64_t x2 asm("x2") = args[2];
  register uint64_t x3 asm("x3") = args[3];
  register uint64_t x4 asm("x4") = args[4];
  register uint64_t x5 asm("x5") = args[5];
  register uint64_t x6 asm("x6") = args[6];
  register uint64_t x7 asm("x7") = args[7];
  register uint64_t x8 asm("x8") = number;
  // "memory": the kernel reads and fills buffers the arguments point to.
  asm volatile("svc #0"
               : "+r"(x0)
               : "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5), "r"(x6), "r"(x7), "r"(x8)
               : "memory");
  const uint64_t result = x0;
  if (is_linux_error(result)) report_refused_call(number, static_cast<int>(-static_cast<int64_t>(result)));
  return static_cast<uint32_t>(result);
}

}  // namespace corvi_utee
