// Each thread draws from a generator of its own, seeded from the system.
#include "taslin/thread_rng.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace taslin {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes draw(size_t n) {
  Bytes out(n);
  fill_random(out);
  return out;
}

TEST(TaslinThreadRng, ThreadsAndDrawsDiffer) {
  std::vector<Bytes> draws(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < draws.size(); ++i) threads.emplace_back([&draws, i] { draws[i] = draw(32); });
  for (auto& thread : threads) thread.join();
  draws.push_back(draw(32));
  draws.push_back(draw(32));
  for (size_t i = 0; i < draws.size(); ++i) {
    for (size_t j = i + 1; j < draws.size(); ++j) EXPECT_NE(draws[i], draws[j]) << i << " and " << j;
  }
}

// Larger than one request of the generator: no stretch is left unfilled.
TEST(TaslinThreadRng, FillsLongBuffers) {
  const Bytes out = draw(5000);
  for (size_t at = 0; at + 64 <= out.size(); at += 64)
    EXPECT_NE(Bytes(out.begin() + at, out.begin() + at + 64), Bytes(64, 0)) << at;
}

}  // namespace
}  // namespace taslin
