// The system call on a development host: a call into the kernel object
// installed for the process, by default the host TEE kernel.
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "corvi_utee/host_kernel.h"
#include "corvi_utee/kernel.h"
#include "corvi_utee/syscall.h"

namespace corvi_utee {
namespace {

std::atomic<Kernel*> installed_kernel{nullptr};

Kernel& default_kernel() {
  // Never destroyed: threads may still issue calls while the process exits.
  static Kernel* const kernel = new HostKernel(HostKernelOptions{});
  return *kernel;
}

}  // namespace

Kernel* install_kernel(Kernel* kernel) { return installed_kernel.exchange(kernel); }

uint32_t syscall(uint32_t number, const SyscallArgs& args) {
  Kernel* kernel = installed_kernel.load();
  return (kernel != nullptr ? *kernel : default_kernel()).call(number, args);
}

void end_process_on_panic(uint32_t code) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "TEE panic: code 0x%08x\n", code);
  if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<size_t>(n));
  ::_exit(kPanicExitStatus);
}

}  // namespace corvi_utee
