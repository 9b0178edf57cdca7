// Development-host builds only: the TEE kernel behind corvi_utee::syscall is
// an object in the process, by default the host TEE kernel
// (corvi_utee/host_kernel.h). Tests install another one, such as the
// scripted kernel (corvi_utee/testing/scripted_kernel.h), for the whole
// process.
#pragma once

#include <cstdint>

#include "corvi_utee/syscall.h"

namespace corvi_utee {

// Exit status of a TA that the kernel ends on panic; the kernel also writes
// "TEE panic: code 0x%08x" to standard error first.
inline constexpr int kPanicExitStatus = 70;

class Kernel {
 public:
  virtual ~Kernel() = default;
  // Carries out one system call. Called from any thread.
  virtual uint32_t call(uint32_t number, const SyscallArgs& args) = 0;
};

// Routes every system call of the process to `kernel` (nullptr: back to the
// default host kernel) and returns the kernel installed before. The caller
// keeps `kernel` alive while it is installed.
Kernel* install_kernel(Kernel* kernel);

// Installs a kernel for its own lifetime and restores the previous one.
class ScopedKernel {
 public:
  explicit ScopedKernel(Kernel& kernel) : previous_(install_kernel(&kernel)) {}
  ~ScopedKernel() { install_kernel(previous_); }
  ScopedKernel(const ScopedKernel&) = delete;
  ScopedKernel& operator=(const ScopedKernel&) = delete;

 private:
  Kernel* previous_;
};

// The kernel's panic: writes the panic line to standard error in one write
// and ends the process with kPanicExitStatus.
[[noreturn]] void end_process_on_panic(uint32_t code);

}  // namespace corvi_utee
