/*
 * Exercises TARegistry as a set of exact texts, first from one thread and then from eight that
 * insert and look up at once. The registry is shared by reference, with no locking in the test, so
 * any synchronisation has to come from the registry itself.
 */
#include "gantrel/registry.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace gantrel {
namespace {

TEST(TARegistry, HoldsEachTextOnceAndComparesExactly) {
  TARegistry registry;
  registry.insert("600bcc19-bb0d-4ced-ad48-848dad7e6656");
  registry.insert("600bcc19-bb0d-4ced-ad48-848dad7e6656");
  registry.insert("not a uuid");
  EXPECT_TRUE(registry.contains("600bcc19-bb0d-4ced-ad48-848dad7e6656"));
  EXPECT_TRUE(registry.contains("not a uuid"));
  EXPECT_FALSE(registry.contains("600BCC19-BB0D-4CED-AD48-848DAD7E6656"));
  EXPECT_FALSE(registry.contains(""));
}

// "<thread>-<index>", the text that thread t inserts i-th.
std::string entry(int t, int i) { return std::to_string(t).append("-").append(std::to_string(i)); }

TEST(TARegistry, ConcurrentInsertsAndTests) {
  TARegistry registry;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string text = entry(t, i);
        registry.insert(text);
        // An insert is visible to every later test, from any thread.
        EXPECT_TRUE(registry.contains(text));
        // Looks up the next thread's entry, wrapping from 7 to 0. The result is ignored because
        // that thread may not have inserted it yet; the call is there to overlap reads with
        // foreign writes.
        registry.contains(entry((t + 1) % kThreads, i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      // After the joins, all 1600 entries (8 times 200) must be present, so a lost insert shows up
      // here.
      EXPECT_TRUE(registry.contains(entry(t, i)));
    }
  }
}

}  // namespace
}  // namespace gantrel
