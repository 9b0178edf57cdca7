/*
 * Drives a PellisHandler over a local socket pair: from_stream takes one end, and the test plays
 * the peer on the other, through a second Pellis or the bare descriptor. The cases follow the
 * handler from empty, through a setup that succeeds or is refused, to messages both ways,
 * replacement and close. Without a transport the handler answers with a null pointer or an error,
 * so transport_of belongs after a successful from_stream. Both ends share one thread, so what one
 * sends must fit in the socket buffer until the other reads.
 */
#include "halvo/transport/pellis_impl/transfer_handler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "capture_sink.h"
#include "pellis_test_util.h"

namespace halvo::transport::pellis_impl::transfer_handler {
namespace {

using pellis::test::bytes;

// The handler's transport; the test ends here if there is none.
const pellis::Pellis& transport_of(const PellisHandler& handler) {
  const pellis::Pellis* transport = handler.transport();
  // ADD_FAILURE records the failure but does not return, and ASSERT macros do not compile in a
  // function that returns a value, so it is the abort that keeps a null pointer from being
  // dereferenced.
  if (transport == nullptr) {
    ADD_FAILURE() << "no transport";
    std::abort();
  }
  return *transport;
}

TEST(PellisHandler, EmptyHandlerIsNotConnected) {
  PellisHandler handler;
  EXPECT_EQ(handler.transport(), nullptr);
  auto got = handler.recv();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), HalvoError::transport("Pellis not connected"));
  EXPECT_EQ(got.error().to_string(), "Transport error: Pellis not connected");
  auto sent = handler.send(bytes("abc"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), HalvoError::transport("Pellis not connected"));
}

TEST(PellisHandler, PacketSizes) {
  struct Case {
    std::uint32_t packet_size;
    bool ack;
    std::size_t chunk_size;  // 0: refused
  };
  // The chunk size is the packet size less 16 and must lie in 1 to 65535: 512 gives 496, 17 and
  // 65551 meet the two limits, while 16 would give 0 and 65552 would give 65536. The ack flag does
  // not change it.
  for (auto c : {Case{512, false, 496}, Case{512, true, 496}, Case{17, false, 1}, Case{65551, false, 65535},
                 Case{16, false, 0}, Case{0, false, 0}, Case{65552, false, 0}}) {
    SCOPED_TRACE(c.packet_size);
    auto pair = pellis::test::socket_pair();
    PellisHandler handler;
    auto ready = handler.from_stream(std::move(pair.ours), c.packet_size, c.ack);
    if (c.chunk_size == 0) {
      ASSERT_FALSE(ready);
      EXPECT_EQ(ready.error().kind(), HalvoError::Kind::Config);
      EXPECT_EQ(handler.transport(), nullptr);
      continue;
    }
    ASSERT_TRUE(ready);
    EXPECT_EQ(transport_of(handler).chunk_size(), c.chunk_size);
    EXPECT_EQ(transport_of(handler).ack_enabled(), c.ack);
    EXPECT_EQ(transport_of(handler).next_seq(), 0u);
    EXPECT_EQ(transport_of(handler).next_message_id(), 1u);
  }
}

