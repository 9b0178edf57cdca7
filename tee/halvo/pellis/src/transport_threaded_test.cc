// Two transports talking to each other with acknowledgements on: each side's
// sends wait for the other side's acks, so the ends run on two threads.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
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

// Signals that interrupt a blocked read (a handler without SA_RESTART) do not
// end the message: the socket stream makes the call again.
TEST(PellisPair, InterruptedReadIsMadeAgain) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);

  auto pair = test::socket_pair();
  auto client = test::make_pellis(std::move(pair.ours), 496, false);
  auto server = test::make_pellis(std::move(pair.theirs), 496, false);
  std::atomic<bool> started{false};
  Result<std::vector<std::uint8_t>> got = tee_base::err(Error::Other);
  std::thread reader([&] {
    started = true;
    got = server.recv_message();
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(::pthread_kill(reader.native_handle(), SIGUSR1), 0);
  }
  const auto message = test::pattern(1000);
  ASSERT_TRUE(client.send_message(message));
  reader.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, message);
}

}  // namespace
}  // namespace pellis::transport
