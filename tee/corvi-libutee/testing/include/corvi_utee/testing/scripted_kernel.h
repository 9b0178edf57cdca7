// A TEE kernel for tests: it records every system call and answers with
// results scripted per call number. Constructing one installs it for the
// whole process (in place of the host kernel); destroying it restores the
// kernel installed before.
//
//   corvi_utee::testing::ScriptedKernel kernel;
//   kernel.script(corvi_utee::SYS_STORAGE_OPEN, TEE_ERROR_STORAGE_NOT_AVAILABLE);
//   ... code under test ...
//   EXPECT_EQ(kernel.calls(corvi_utee::SYS_STORAGE_OPEN).size(), 1u);
//
// With a fallback kernel (for example a HostKernel on a temporary storage
// root), calls without a scripted reply go to the fallback, so a test can
// inject a failure into one step of otherwise real storage.
//
// SYS_PANIC writes "TEE panic: code 0x%08x" to standard error and ends the
// process with kPanicExitStatus, as the host kernel does (death tests see the
// code), unless set_panic_returns(true) lets the call return.
// Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvi_utee/kernel.h"
#include "corvi_utee/syscall.h"

namespace corvi_utee::testing {

// One call as the kernel saw it, with copies of what the caller passed in.
struct RecordedCall {
  uint32_t number = 0;
  SyscallArgs args{};
  // SYS_STORAGE_OPEN, SYS_STORAGE_CREATE: the object id.
  std::string object_id;
  // SYS_TRACE_WRITE: the text; SYS_OBJECT_WRITE: the data;
  // SYS_STORAGE_CREATE: the initial data.
  std::string data;
  // SYS_OBJECT_READ: the value of the count cell as the call found it
  // (nullopt when the cell pointer was null).
  std::optional<uint64_t> count_in;
};

// The answer to one call: a result, and what to leave in the out-cells.
//   kernel.script(SYS_STORAGE_CREATE, TEE_ERROR_STORAGE_NO_SPACE);
//   kernel.script(SYS_STORAGE_OPEN, Reply().with_handle(7));
//   kernel.script(SYS_OBJECT_READ, Reply().with_data(record));
struct Reply {
  Reply(uint32_t r = 0) : result(r) {}  // NOLINT: a bare result is a reply

  // Stored into the handle cell of SYS_STORAGE_OPEN / SYS_STORAGE_CREATE
  // when the caller passed one.
  Reply with_handle(uint32_t h) const { Reply r = *this; r.handle = h; return r; }
  // SYS_OBJECT_READ: copied into the buffer (at most its size), and the
  // count cell set to the number copied unless with_count says otherwise.
  // SYS_RANDOM: repeated over the buffer.
  Reply with_data(std::string d) const { Reply r = *this; r.data = std::move(d); return r; }
  // SYS_OBJECT_READ: the value left in the count cell.
  Reply with_count(uint64_t c) const { Reply r = *this; r.count = c; return r; }

  uint32_t result;
  std::optional<uint32_t> handle;
  std::optional<std::string> data;
  std::optional<uint64_t> count;
};

class ScriptedKernel final : public Kernel {
 public:
  explicit ScriptedKernel(Kernel* fallback = nullptr);
  ~ScriptedKernel() override;
  ScriptedKernel(const ScriptedKernel&) = delete;
  ScriptedKernel& operator=(const ScriptedKernel&) = delete;

  // Queues a reply for the next call of `number`; replies are used in order.
  void script(uint32_t number, Reply reply);
  // The reply for calls of `number` once its queue is empty (without one:
  // the fallback kernel, or result 0 with no out-cell touched).
  void set_default(uint32_t number, Reply reply);
  void set_panic_returns(bool returns);

  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(uint32_t number) const;
  // The text of each SYS_TRACE_WRITE call, in order.
  std::vector<std::string> trace_pieces() const;
  void clear_calls();

  uint32_t call(uint32_t number, const SyscallArgs& args) override;

 private:
  static RecordedCall record(uint32_t number, const SyscallArgs& args);
  static uint32_t apply(uint32_t number, const SyscallArgs& args, const Reply& reply);

  Kernel* fallback_;
  Kernel* previous_;
  mutable std::mutex mutex_;
  std::vector<RecordedCall> calls_;
  std::map<uint32_t, std::deque<Reply>> scripted_;
  std::map<uint32_t, Reply> defaults_;
  bool panic_returns_ = false;
};

}  // namespace corvi_utee::testing
