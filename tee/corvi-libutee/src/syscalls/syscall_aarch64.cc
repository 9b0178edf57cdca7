// The system call on the aarch64 target: a supervisor call in the Linux
// convention (number in x8, arguments in x0..x7, result in the low 32 bits
// of x0).
#include "corvi_utee/syscall.h"

namespace corvi_utee {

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
  return static_cast<uint32_t>(x0);
}

}  // namespace corvi_utee
