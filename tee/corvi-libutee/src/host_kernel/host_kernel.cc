// The host TEE kernel: decodes each system call, checks what the caller
// passed and carries the call out on the TA's object store, the trace file
// or the random source.
#include "corvi_utee/host_kernel.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <span>

#include "corvi_utee/tee_api.h"
#include "host_kernel/handle_table.h"
#include "host_kernel/object_name.h"
#include "host_kernel/object_store.h"

namespace corvi_utee {
namespace {

using host::HandleTable;
using host::ObjectStore;
using host::UniqueFd;

// The largest data position of an object, as GlobalPlatform sets it.
constexpr uint64_t kMaxDataPosition = 0xFFFFFFFF;

// One open handle's state. The flags given at open or create are kept and checked on each later
// read, write or delete. Position belongs to the handle, so two handles on one object advance
// separately.
struct OpenObject {
  std::string name;
  uint32_t flags = 0;
  uint64_t position = 0;
  UniqueFd fd;
};

std::string executable_name() {
  char path[PATH_MAX];
  // readlink adds no terminator, so the returned length bounds the text. A failure yields an empty
  // name, which usable_folder_name refuses, and storage calls then report that storage is not
  // available.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  const std::string_view full(path, static_cast<size_t>(n));
  return std::string(full.substr(full.rfind('/') + 1));
}

// A TA name must be one folder directly under the root.
bool usable_folder_name(const std::string& name) {
  // A slash or ".." would lead out of the root, and a NUL would cut the path short in system
  // calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

template <class T = std::byte>
std::span<const T> bytes(const void* p, size_t n) {
  return {static_cast<const T*>(p), n};
}

}  // namespace

struct HostKernel::State {
  explicit State(HostKernelOptions o)
      : options(std::move(o)),
        store(options.storage_root + "/" + options.ta_name),
        folder_usable(usable_folder_name(options.ta_name)) {}

  // Must stay declared before store and folder_usable: members are initialised in declaration
  // order and both read options.
  HostKernelOptions options;
  ObjectStore store;
  bool folder_usable;

  std::mutex storage_mutex;  // one storage call at a time
  HandleTable<OpenObject> handles;
  bool temporaries_removed = false;  // under storage_mutex

  std::mutex trace_mutex;
  UniqueFd trace_fd;

  uint32_t trace_write(const TraceWriteCall& c);
  uint32_t random(const RandomCall& c);
  uint32_t storage_open(const StorageOpenCall& c);
  uint32_t storage_create(const StorageCreateCall& c);
  uint32_t storage_delete(const StorageDeleteCall& c);
  uint32_t object_close(const ObjectCloseCall& c);
  uint32_t object_read(const ObjectReadCall& c);
  uint32_t object_write(const ObjectWriteCall& c);

