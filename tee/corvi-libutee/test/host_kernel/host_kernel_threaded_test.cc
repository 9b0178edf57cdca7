/*
 * Eight threads share one HostKernel and each works on objects of its own: create, write, close,
 * reopen and read back. An object's data is its own id, so the expected text is known without
 * shared state, and a handle or data mixed up between threads shows as a failed call or a wrong
 * text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvi_utee/host_kernel.h"
#include "corvi_utee/tee_api.h"
#include "scratch_dir.h"

namespace corvi_utee {
namespace {

// Sessions of one TA may use storage from several threads: every handle
// must stay its own while it is open.
TEST(HostKernelThreads, ConcurrentObjectsKeepTheirHandlesAndData) {
  const ta_test::ScratchDir scratch("corvi-host-kernel");
  const std::string& dir = scratch.path();
  {
    HostKernel kernel({.storage_root = dir, .ta_name = "taslin", .trace_path = dir + "/trace.log"});
    ScopedKernel use(kernel);
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    // One counter for each thread, so the threads need no lock among themselves.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures] {
        for (int r = 0; r < kRounds; ++r) {
          const std::string id = "box-" + std::to_string(t) + "-" + std::to_string(r);
          TEE_ObjectHandle h = nullptr;
          if (TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, id.data(), id.size(), 0x407, nullptr, nullptr, 0,
                                         &h) != TEE_SUCCESS ||
              TEE_WriteObjectData(h, id.data(), id.size()) != TEE_SUCCESS) {
            ++failures[t];
            continue;
          }
          TEE_CloseObject(h);
          std::string back(64, '\0');
          size_t count = 0;
          if (TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, id.data(), id.size(), 0x1, &h) != TEE_SUCCESS ||
              TEE_ReadObjectData(h, back.data(), back.size(), &count) != TEE_SUCCESS ||
              back.substr(0, count) != id) {
            ++failures[t];
          }
          // After a failed open h is null, and closing null does nothing.
          TEE_CloseObject(h);
        }
      });
    }
    // The threads must end before the counters are read and before the kernel they use goes out of
    // scope.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  }
}

}  // namespace
}  // namespace corvi_utee
