#include "gantrel/connections.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gantrel/constants.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionCap, StaysBelowTheDescriptorLimit) {
  struct Case {
    size_t configured;
    size_t limit;
    size_t cap;
  };
  const Case cases[] = {
      {256, SIZE_MAX, 256},
      {256, 1024, 256},
      {256, 256, (256 - kReservedDescriptors) / kDescriptorsPerConnection},
      {256, kReservedDescriptors, 1},
      {256, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    size_t cap = connection_cap(c.configured, c.limit);
    EXPECT_EQ(cap, c.cap);
    if (c.limit > kReservedDescriptors) {
      EXPECT_LE(cap * kDescriptorsPerConnection + kReservedDescriptors, c.limit);
    }
  }
}

// A connected pair: the table's end and the peer's.
struct Pair {
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~Pair() {
    close(fds[0]);
    close(fds[1]);
  }
  // True when the peer sees the end of the stream without waiting.
  bool peer_sees_end() const {
    pollfd ready{fds[1], POLLIN, 0};
    if (poll(&ready, 1, 0) != 1) return false;
    char byte;
    return read(fds[1], &byte, 1) == 0;
  }
  int fds[2];
};

TEST(ConnectionTable, AdmitsUpToItsCapAndTakesBackTheSlotsOfEndedConnections) {
  ConnectionTable table(2, 1h);
  Pair a, b, c;
  auto first = table.admit(a.fds[0]);
  auto second = table.admit(b.fds[0]);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(table.admit(c.fds[0]));
  EXPECT_EQ(table.open(), 2u);
  first.reset();
  EXPECT_EQ(table.open(), 1u);
  EXPECT_TRUE(table.admit(c.fds[0]));  // and gives it back at once
  EXPECT_EQ(table.open(), 1u);
}

TEST(ConnectionTable, ShutsDownOnlyHandshakesPastTheirDeadline) {
  ConnectionTable table(4, 50ms);
  Pair late, done;
  auto late_ticket = table.admit(late.fds[0]);
  auto done_ticket = table.admit(done.fds[0]);
  ASSERT_TRUE(late_ticket && done_ticket);
  EXPECT_FALSE(done_ticket->handshake_done());
  auto wait = table.expire_overdue();
  ASSERT_TRUE(wait);
  EXPECT_GT(*wait, 0ms);
  EXPECT_LE(*wait, 50ms);
  EXPECT_FALSE(late.peer_sees_end());

  std::this_thread::sleep_for(*wait);
  EXPECT_FALSE(table.expire_overdue());  // nothing left to watch
  EXPECT_TRUE(late.peer_sees_end());
  EXPECT_FALSE(done.peer_sees_end());
  EXPECT_TRUE(late_ticket->handshake_done());
  // The slots stay taken until the connections end.
  EXPECT_EQ(table.open(), 2u);
}

}  // namespace
}  // namespace gantrel
