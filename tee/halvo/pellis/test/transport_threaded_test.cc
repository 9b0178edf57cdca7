// Two transports talking to each other with acknowledgements on: each side's
// sends wait for the other side's acks, so the ends run on two threads.
#include <thread>

#include <gtest/gtest.h>

#include "pellis_test_util.h"

namespace pellis::transport {
namespace {

TEST(PellisPair, MessagesBothWaysWithAcks) {
  const std::size_t sizes[] = {0, 1, 496, 497, 5000, 70000};
  for (bool ack : {true, false}) {
    SCOPED_TRACE(ack);
    auto pair = test::socket_pair();
    auto client = test::make_pellis(std::move(pair.ours), 496, ack);
    auto server = test::make_pellis(std::move(pair.theirs), 496, ack);

    // The server answers every message with its bytes reversed.
    std::thread echo([&] {
      for (std::size_t i = 0; i < std::size(sizes); ++i) {
        auto got = server.recv_message();
        ASSERT_TRUE(got);
        std::vector<std::uint8_t> reply(got->rbegin(), got->rend());
        ASSERT_TRUE(server.send_message(reply));
      }
    });
    for (std::size_t len : sizes) {
      auto message = test::pattern(len);
      ASSERT_TRUE(client.send_message(message));
      auto reply = client.recv_message();
      ASSERT_TRUE(reply);
      EXPECT_EQ(*reply, std::vector<std::uint8_t>(message.rbegin(), message.rend())) << len;
    }
    echo.join();
    EXPECT_EQ(client.next_message_id(), server.next_message_id());
    EXPECT_EQ(client.next_seq(), server.next_seq());
  }
}

}  // namespace
}  // namespace pellis::transport
