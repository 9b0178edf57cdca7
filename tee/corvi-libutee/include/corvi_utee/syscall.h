// The TEE system calls: their numbers, the register layout of their
// arguments, and the one function through which every call is issued.
//
// Each call takes up to eight register-sized arguments (x0..x7 on aarch64,
// 32-bit values zero-extended) and yields a 32-bit result. The *Call structs
// below name the arguments of each call and convert to and from the register
// array, so the wrappers and every kernel side agree on one layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvi_utee {

using SyscallArgs = std::array<uintptr_t, 8>;

inline constexpr uint32_t SYS_TRACE_WRITE = 0x1f5;
inline constexpr uint32_t SYS_PANIC = 0x1f6;
inline constexpr uint32_t SYS_OBJECT_CLOSE = 0x210;
inline constexpr uint32_t SYS_RANDOM = 0x215;
inline constexpr uint32_t SYS_STORAGE_OPEN = 0x21d;
inline constexpr uint32_t SYS_STORAGE_CREATE = 0x21e;
inline constexpr uint32_t SYS_STORAGE_DELETE = 0x21f;
inline constexpr uint32_t SYS_OBJECT_READ = 0x226;
inline constexpr uint32_t SYS_OBJECT_WRITE = 0x227;

// Issues one system call. On aarch64 this is the supervisor call; on a
// development host it reaches the host TEE kernel (or whatever kernel a test
// installed, see corvi_utee/kernel.h). Safe to call from any thread.
uint32_t syscall(uint32_t number, const SyscallArgs& args);

// Ends the calling TA through SYS_PANIC. Should the call return, the calling
// thread fails fatally with "error".
[[noreturn]] void _utee_panic(uint32_t code);

namespace detail {
inline uintptr_t reg(const void* p) { return reinterpret_cast<uintptr_t>(p); }
template <class T>
T* ptr(uintptr_t r) { return reinterpret_cast<T*>(r); }
inline uint32_t u32(uintptr_t r) { return static_cast<uint32_t>(r); }
}  // namespace detail

struct TraceWriteCall {
  static constexpr uint32_t kNumber = SYS_TRACE_WRITE;
  const char* text = nullptr;
  size_t length = 0;
  SyscallArgs to_args() const { return {detail::reg(text), length}; }
  static TraceWriteCall from(const SyscallArgs& a) { return {detail::ptr<const char>(a[0]), a[1]}; }
};

struct PanicCall {
  static constexpr uint32_t kNumber = SYS_PANIC;
  uint32_t code = 0;
  SyscallArgs to_args() const { return {code}; }
  static PanicCall from(const SyscallArgs& a) { return {detail::u32(a[0])}; }
};

struct ObjectCloseCall {
  static constexpr uint32_t kNumber = SYS_OBJECT_CLOSE;
  uintptr_t handle = 0;
  SyscallArgs to_args() const { return {handle}; }
  static ObjectCloseCall from(const SyscallArgs& a) { return {a[0]}; }
};

struct RandomCall {
  static constexpr uint32_t kNumber = SYS_RANDOM;
  void* buffer = nullptr;
  size_t length = 0;
  SyscallArgs to_args() const { return {detail::reg(buffer), length}; }
  static RandomCall from(const SyscallArgs& a) { return {detail::ptr<void>(a[0]), a[1]}; }
};

struct StorageOpenCall {
  static constexpr uint32_t kNumber = SYS_STORAGE_OPEN;
  uint32_t storage_id = 0;
  const void* object_id = nullptr;
  size_t object_id_length = 0;
  uint32_t flags = 0;
  uint32_t* handle_cell = nullptr;
  SyscallArgs to_args() const {
    return {storage_id, detail::reg(object_id), object_id_length, flags, detail::reg(handle_cell)};
  }
  static StorageOpenCall from(const SyscallArgs& a) {
    return {detail::u32(a[0]), detail::ptr<const void>(a[1]), a[2], detail::u32(a[3]),
            detail::ptr<uint32_t>(a[4])};
  }
};

struct StorageCreateCall {
  static constexpr uint32_t kNumber = SYS_STORAGE_CREATE;
  uint32_t storage_id = 0;
  const void* object_id = nullptr;
  size_t object_id_length = 0;
  uint32_t flags = 0;
  uintptr_t attributes = 0;
  const void* data = nullptr;
  size_t data_length = 0;
  uint32_t* handle_cell = nullptr;  // may be null: create without a handle
  SyscallArgs to_args() const {
    return {storage_id, detail::reg(object_id), object_id_length, flags,
            attributes, detail::reg(data),      data_length,      detail::reg(handle_cell)};
  }
  static StorageCreateCall from(const SyscallArgs& a) {
    return {detail::u32(a[0]), detail::ptr<const void>(a[1]), a[2], detail::u32(a[3]),
            a[4],              detail::ptr<const void>(a[5]), a[6], detail::ptr<uint32_t>(a[7])};
  }
};

struct StorageDeleteCall {
  static constexpr uint32_t kNumber = SYS_STORAGE_DELETE;
  uintptr_t handle = 0;
  SyscallArgs to_args() const { return {handle}; }
  static StorageDeleteCall from(const SyscallArgs& a) { return {a[0]}; }
};

struct ObjectReadCall {
  static constexpr uint32_t kNumber = SYS_OBJECT_READ;
  uintptr_t handle = 0;
  void* buffer = nullptr;
  size_t size = 0;
  uint64_t* count_cell = nullptr;
  SyscallArgs to_args() const { return {handle, detail::reg(buffer), size, detail::reg(count_cell)}; }
  static ObjectReadCall from(const SyscallArgs& a) {
    return {a[0], detail::ptr<void>(a[1]), a[2], detail::ptr<uint64_t>(a[3])};
  }
};

struct ObjectWriteCall {
  static constexpr uint32_t kNumber = SYS_OBJECT_WRITE;
  uintptr_t handle = 0;
  const void* data = nullptr;
  size_t length = 0;
  SyscallArgs to_args() const { return {handle, detail::reg(data), length}; }
  static ObjectWriteCall from(const SyscallArgs& a) { return {a[0], detail::ptr<const void>(a[1]), a[2]}; }
};

// Issues a typed call.
template <class Call>
uint32_t issue(const Call& call) {
  return syscall(Call::kNumber, call.to_args());
}

}  // namespace corvi_utee
