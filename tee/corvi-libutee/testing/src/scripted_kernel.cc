/*
 * Records system calls and answers them from scripted replies. A call is first copied into the
 * log, then its reply is picked: the queue for its number, then the default, then the fallback
 * kernel, then plain 0. The log, queues, defaults and panic switch share one mutex, which is
 * released before a reply is applied or the fallback runs. Installation lasts exactly as long as
 * the object.
 */
#include "corvi_utee/testing/scripted_kernel.h"

#include <algorithm>
#include <cstring>

namespace corvi_utee::testing {
namespace {

// Copies the bytes because the caller's buffer may be gone by the time a test looks at the record.
// A null pointer gives an empty string whatever n is.
std::string copy(const void* p, size_t n) {
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
}

}  // namespace

ScriptedKernel::ScriptedKernel(Kernel* fallback)
    : fallback_(fallback), previous_(install_kernel(this)) {}

// Puts back the kernel found at construction, so nested instances must end in reverse order of
// their creation.
ScriptedKernel::~ScriptedKernel() { install_kernel(previous_); }

void ScriptedKernel::script(uint32_t number, Reply reply) {
  const std::lock_guard lock(mutex_);
  scripted_[number].push_back(std::move(reply));
}

void ScriptedKernel::set_default(uint32_t number, Reply reply) {
  const std::lock_guard lock(mutex_);
  defaults_[number] = std::move(reply);
}

void ScriptedKernel::set_panic_returns(bool returns) {
  const std::lock_guard lock(mutex_);
  panic_returns_ = returns;
}

std::vector<RecordedCall> ScriptedKernel::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<RecordedCall> ScriptedKernel::calls(uint32_t number) const {
  const std::lock_guard lock(mutex_);
  std::vector<RecordedCall> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
               [number](const RecordedCall& c) { return c.number == number; });
  return out;
}

std::vector<std::string> ScriptedKernel::trace_pieces() const {
  std::vector<std::string> pieces;
  // Locking is left to calls(); taking the non-recursive mutex here as well would deadlock.
  for (const RecordedCall& c : calls(SYS_TRACE_WRITE)) pieces.push_back(c.data);
  return pieces;
}

// Only the log is emptied; queued replies and defaults stay in force.
void ScriptedKernel::clear_calls() {
  const std::lock_guard lock(mutex_);
  calls_.clear();
}

RecordedCall ScriptedKernel::record(uint32_t number, const SyscallArgs& args) {
  RecordedCall r{number, args, {}, {}, {}};
  switch (number) {
    case SYS_TRACE_WRITE: {
      const auto c = TraceWriteCall::from(args);
      r.data = copy(c.text, c.length);
      break;
    }
    case SYS_STORAGE_OPEN: {
      const auto c = StorageOpenCall::from(args);
      r.object_id = copy(c.object_id, c.object_id_length);
      break;
    }
    case SYS_STORAGE_CREATE: {
      const auto c = StorageCreateCall::from(args);
      r.object_id = copy(c.object_id, c.object_id_length);
      r.data = copy(c.data, c.data_length);
      break;
    }
    case SYS_OBJECT_READ: {
      const auto c = ObjectReadCall::from(args);
      // Read before any reply is applied, so this is the caller's own value and not the one left
      // by the answer.
      if (c.count_cell != nullptr) r.count_in = *c.count_cell;
      break;
    }
    case SYS_OBJECT_WRITE: {
      const auto c = ObjectWriteCall::from(args);
      r.data = copy(c.data, c.length);
      break;
    }
    default:
      break;
  }
  return r;
}

// Out-cells are filled whatever the result is, so a reply can combine an error code with a handle
// or data.
uint32_t ScriptedKernel::apply(uint32_t number, const SyscallArgs& args, const Reply& reply) {
  switch (number) {
    case SYS_STORAGE_OPEN: {
      const auto c = StorageOpenCall::from(args);
      if (reply.handle && c.handle_cell != nullptr) *c.handle_cell = *reply.handle;
      break;
    }
    case SYS_STORAGE_CREATE: {
      const auto c = StorageCreateCall::from(args);
      if (reply.handle && c.handle_cell != nullptr) *c.handle_cell = *reply.handle;
      break;
    }
    case SYS_OBJECT_READ: {
      const auto c = ObjectReadCall::from(args);
      size_t copied = 0;
      if (reply.data && c.buffer != nullptr) {
        copied = std::min(c.size, reply.data->size());
        std::memcpy(c.buffer, reply.data->data(), copied);
      }
      // Ten bytes of data for a 4-byte buffer copy 4 and store 4; with_count(9) stores 9 instead.
      // A reply with neither data nor count leaves the cell alone.
      if (c.count_cell != nullptr && (reply.data || reply.count)) *c.count_cell = reply.count.value_or(copied);
      break;
    }
    case SYS_RANDOM: {
      const auto c = RandomCall::from(args);
      // The check for empty data also keeps the modulo below from dividing by zero. Data "ab" over
      // 5 bytes gives "ababa".
      if (reply.data && !reply.data->empty() && c.buffer != nullptr) {
        auto* out = static_cast<char*>(c.buffer);
        for (size_t i = 0; i < c.length; ++i) out[i] = (*reply.data)[i % reply.data->size()];
      }
      break;
    }
    default:
      break;
  }
  return reply.result;
}

uint32_t ScriptedKernel::call(uint32_t number, const SyscallArgs& args) {
  std::optional<Reply> reply;
  bool panic_returns;
  {
    // Recording and choosing the reply happen under one lock, so concurrent callers take queued
    // replies in the order they are logged.
    const std::lock_guard lock(mutex_);
    calls_.push_back(record(number, args));
    // A used-up queue stays in the map, hence the test for empty before falling through to the
    // default. Queued replies are consumed, defaults are copied and reused.
    if (auto it = scripted_.find(number); it != scripted_.end() && !it->second.empty()) {
      reply = std::move(it->second.front());
      it->second.pop_front();
    } else if (auto d = defaults_.find(number); d != defaults_.end()) {
      reply = d->second;
    }
    panic_returns = panic_returns_;
  }
  // A panic never reaches the fallback. A scripted reply matters only when panics may return, and
  // then only its result is used.
  if (number == SYS_PANIC) {
    if (!panic_returns) end_process_on_panic(PanicCall::from(args).code);
    return reply ? reply->result : 0;
  }
  if (reply) return apply(number, args, *reply);
  if (fallback_ != nullptr) return fallback_->call(number, args);
  return 0;
}

}  // namespace corvi_utee::testing
