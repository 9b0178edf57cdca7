/*
 * Exercises HalvoServer and its mbedTLS callbacks against a real peer on a socketpair, all on one
 * thread. The read tests queue messages or hand-made packets from the client end first and then
 * read them through the server; the write tests send through the server and inspect the raw
 * packets at the client end. This order works because acks are off, so a send does not wait for
 * the other side.
 */
#include "halvo/server/server_sync.h"

#include <mbedtls/net_sockets.h>

#include <gtest/gtest.h>

#include "pellis_test_util.h"

namespace halvo::server::server_sync {
namespace {

using pellis::protocol::PacketType;
using pellis::test::Bytes;
using pellis::test::bytes;
using pellis::test::pattern;

// A HalvoServer on one end of a socketpair, a client transport (512-byte
// packets, no acks) on the other.
struct Fixture {
  Fixture() {
    auto pair = pellis::test::socket_pair();
    // Taken before the move below empties the pair. The descriptor still belongs to the client, so
    // it may be used only until the client is reset.
    client_fd = pair.theirs.get();
    client.emplace(pellis::test::make_pellis(std::move(pair.theirs), 496, false));
    PellisHandler handler;
    // 512 here and 496 above describe the same packets: from_stream() takes the size with the
    // header, make_pellis() the payload alone.
    EXPECT_TRUE(handler.from_stream(std::move(pair.ours), 512, false));
    server.emplace(std::move(handler));
  }
  // One read into a buffer of `size` bytes, first set to `fill`: the bytes
  // the read placed there; a failed read fails the test and gives none.
  Bytes read_once(std::size_t size, std::uint8_t fill = 0) {
    Bytes buffer(size, fill);
    auto n = server->read(buffer);
    if (!n) {
      ADD_FAILURE() << "read failed: " << n.error().to_string();
      return {};
    }
    buffer.resize(*n);
    return buffer;
  }
  int client_fd;
  std::optional<pellis::Pellis> client;
  std::optional<HalvoServer> server;
};

TEST(HalvoServerRead, PendingTails) {
  // pending_pos is the value after the read. The read that finishes a message does not advance it,
  // so "5 then 100" ends at 5 and not 20, and an exact fit never moves it from 0.
  struct Step {
    std::size_t buffer;
    std::size_t returned;
    bool has_pending;
    std::uint64_t pending_pos;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // reads of one 20-byte message
  };
  const Case cases[] = {
      {"5 then 100", {{5, 5, true, 5}, {100, 15, false, 5}}},
      {"5, 5, 10", {{5, 5, true, 5}, {5, 5, true, 10}, {10, 10, false, 10}}},
      {"exact fit", {{20, 20, false, 0}}},
      {"larger buffer", {{100, 20, false, 0}}},
      {"1 then 19", {{1, 1, true, 1}, {19, 19, false, 1}}},
      {"5, 14, 1", {{5, 5, true, 5}, {14, 14, true, 19}, {1, 1, false, 19}}},
  };
  const Bytes message = pattern(20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.client->send_message(message));
    // Queued before the first read, so a read that ran on past the message boundary would return
    // more than the step expects: the 100-byte buffer must get 15 bytes, not 19.
    ASSERT_TRUE(f.client->send_message(bytes("next")));
    Bytes assembled;
    for (const auto& step : c.steps) {
      const Bytes got = f.read_once(step.buffer);
      ASSERT_EQ(got.size(), step.returned);
      assembled.insert(assembled.end(), got.begin(), got.end());
      EXPECT_EQ(f.server->has_pending(), step.has_pending);
      EXPECT_EQ(f.server->pending_pos(), step.pending_pos);
      if (step.has_pending) {
        EXPECT_EQ(f.server->pending_total(), 20u);
        // This message brings all its bytes, so the stored tail is as long as what is left to
        // read. With zero fill it can be shorter.
        EXPECT_EQ(f.server->pending().size(), 20 - step.pending_pos);
      } else {
        EXPECT_TRUE(f.server->pending().empty());
      }
    }
    EXPECT_EQ(assembled, message);
    // Only now is the next message received.
    EXPECT_EQ(f.read_once(100), bytes("next"));
  }
}

// A message whose packets bring less than its total_len reads as those bytes
// and then zeros up to total_len, in reads of any size; the zeros are counted,
// not stored, so an announced length costs nothing before its bytes arrive.
TEST(HalvoServerRead, ZeroFillIsHandedOutWithoutBeingStored) {
  struct Case {
    const char* name;
    std::uint64_t total_len;
    Bytes brought;
    std::size_t read_size;
  };
  // In the last case the reads of 16 give 32 stored bytes, then 1 stored byte with 15 zeros, then
  // 16 zeros. In the second, reads of 7 meet the zeros in the second read, after 3 stored bytes.
  const Case cases[] = {
      {"nothing brought, the largest message", pellis::transport::MAX_MESSAGE_LEN, {}, 4096},
      {"ten bytes of a thousand", 1000, pattern(10), 7},
      {"reads crossing into the zeros", 64, pattern(33), 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // With nothing brought, the head announces no packets, so the message is complete with the
    // head alone.
    pellis::test::write_raw(f.client_fd, pellis::test::head_packet(0, c.total_len, c.brought.empty() ? 0 : 1));
    if (!c.brought.empty()) {
      pellis::test::write_raw(f.client_fd, pellis::test::packet(PacketType::MessageData, 1, c.brought));
    }
    ASSERT_TRUE(f.client->send_message(bytes("next")));

    Bytes expected = c.brought;
    expected.resize(c.total_len);
    Bytes assembled;
    while (assembled.size() < c.total_len) {
      // The buffer starts as 0xEE so that the zeros have to come from read() itself; a zeroed
      // buffer would hide bytes it counted but did not write.
      const Bytes got = f.read_once(c.read_size, 0xEE);
      // An empty result, which a failed read also gives, would keep this loop going forever.
      ASSERT_FALSE(got.empty());
      assembled.insert(assembled.end(), got.begin(), got.end());
      if (f.server->has_pending()) {
        EXPECT_EQ(f.server->pending_total(), c.total_len);
        // The zeros still owed show up in pending_total() but not in pending(), which holds at
        // most the bytes that arrived.
        EXPECT_LE(f.server->pending().size(), c.brought.size());
      }
    }
    EXPECT_EQ(assembled, expected);
    EXPECT_FALSE(f.server->has_pending());
    EXPECT_EQ(f.read_once(100), bytes("next"));
  }
}

TEST(HalvoServerRead, EmptyMessageIsEndOfStream) {
  Fixture f;
  ASSERT_TRUE(f.client->send_message({}));
  // One empty message for each of the two reads below, since each read uses one up.
  ASSERT_TRUE(f.client->send_message({}));
  unsigned char buffer[16];
  auto n = f.server->read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(call_recv(&*f.server, buffer, sizeof buffer), 0);
}

// A peer that closes gives an error, unlike an empty message, which reads as 0. The result is the
// same whether or not a message was under way.
TEST(HalvoServerRead, PeerThatCloses) {
  struct Case {
    const char* name;
    bool inside_a_message;
  };
  for (auto c : {Case{"between messages", false}, Case{"inside a message", true}}) {
    SCOPED_TRACE(c.name);
    for (bool through_callback : {false, true}) {
      Fixture f;
      // 1000 bytes take three pieces, 496, 496 and 8; only the first is sent.
      if (c.inside_a_message) {
        // The MessageHead and first piece of a 1000-byte message, then the end.
        pellis::test::write_raw(f.client_fd, pellis::test::concat({pellis::test::head_packet(0, 1000, 3),
                                                                   pellis::test::packet(PacketType::MessageData, 1,
                                                                                        pattern(496))}));
      }
      f.client.reset();
      unsigned char buffer[64];
      if (through_callback) {
        EXPECT_EQ(call_recv(&*f.server, buffer, sizeof buffer), MBEDTLS_ERR_NET_RECV_FAILED);
      } else {
        auto n = f.server->read(buffer);
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().kind(), tee_base::IoErrorKind::Other);
        EXPECT_EQ(n.error().to_string(), "Read error: Error: Pellis recv error: Unexpected end of file");
      }
    }
  }
}

TEST(HalvoServerWrite, EachCallIsOneMessage) {
  struct Case {
    std::size_t len;
    std::size_t data_packets;  // 0: a single Data packet
  };
  // 496 bytes still fit one Data packet, while 497 need pieces of 496 and 1. For 16384, 33 full
  // pieces carry 16368 bytes and a 34th carries the last 16.
  for (auto c : {Case{0, 0}, Case{1, 0}, Case{496, 0}, Case{497, 2}, Case{992, 2}, Case{16384, 34}}) {
    SCOPED_TRACE(c.len);
    Fixture f;
    const Bytes data = pattern(c.len);
    ASSERT_EQ(call_send(&*f.server, data.data(), data.size()), static_cast<int>(c.len));
    auto packets = pellis::test::read_packets(f.client_fd);
    if (c.data_packets == 0) {
      ASSERT_EQ(packets.size(), 1u);
      EXPECT_EQ(pellis::test::type_of(packets[0]), PacketType::Data);
      EXPECT_EQ(packets[0].payload, data);
    } else {
      // The head travels in a packet of its own and is not part of its own packet_count.
      ASSERT_EQ(packets.size(), 1 + c.data_packets);
      EXPECT_EQ(pellis::test::type_of(packets[0]), PacketType::MessageHead);
      auto head = pellis::protocol::MessageHead::from_bytes(packets[0].payload);
      EXPECT_EQ(head.total_len, c.len);
      EXPECT_EQ(head.packet_count, c.data_packets);
    }
  }
}

TEST(HalvoServerWrite, PeerGone) {
  for (bool through_callback : {false, true}) {
    Fixture f;
    f.client.reset();
    const Bytes data = bytes("abc");
    if (through_callback) {
      EXPECT_EQ(call_send(&*f.server, data.data(), data.size()), MBEDTLS_ERR_NET_SEND_FAILED);
    } else {
      auto n = f.server->write(data);
      ASSERT_FALSE(n);
      // Each layer adds its prefix: write(), then HalvoError's display, then the handler, around
      // the transport's own text.
      EXPECT_EQ(n.error().to_string(), "Write error: Error: Pellis send error: Other error");
    }
  }
}

}  // namespace
}  // namespace halvo::server::server_sync