TEST(PellisHandler, TransportRunsOnACloseOnExecDuplicate) {
  auto pair = pellis::test::socket_pair();
  struct stat accepted {};
  ASSERT_EQ(::fstat(pair.ours.get(), &accepted), 0);
  // The duplicate takes the lowest free descriptor number (one thread here).
  const int lowest_free = ::fcntl(0, F_DUPFD, 0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);

  PellisHandler handler;
  // Nothing may open a descriptor between the close above and this call, or the duplicate gets
  // another number and the checks below look at the wrong one.
  ASSERT_TRUE(handler.from_stream(std::move(pair.ours), 512, false));
  struct stat duplicate {};
  ASSERT_EQ(::fstat(lowest_free, &duplicate), 0);
  EXPECT_EQ(duplicate.st_ino, accepted.st_ino);
  // FD_CLOEXEC belongs to the descriptor, not to the socket, so the duplicate needs its own.
  EXPECT_NE(::fcntl(lowest_free, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(PellisHandler, DuplicationFailureIsIoError) {
  // A descriptor number that is no longer open.
  int fd = pellis::test::socket_pair().ours.get();
  PellisHandler handler;
  auto ready = handler.from_stream(tee_base::UniqueFd(fd), 512, false);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(), HalvoError::io(tee_base::IoError::from_errno(EBADF)));
  EXPECT_EQ(handler.transport(), nullptr);
}

TEST(PellisHandler, MessagesAndTheirFailures) {
  auto pair = pellis::test::socket_pair();
  auto peer = pellis::test::make_pellis(std::move(pair.theirs), 496, false);
  PellisHandler handler;
  ASSERT_TRUE(handler.from_stream(std::move(pair.ours), 512, false));

  // Longer than two chunks of 496 bytes, so it takes three: 496 + 496 + 208.
  const auto message = pellis::test::pattern(1200);
  ASSERT_TRUE(peer.send_message(message));
  auto got = handler.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, message);
  auto sent = handler.send(message);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, message.size());
  auto back = peer.recv_message();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, message);

  // Ending the peer: the next receive meets the end of the stream.
  { auto gone = std::move(peer); }
  auto eof = handler.recv();
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().to_string(), "Error: Pellis recv error: Unexpected end of file");
  auto failed = handler.send(bytes("abc"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Error: Pellis send error: Other error");
}

TEST(PellisHandler, LogLines) {
  auto pair = pellis::test::socket_pair();
  auto peer = pellis::test::make_pellis(std::move(pair.theirs), 496, false);
  ASSERT_TRUE(peer.send_message(bytes("hello")));
  pellis::test::CaptureSink sink;
  PellisHandler handler;
  ASSERT_TRUE(handler.from_stream(std::move(pair.ours), 512, false));
  ASSERT_TRUE(handler.recv());
  ASSERT_TRUE(handler.send(bytes("abc")));

  using L = pellis::log::Level;
  const std::string target = "halvo::transport::pellis_impl::transfer_handler";
  std::vector<pellis::test::LogRecord> own;
  for (const auto& r : sink.records()) {
    // Records from other targets are left out, so the exact comparison below depends on the
    // handler's own lines and their order.
    if (r.target == target) own.push_back(r);
  }
  EXPECT_EQ(own, (std::vector<pellis::test::LogRecord>{
                     {L::Debug, target, "Pellis initializing from existing stream"},
                     {L::Debug, target, "Pellis initialized from stream successfully"},
                     {L::Debug, target, "Pellis received 5 bytes"},
                     {L::Debug, target, "Pellis sent 3 bytes"},
                 }));
}

// End of stream on the peer shows that both descriptors of our end are closed.
bool peer_sees_end(int peer_fd) {
  char byte;
  // Gives 0 at the end of the stream. An open, idle connection gives -1 because of MSG_DONTWAIT,
  // and waiting data gives 1 and loses that byte, so both count as not ended.
  return ::recv(peer_fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(PellisHandler, ReplacingAndClosingCloseBothDescriptors) {
  auto first = pellis::test::socket_pair();
  auto second = pellis::test::socket_pair();
  PellisHandler handler;
  ASSERT_TRUE(handler.from_stream(std::move(first.ours), 512, false));
  // Moves the first transport's sequence number on, so that the 0 seen after the replacement shows
  // a new transport.
  ASSERT_TRUE(handler.send(bytes("abc")));
  EXPECT_FALSE(peer_sees_end(first.theirs.get()));

  ASSERT_TRUE(handler.from_stream(std::move(second.ours), 512, false));
  EXPECT_EQ(transport_of(handler).next_seq(), 0u);  // a fresh transport
  // The rest of the message sent earlier is still unread and would be met before the end of the
  // stream.
  pellis::test::drain(first.theirs.get());
  EXPECT_TRUE(peer_sees_end(first.theirs.get()));
  EXPECT_FALSE(peer_sees_end(second.theirs.get()));

  handler.close();
  EXPECT_EQ(handler.transport(), nullptr);
  // No drain is needed here, since nothing was sent on the second connection.
  EXPECT_TRUE(peer_sees_end(second.theirs.get()));
}

}  // namespace
}  // namespace halvo::transport::pellis_impl::transfer_handler