  uint32_t add_handle(OpenObject object, uint32_t* cell);
};

HostKernel::HostKernel(HostKernelOptions options) {
  // Defaults are filled in before State is built, because its constructor derives the folder path
  // and the name check from them.
  if (options.storage_root.empty()) options.storage_root = TEE_HOST_STORAGE_ROOT;
  if (options.ta_name.empty()) options.ta_name = executable_name();
  if (options.trace_path.empty()) options.trace_path = TEE_HOST_TRACE_PATH;
  state_ = std::make_unique<State>(std::move(options));
}

HostKernel::~HostKernel() = default;

const std::string& HostKernel::ta_folder() const { return state_->store.folder(); }

uint32_t HostKernel::call(uint32_t number, const SyscallArgs& args) {
  State& s = *state_;
  try {
    switch (number) {
      case SYS_TRACE_WRITE:
        return s.trace_write(TraceWriteCall::from(args));
      case SYS_PANIC:
        end_process_on_panic(PanicCall::from(args).code);
      case SYS_RANDOM:
        return s.random(RandomCall::from(args));
    }
    if (!s.folder_usable) return TEE_ERROR_STORAGE_NOT_AVAILABLE;
    const std::lock_guard lock(s.storage_mutex);
    if (!s.temporaries_removed) {
      // What a crashed run left; a failure leaves them for the next start.
      (void)s.store.remove_temporaries();
      s.temporaries_removed = true;
    }
    switch (number) {
      case SYS_OBJECT_CLOSE:
        return s.object_close(ObjectCloseCall::from(args));
      case SYS_STORAGE_OPEN:
        return s.storage_open(StorageOpenCall::from(args));
      case SYS_STORAGE_CREATE:
        return s.storage_create(StorageCreateCall::from(args));
      case SYS_STORAGE_DELETE:
        return s.storage_delete(StorageDeleteCall::from(args));
      case SYS_OBJECT_READ:
        return s.object_read(ObjectReadCall::from(args));
      case SYS_OBJECT_WRITE:
        return s.object_write(ObjectWriteCall::from(args));
      default:
        return TEE_ERROR_NOT_SUPPORTED;
    }
  } catch (const std::bad_alloc&) {
    return TEE_ERROR_OUT_OF_MEMORY;
  }
}

uint32_t HostKernel::State::trace_write(const TraceWriteCall& c) {
  if (c.text == nullptr && c.length != 0) return TEE_ERROR_BAD_PARAMETERS;
  int fd;
  {
    // The lock covers only the opening on first use. The descriptor is not replaced once open, so
    // the write below can use the copied number without it.
    const std::lock_guard lock(trace_mutex);
    if (!trace_fd.valid()) {
      trace_fd = UniqueFd(::open(options.trace_path.c_str(),
                                 O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    }
    fd = trace_fd.get();
  }
  if (fd < 0) return TEE_ERROR_GENERIC;
  // One write per call: O_APPEND keeps concurrent pieces whole.
  ssize_t n;
  do {
    n = ::write(fd, c.text, c.length);
  } while (n < 0 && errno == EINTR);
  // A partial write counts as failure and is not continued, as the rest would be a second piece
  // that other threads could split off. An empty text writes 0 bytes and succeeds.
  return n == static_cast<ssize_t>(c.length) ? TEE_SUCCESS : TEE_ERROR_GENERIC;
}

uint32_t HostKernel::State::random(const RandomCall& c) {
  if (c.buffer == nullptr && c.length != 0) return TEE_ERROR_BAD_PARAMETERS;
  auto* out = static_cast<std::byte*>(c.buffer);
  size_t done = 0;
  // getrandom may deliver less than asked: if 256 of 600 bytes arrive, the next round asks for 344
  // at offset 256. A zero length skips the loop and succeeds.
  while (done < c.length) {
    const ssize_t n = ::getrandom(out + done, c.length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return TEE_ERROR_GENERIC;
    done += static_cast<size_t>(n);
  }
  return TEE_SUCCESS;
}

// The caller's cell is written only on success. If no handle is free, the object is destroyed on
// return together with its descriptor.
uint32_t HostKernel::State::add_handle(OpenObject object, uint32_t* cell) {
  const auto handle = handles.insert(std::move(object));
  if (!handle) return TEE_ERROR_OUT_OF_MEMORY;
  *cell = *handle;
  return TEE_SUCCESS;
}

uint32_t HostKernel::State::storage_open(const StorageOpenCall& c) {
  // Tested before the pointers, so a foreign storage id gives "not found", which the API may
  // return, while bad parameters make the API wrapper panic.
  if (c.storage_id != TEE_STORAGE_PRIVATE) return TEE_ERROR_ITEM_NOT_FOUND;
  if ((c.object_id == nullptr && c.object_id_length != 0) || c.handle_cell == nullptr) {
    return TEE_ERROR_BAD_PARAMETERS;
  }
  std::string name = host::object_file_name(bytes(c.object_id, c.object_id_length));
  UniqueFd fd;
  if (const uint32_t r = store.open(name, fd); r != TEE_SUCCESS) return r;
  // The name is stored beside the descriptor because later writes and deletion pass both to the
  // store.
  return add_handle(OpenObject{std::move(name), c.flags, 0, std::move(fd)}, c.handle_cell);
}

uint32_t HostKernel::State::storage_create(const StorageCreateCall& c) {
  if (c.storage_id != TEE_STORAGE_PRIVATE) return TEE_ERROR_ITEM_NOT_FOUND;
  // Objects here carry no attributes, so there is nothing to copy them from.
  if ((c.object_id == nullptr && c.object_id_length != 0) || (c.data == nullptr && c.data_length != 0) ||
      c.attributes != 0) {
    return TEE_ERROR_BAD_PARAMETERS;
  }
  std::string name = host::object_file_name(bytes(c.object_id, c.object_id_length));
  UniqueFd fd;
  const bool overwrite = (c.flags & TEE_DATA_FLAG_OVERWRITE) != 0;
  if (const uint32_t r = store.create(name, bytes(c.data, c.data_length), overwrite, fd); r != TEE_SUCCESS) {
    return r;
  }
  // Without a cell the caller wants only the object to exist; no table entry is made and the
  // descriptor ends with this scope.
  if (c.handle_cell == nullptr) return TEE_SUCCESS;
  return add_handle(OpenObject{std::move(name), c.flags, 0, std::move(fd)}, c.handle_cell);
}

uint32_t HostKernel::State::storage_delete(const StorageDeleteCall& c) {
  OpenObject* object = handles.find(c.handle);
  if (object == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  if ((object->flags & TEE_DATA_FLAG_ACCESS_WRITE_META) == 0) return TEE_ERROR_ACCESS_DENIED;
  // The store goes first: object points into the table, so erasing earlier would destroy the name
  // and descriptor in use here. If removal fails, the handle stays open.
  if (const uint32_t r = store.remove(object->name, object->fd); r != TEE_SUCCESS) return r;
  handles.erase(c.handle);
  return TEE_SUCCESS;
}

uint32_t HostKernel::State::object_close(const ObjectCloseCall& c) {
  // erase refuses 0, a number beyond the table and a handle already closed, so closing twice is an
  // error here.
  return handles.erase(c.handle) ? TEE_SUCCESS : TEE_ERROR_BAD_PARAMETERS;
}

uint32_t HostKernel::State::object_read(const ObjectReadCall& c) {
  OpenObject* object = handles.find(c.handle);
  if (object == nullptr || (c.buffer == nullptr && c.size != 0) || c.count_cell == nullptr) {
    return TEE_ERROR_BAD_PARAMETERS;
  }
  if ((object->flags & TEE_DATA_FLAG_ACCESS_READ) == 0) return TEE_ERROR_ACCESS_DENIED;
  size_t n = 0;
  const uint32_t r = ObjectStore::read_at(object->fd, object->position, {static_cast<std::byte*>(c.buffer), c.size}, n);
  if (r != TEE_SUCCESS) return r;
  // Moves by the bytes actually read, not the size asked for: a read of 64 at position 90 that
  // yields 10 leaves it at 100. A failed read changes neither position nor count.
  object->position += n;
  *c.count_cell = n;
  return TEE_SUCCESS;
}

uint32_t HostKernel::State::object_write(const ObjectWriteCall& c) {
  OpenObject* object = handles.find(c.handle);
  if (object == nullptr || (c.data == nullptr && c.length != 0)) return TEE_ERROR_BAD_PARAMETERS;
  if ((object->flags & TEE_DATA_FLAG_ACCESS_WRITE) == 0) return TEE_ERROR_ACCESS_DENIED;
  // Comparing with the room left avoids a sum that could wrap, and the first test keeps the
  // subtraction from going below zero. At position 0xFFFFFFF0 there is room for 15 bytes; 16
  // overflow.
  if (object->position > kMaxDataPosition || c.length > kMaxDataPosition - object->position) {
    return TEE_ERROR_OVERFLOW;
  }
  // Placed after the checks, so an empty write still fails on a bad handle or missing write
  // access, but never reaches the store.
  if (c.length == 0) return TEE_SUCCESS;
  const uint32_t r = store.write_at(object->name, object->fd, object->position, bytes(c.data, c.length));
  if (r != TEE_SUCCESS) return r;
  object->position += c.length;
  return TEE_SUCCESS;
}

}  // namespace corvi_utee
