// A TA type driven in-process through the real framework: a TAManager with
// one open session, over the host TEE kernel on a temporary storage root,
// seen through a scripted kernel that records every system call (so the
// trace arrives as the kernel's calls) and can inject a failure into any
// step of otherwise real storage. The kernel alone (TempStorageKernel) serves
// tests that call a TA's modules directly.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvi_utee/host_kernel.h"
#include "corvi_utee/testing/scripted_kernel.h"
#include "nolva_utee/ta_manager.h"
#include "scratch_dir.h"

namespace ta_test {

// What one command left behind.
struct Outcome {
  uint32_t status = 0;
  nolva_utee::Parameters params;
  std::string out;    // standard output
  std::string err;    // standard error
  std::string trace;  // the trace calls' bytes, joined
  std::vector<corvi_utee::testing::RecordedCall> calls;

  size_t count(uint32_t number) const {
    size_t n = 0;
    for (const auto& call : calls) n += call.number == number;
    return n;
  }
};

// The host kernel's file for an object of `ta`: "x" and the id's bytes in
// lower-case hex (ids of up to 100 bytes).
inline std::string object_file(const std::string& folder, std::string_view id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = "x";
  for (unsigned char c : id) {
    name.push_back(kDigits[c >> 4]);
    name.push_back(kDigits[c & 15]);
  }
  return folder + "/" + name;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  return {content.begin(), content.end()};
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The storage calls among `calls`, one line each with the arguments that
// matter, e.g. "open 1 'k1' 0x1", "create 1 'k1' 0x407", "read h1 64 from 0",
// "write h1 64", "close h1", "delete h1". Handles are named h1, h2, ... in
// the order they are first used (a value the kernel hands out again after a
// close gets a new name), so a use or close of another handle shows.
inline std::vector<std::string> storage_calls(const std::vector<corvi_utee::testing::RecordedCall>& calls) {
  std::vector<std::optional<uintptr_t>> handles;
  const auto handle = [&handles](uintptr_t value, bool ends = false) {
    size_t at = 0;
    while (at < handles.size() && handles[at] != value) ++at;
    if (at == handles.size()) handles.push_back(value);
    if (ends) handles[at].reset();
    return std::string("h").append(std::to_string(at + 1));
  };
  std::vector<std::string> lines;
  for (const auto& call : calls) {
    const auto& a = call.args;
    switch (call.number) {
      case corvi_utee::SYS_STORAGE_OPEN:
        lines.push_back(fmt::format("open {} '{}' {:#x}", a[0], call.object_id, a[3]));
        break;
      case corvi_utee::SYS_STORAGE_CREATE:
        // Attributes are never passed; the whole record goes in as initial data.
        lines.push_back(fmt::format("create {} '{}' {:#x}{}{}", a[0], call.object_id, a[3],
                                    a[4] != 0 ? " with attributes" : "",
                                    a[5] != 0 || a[6] != 0 ? fmt::format(" with {} bytes", a[6]) : ""));
        break;
      case corvi_utee::SYS_OBJECT_READ:
        lines.push_back(fmt::format("read {} {} from {}", handle(a[0]), a[2],
                                    call.count_in ? std::to_string(*call.count_in) : "no count"));
        break;
      case corvi_utee::SYS_OBJECT_WRITE:
        lines.push_back(fmt::format("write {} {}", handle(a[0]), a[2]));
        break;
      case corvi_utee::SYS_OBJECT_CLOSE:
        lines.push_back("close " + handle(a[0], true));
        break;
      case corvi_utee::SYS_STORAGE_DELETE:
        lines.push_back("delete " + handle(a[0], true));
        break;
      default:
        break;
    }
  }
  return lines;
}

// The host TEE kernel on a temporary storage root, seen through a scripted
// kernel that records every call and can inject a failure into any step.
// Installed for the whole process while it lives.
class TempStorageKernel {
 public:
  explicit TempStorageKernel(std::string ta_name) {
    corvi_utee::HostKernelOptions options;
    options.storage_root = root_.path();
    options.ta_name = std::move(ta_name);
    options.trace_path = root_ / "trace.log";
    host_.emplace(options);
    kernel_.emplace(&*host_);
  }
  TempStorageKernel(const TempStorageKernel&) = delete;
  TempStorageKernel& operator=(const TempStorageKernel&) = delete;
  ~TempStorageKernel() {
    kernel_.reset();
    host_.reset();
  }

  corvi_utee::testing::ScriptedKernel& scripted() { return *kernel_; }
  // The folder of the TA's objects in the host kernel.
  const std::string& folder() const { return host_->ta_folder(); }
  std::string object_path(std::string_view id) const { return object_file(folder(), id); }

 private:
  ScratchDir root_{"ta-storage"};
  std::optional<corvi_utee::HostKernel> host_;
  std::optional<corvi_utee::testing::ScriptedKernel> kernel_;
};

// What the framework adds to each command on an InProcessTa's session (the
// manager's first, id 1): its line on standard output and its trace.
inline std::string invoking(uint32_t command) { return fmt::format("Invoking command {} on session 1\n", command); }
inline const std::string kTraceInvoke = "[+] TA invoke command\n";

template <nolva_utee::TrustedApplication TA>
class InProcessTa {
 public:
  InProcessTa(std::string uuid, std::string ta_name) : storage_(std::move(ta_name)) {
    manager_.emplace(std::move(uuid));
    nolva_utee::TeeResponse opened = manager_->handle_open_session();
    session_ = std::get<nolva_utee::TeeResponse::OpenSession>(opened.v).session_id;
  }
  InProcessTa(const InProcessTa&) = delete;
  InProcessTa& operator=(const InProcessTa&) = delete;
  ~InProcessTa() {
    // Ends the session thread before the kernels go.
    nolva_utee::TeeRequest::CloseSession close;
    close.session_id = session_;
    (void)manager_->handle_request(request_of(close));
    manager_.reset();
  }

  // Replies for the next calls of `number`, before the host kernel sees them.
  void inject(uint32_t number, corvi_utee::testing::Reply reply) {
    storage_.scripted().script(number, std::move(reply));
  }

  Outcome invoke(uint32_t command_id, nolva_utee::Parameters params) {
    storage_.scripted().clear_calls();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    nolva_utee::TeeRequest::InvokeCommand invoke;
    invoke.session_id = session_;
    invoke.command_id = command_id;
    invoke.params = std::move(params);
    auto answer = manager_->handle_request(request_of(std::move(invoke)));
    Outcome outcome;
    outcome.out = ::testing::internal::GetCapturedStdout();
    outcome.err = ::testing::internal::GetCapturedStderr();
    for (const std::string& piece : storage_.scripted().trace_pieces()) outcome.trace += piece;
    outcome.calls = storage_.scripted().calls();
    EXPECT_TRUE(answer.ok() && answer->has_value());
    if (answer.ok() && answer->has_value()) {
      auto& invoked = std::get<nolva_utee::TeeResponse::InvokeCommand>((*answer)->v);
      outcome.status = invoked.status;
      outcome.params = std::move(invoked.params);
    }
    return outcome;
  }

  uint32_t session() const { return session_; }
  // The folder of the TA's objects in the host kernel.
  const std::string& folder() const { return storage_.folder(); }
  std::string object_path(std::string_view id) const { return storage_.object_path(id); }

 private:
  template <class Variant>
  static nolva_utee::TeeRequest request_of(Variant variant) {
    return nolva_utee::TeeRequest{decltype(nolva_utee::TeeRequest::v)(std::move(variant))};
  }

  TempStorageKernel storage_;
  std::optional<nolva_utee::TAManager<TA>> manager_;
  uint32_t session_ = 0;
};

}  // namespace ta_test
