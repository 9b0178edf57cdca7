/*
 * Checks that log formats its arguments only when a sink takes the level, by passing an argument
 * that counts its own formatting.
 */
#include "pellis/log.h"

#include <gtest/gtest.h>

#include "capture_sink.h"

namespace {

// An argument that counts how often it is formatted.
struct Counted {
  // A pointer, so that copies of the argument still count in the test's one variable.
  int* formats;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  template <class Context>
  auto format(const Counted& c, Context& ctx) const {
    // Incremented before printing, so the first formatting yields 1.
    ++*c.formats;
    return fmt::formatter<int>::format(*c.formats, ctx);
  }
};

namespace pellis::log {
namespace {

TEST(Log, LevelAskedBeforeFormatting) {
  int formats = 0;
  log(Level::Warn, "t", "{}", Counted{&formats});  // no sink: discarded
  EXPECT_EQ(formats, 0);

  test::CaptureSink sink(Level::Info);
  log(Level::Debug, "t", "{}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  log(Level::Warn, "halvo::server", "n={}", Counted{&formats});
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(sink.records(), (std::vector<test::LogRecord>{{Level::Warn, "halvo::server", "n=1"}}));
}

}  // namespace
}  // namespace pellis::log
