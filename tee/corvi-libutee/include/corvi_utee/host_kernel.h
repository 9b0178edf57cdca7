// The host TEE kernel: the in-process stand-in for the TEE kernel on a
// development host (docs/host-tee-kernel.md describes its files).
//
// Private storage lives in one folder per TA under the storage root; trace
// bytes are appended to the trace file; random bytes come from getrandom;
// a panic writes "TEE panic: code 0x%08x" to standard error and ends the
// process with kPanicExitStatus.
//
// A test points a kernel of its own at a temporary storage root and
// installs it for the process:
//   corvi_utee::HostKernelOptions options;
//   options.storage_root = dir;  // e.g. a mkdtemp folder
//   options.ta_name = "ormel";
//   corvi_utee::HostKernel kernel(options);
//   corvi_utee::ScopedKernel use(kernel);
#pragma once

#include <memory>
#include <string>

#include "corvi_utee/kernel.h"

namespace corvi_utee {

struct HostKernelOptions {
  // Empty: the build setting TEE_HOST_STORAGE_ROOT.
  std::string storage_root;
  // The TA's folder under the root. Empty: the file name of the running
  // executable, as a real kernel knows its caller.
  std::string ta_name;
  // Empty: the build setting TEE_HOST_TRACE_PATH.
  std::string trace_path;
};

class HostKernel final : public Kernel {
 public:
  explicit HostKernel(HostKernelOptions options);
  ~HostKernel() override;
  HostKernel(const HostKernel&) = delete;
  HostKernel& operator=(const HostKernel&) = delete;

  // Thread-safe; storage calls run one at a time.
  uint32_t call(uint32_t number, const SyscallArgs& args) override;

  // The folder that holds this TA's objects.
  const std::string& ta_folder() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvi_utee
