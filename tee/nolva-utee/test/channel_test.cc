/*
 * Checks an unbounded channel: message order, delivery after the senders have gone, and the errors
 * and wake-ups when one side disappears. An end is dropped by moving it into a local of a small
 * block or thread body, which destroys it at the closing brace. The moved-from name stays in scope
 * but no longer keeps the channel open.
 */
#include "nolva_utee/channel.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nolva_utee::channel {
namespace {

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto [sender, receiver] = unbounded<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer gets its own copy of the sender. The original is dropped after the loop, since
    // it would otherwise keep the last recv from seeing the end.
    producers.emplace_back([p, tx = sender]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}).ok());
    });
  }
  { auto drop = std::move(sender); }
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kEach; ++n) {
    auto message = receiver.recv();
    ASSERT_TRUE(message.ok());
    auto [p, i] = *message;
    // next[p] is the number due from producer p. Messages of different producers may mix freely,
    // but those of one producer must count 0, 1, 2 and so on.
    EXPECT_EQ(i, next[p]++);
  }
  for (auto& t : producers) t.join();
  // Every sender is gone and nothing is left.
  auto end = receiver.recv();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(to_string(end.error()), "receiving on an empty and disconnected channel");
}

TEST(Channel, QueuedMessagesOutliveTheirSenders) {
  auto [sender, receiver] = unbounded<int>();
  ASSERT_TRUE(sender.send(1).ok());
  ASSERT_TRUE(sender.send(2).ok());
  { auto drop = std::move(sender); }
  EXPECT_EQ(receiver.recv().value(), 1);
  EXPECT_EQ(receiver.recv().value(), 2);
  EXPECT_FALSE(receiver.recv().ok());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = unbounded<int>();
  Sender<int> copy = sender;
  { auto drop = std::move(receiver); }
  for (Sender<int>* tx : {&sender, &copy}) {
    auto sent = tx->send(3);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(to_string(sent.error()), "sending on a disconnected channel");
  }
}

TEST(Channel, BlockedReceiverWakesWhenTheLastSenderGoes) {
  auto [sender, receiver] = unbounded<int>();
  Sender<int> copy = sender;
  { auto drop = std::move(sender); }
  // The thread may drop the last sender before or after recv starts to wait; recv must fail in
  // both cases.
  std::thread last([tx = std::move(copy)]() mutable { auto drop = std::move(tx); });
  EXPECT_FALSE(receiver.recv().ok());
  last.join();
}

// A reply sender inside a message that is never received is released when
// the receiver goes, so whoever waits for that reply sees the end.
TEST(Channel, DroppingTheReceiverReleasesQueuedMessages) {
  auto [reply_tx, reply_rx] = unbounded<int>();
  auto [tx, rx] = unbounded<Sender<int>>();
  // The queue now holds the only reply sender and tx stays alive, so just the receiver's
  // destruction can release it.
  ASSERT_TRUE(tx.send(std::move(reply_tx)).ok());
  std::thread consumer([rx = std::move(rx)]() mutable { auto drop = std::move(rx); });
  EXPECT_FALSE(reply_rx.recv().ok());
  consumer.join();
}

}  // namespace
}  // namespace nolva_utee::channel
