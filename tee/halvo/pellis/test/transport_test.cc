/*
 * Tests the transport from both sides of its stream. Most tests use a socketpair: crafted packets
 * are written into the peer end before the transport is called, and whatever it sent is drained
 * afterwards, so one thread is enough even with acknowledgements on. Where a socket cannot produce
 * the wanted result on demand, a stream written for the test stands in for it: ScriptedStream for
 * errors and short writes, RecordingStream for the size of each read. The log tests compare whole
 * sequences of lines, so they also fix the order of the steps.
 */
#include "pellis/transport.h"

#include <deque>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture_sink.h"
#include "pellis_test_util.h"

namespace pellis::transport {
namespace {

using protocol::PacketType;
using test::Bytes;
using test::bytes;
using test::concat;
using test::head_packet;
using test::packet;
using test::pattern;

constexpr std::size_t kChunk = 496;  // 512-byte packets

// The lines the transport logs, all under its own target.
std::vector<test::LogRecord> transport_lines(std::initializer_list<std::pair<log::Level, const char*>> lines) {
  std::vector<test::LogRecord> out;
  for (const auto& [level, message] : lines) out.push_back({level, "pellis::transport", message});
  return out;
}

// A sender and a raw peer on one socketpair.
struct Fixture {
  explicit Fixture(std::size_t chunk = kChunk, bool ack = false) {
    auto pair = test::socket_pair();
    // Noted before the descriptor moves into the transport, which stays its owner. Through it a
    // test can see what the transport left unread; it is valid only while pellis lives.
    ours_fd = pair.ours.get();
    peer = std::move(pair.theirs);
    pellis.emplace(test::make_pellis(std::move(pair.ours), chunk, ack));
  }
  int ours_fd;
  tee_base::UniqueFd peer;
  // Optional because the transport can be built only after the socketpair exists, in the
  // constructor's body.
  std::optional<Pellis> pellis;
};

// What one expected packet looks like: its type and the length of its payload.
struct Layout {
  PacketType type;
  std::size_t payload_len;
};

TEST(PellisSend, SingleOrMultiPacket) {
  struct Case {
    std::size_t len;
    std::vector<Layout> layout;
  };
  // The sizes sit around the chunk size: 496 is the last single packet, 497 leaves a piece of one
  // byte, and 992 fills two pieces exactly, with no empty third one.
  const Case cases[] = {
      {0, {{PacketType::Data, 0}}},
      {1, {{PacketType::Data, 1}}},
      {496, {{PacketType::Data, 496}}},
      {497, {{PacketType::MessageHead, 32}, {PacketType::MessageData, 496}, {PacketType::MessageData, 1}}},
      {992, {{PacketType::MessageHead, 32}, {PacketType::MessageData, 496}, {PacketType::MessageData, 496}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    Fixture f;
    const Bytes message = pattern(c.len);
    ASSERT_TRUE(f.pellis->send_message(message));
    // send_message has returned, so all its bytes already wait in the socket and a drain that does
    // not block gets them all.
    Bytes wire = test::drain(f.peer.get());
    auto packets = test::split_packets(wire);
    ASSERT_EQ(packets.size(), c.layout.size());
    Bytes carried;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(test::type_of(packets[i]), c.layout[i].type);
      EXPECT_EQ(packets[i].payload.size(), c.layout[i].payload_len);
      EXPECT_EQ(packets[i].header.seq, i);
      EXPECT_TRUE(packets[i].verify_crc());
      // The head's payload describes the message and is no part of its bytes.
      if (test::type_of(packets[i]) != PacketType::MessageHead) {
        carried.insert(carried.end(), packets[i].payload.begin(), packets[i].payload.end());
      }
    }
    EXPECT_EQ(carried, message);
    if (packets.size() > 1) {
      auto head = protocol::MessageHead::from_bytes(packets[0].payload);
      EXPECT_EQ(head.total_len, c.len);
      EXPECT_EQ(head.message_id, 1u);
      EXPECT_EQ(head.packet_count, packets.size() - 1);
      EXPECT_EQ(head.reserved, (std::array<std::uint8_t, 12>{}));
    }
    // 16 header bytes per packet, 32 for the head's payload, and the message: for 497 bytes that
    // is 48 + 32 + 497 = 577.
    EXPECT_EQ(wire.size(), 16 * packets.size() + (packets.size() > 1 ? 32 : 0) + c.len);

    // And the same bytes read back as the message.
    auto pair = test::socket_pair();
    auto receiver = test::make_pellis(std::move(pair.ours), kChunk, false);
    test::write_raw(pair.theirs.get(), wire);
    auto got = receiver.recv_message();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, message);
  }
}

TEST(PellisSend, SequenceNumbersAndMessageIds) {
  Fixture f;
  // The lengths take seq 0, then 1 to 3, then 4, then 5 to 7: 600 bytes are a head and pieces of
  // 496 and 104. That puts the heads at index 1 and 5. Single packets use no message id, so the
  // two long messages get 1 and 2.
  for (std::size_t len : {1, 600, 2, 600}) ASSERT_TRUE(f.pellis->send_message(pattern(len)));
  auto packets = test::read_packets(f.peer.get());
  ASSERT_EQ(packets.size(), 8u);
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].header.seq, i);
  EXPECT_EQ(protocol::MessageHead::from_bytes(packets[1].payload).message_id, 1u);
  EXPECT_EQ(protocol::MessageHead::from_bytes(packets[5].payload).message_id, 2u);
  EXPECT_EQ(f.pellis->next_seq(), 8u);
  EXPECT_EQ(f.pellis->next_message_id(), 3u);
}

TEST(PellisRecv, ShortAndLongFills) {
  const Bytes eight = pattern(8);
  struct Case {
    const char* name;
    Bytes wire;
    Bytes expected;
  };
  // packet_count alone decides how many packets are read, and total_len alone how long the result
  // is. With a count of 0 the head is the entire message and the result is all zeros. The last
  // case shows that the receiver's chunk size limits only what it sends.
  const Case cases[] = {
      {"data beyond total_len dropped",
       concat({head_packet(0, 10, 2), packet(PacketType::MessageData, 1, eight),
               packet(PacketType::MessageData, 2, eight)}),
       concat({eight, Bytes(eight.begin(), eight.begin() + 2)})},
      {"short fill stays zero",
       concat({head_packet(0, 10, 1), packet(PacketType::MessageData, 1, bytes("wxyz"))}),
       concat({bytes("wxyz"), Bytes(6, 0)})},
      {"packet_count 0", head_packet(0, 5, 0), Bytes(5, 0)},
      {"empty multi-packet message", head_packet(0, 0, 0), {}},
      {"MAX_MESSAGE_LEN accepted", head_packet(0, MAX_MESSAGE_LEN, 0), Bytes(MAX_MESSAGE_LEN, 0)},
      {"empty Data", packet(PacketType::Data, 0, {}), {}},
      {"Data above own chunk size", packet(PacketType::Data, 0, pattern(65535)), pattern(65535)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A trailing message shows that exactly the message's packets were consumed.
    test::write_raw(f.peer.get(), concat({c.wire, packet(PacketType::Data, 9, bytes("end"))}));
    auto got = f.pellis->recv_message();
    // Received before any assertion: if the first call took a packet too many or too few, this one
    // would not find the header of the trailing message.
    auto next = f.pellis->recv_message();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, bytes("end"));
  }
}

// Checks the error and also where reading stopped. A packet refused by its header leaves its
// payload in the stream; one refused after the payload was read leaves nothing.
TEST(PellisRecv, Failures) {
  // Overwrites one byte by its offset in the packet: 0 and 3 lie in the magic, 4 is the version, 5
  // the type and 12 the first CRC byte.
  auto with_header = [](Bytes wire, std::size_t offset, std::uint8_t value) {
    wire[offset] = value;
    return wire;
  };
  const Bytes abc = packet(PacketType::Data, 0, bytes("abc"));
  const Bytes xyz_piece = packet(PacketType::MessageData, 1, bytes("xyz"));
  Bytes bad_crc = abc;
  // Byte 18 is the last of the three payload bytes, after 16 of header, so the header itself stays
  // valid and only the CRC comparison can fail.
  bad_crc[18] ^= 0x40;
  // 20 bytes are fewer than the 32 of a head. The CRC is right, so the length check is what
  // rejects it.
  Bytes short_head_payload(20, 0);
  short_head_payload[0] = 5;
  struct Case {
    const char* name;
    Bytes wire;  // then the peer closes
    Error error;
    Bytes left_unread;
  };
  // The truncated cases cut a valid packet of 19 bytes after 5 bytes, inside the header, or after
  // 18, inside the payload. In the last case 17 bytes remain of the piece: its header and one byte
  // of payload.
  const Case cases[] = {
      {"bad magic", with_header(abc, 0, 0x54), Error::InvalidMagic, bytes("abc")},
      {"bad version", with_header(abc, 4, 2), Error::InvalidVersion, bytes("abc")},
      {"bad crc", bad_crc, Error::CrcMismatch, {}},
      {"first packet MessageData", packet(PacketType::MessageData, 0, bytes("xyz")), Error::InvalidPacket,
       bytes("xyz")},
      {"first packet Ack", packet(PacketType::Ack, 0, Bytes{1, 0, 0, 0}), Error::InvalidPacket, Bytes{1, 0, 0, 0}},
      {"first packet type 9", with_header(abc, 5, 9), Error::InvalidPacket, bytes("abc")},
      {"MessageHead payload of 20 bytes", packet(PacketType::MessageHead, 0, short_head_payload),
       Error::InvalidPacket, {}},
      {"total_len above MAX_MESSAGE_LEN", head_packet(0, MAX_MESSAGE_LEN + 1, 0), Error::InvalidPacket, {}},
      // Would fail loudly if a buffer of that size were attempted.
      {"total_len 2^64-1", head_packet(0, std::numeric_limits<std::uint64_t>::max(), 1), Error::InvalidPacket, {}},
      {"Data inside a message", concat({head_packet(0, 10, 1), packet(PacketType::Data, 1, bytes("xyz"))}),
       Error::InvalidPacket, bytes("xyz")},
      {"bad magic inside a message",
       concat({head_packet(0, 10, 1), with_header(packet(PacketType::MessageData, 1, bytes("xyz")), 3, 0)}),
       Error::InvalidMagic, bytes("xyz")},
      {"bad crc inside a message",
       concat({head_packet(0, 10, 1), with_header(packet(PacketType::MessageData, 1, bytes("xyz")), 12, 0)}),
       Error::CrcMismatch, {}},
      {"end before any byte", {}, Error::UnexpectedEof, {}},
      {"end inside a header", Bytes(abc.begin(), abc.begin() + 5), Error::UnexpectedEof, {}},
      {"end inside a payload", Bytes(abc.begin(), abc.end() - 1), Error::UnexpectedEof, {}},
      {"end between packets of a message", head_packet(0, 10, 2), Error::UnexpectedEof, {}},
      {"end inside a MessageData payload",
       concat({head_packet(0, 10, 1), Bytes(xyz_piece.begin(), xyz_piece.begin() + 17)}), Error::UnexpectedEof, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    test::write_raw(f.peer.get(), c.wire);
    // What was written stays readable after the close; behind it the transport meets the end of
    // the stream instead of blocking.
    f.peer.reset();
    auto got = f.pellis->recv_message();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    // Reads from the transport's own end, so this is what recv_message did not consume.
    EXPECT_EQ(test::drain(f.ours_fd), c.left_unread);
  }
}

// The incoming packets start at seq 40 while the receiver's counter starts at 0, so an Ack that
// mixed up the two numbers would be noticed.
TEST(PellisRecv, AcknowledgesEveryAcceptedPacket) {
  Fixture f(kChunk, true);
  test::write_raw(f.peer.get(), concat({packet(PacketType::Data, 40, bytes("hi")), head_packet(41, 10, 2),
                                        packet(PacketType::MessageData, 42, pattern(8)),
                                        packet(PacketType::MessageData, 43, pattern(8))}));
  auto first = f.pellis->recv_message();
  auto second = f.pellis->recv_message();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, bytes("hi"));
  // Two pieces of 8 bytes for a total_len of 10. The second is acknowledged although only 2 of its
  // bytes are kept.
  EXPECT_EQ(second->size(), 10u);

  auto acks = test::read_packets(f.peer.get());
  ASSERT_EQ(acks.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(test::type_of(acks[i]), PacketType::Ack);
    EXPECT_EQ(acks[i].header.seq, i);  // the receiver's own counter
    EXPECT_EQ(protocol::decode_ack(acks[i].payload), 40 + i);
    EXPECT_EQ(acks[i].payload.size(), 4u);
  }
  EXPECT_EQ(f.pellis->next_seq(), 4u);
}

// The Ack goes out before the head's length is checked, so the sender sees its packet confirmed
// even though the receiver then gives up on the message.
TEST(PellisRecv, AcknowledgesShortMessageHeadThenFails) {
  Fixture f(kChunk, true);
  test::write_raw(f.peer.get(), packet(PacketType::MessageHead, 7, Bytes(20, 0)));
  auto got = f.pellis->recv_message();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::InvalidPacket);
  auto acks = test::read_packets(f.peer.get());
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(protocol::decode_ack(acks[0].payload), 7u);
}

// The answer is queued before the send. That works because the transport looks for an Ack only
// after writing its packet, whose seq is known to be 0.
TEST(PellisSend, AwaitsAcknowledgement) {
  auto ack = [](std::uint32_t seq, std::uint32_t acked) {
    auto payload = protocol::encode_ack(acked);
    return packet(PacketType::Ack, seq, payload);
  };
  // The first four payload bytes name seq 0; the two after them must not matter.
  Bytes long_ack = packet(PacketType::Ack, 0, Bytes{0, 0, 0, 0, 0xAA, 0xBB});
  Bytes bad_crc = ack(0, 0);
  // Byte 16 is the first payload byte. The error is CrcMismatch and not InvalidPacket because the
  // CRC is checked before the acknowledged seq is looked at.
  bad_crc[16] ^= 1;
  struct Case {
    const char* name;
    Bytes answer;  // then the peer closes
    bool ok;
    Error error;
  };
  // Where ok is true the error is not compared. The first Ack carries seq 100 in its own header,
  // which shows that only the seq in the payload counts.
  const Case cases[] = {
      {"ack for the packet", ack(100, 0), true, Error::Other},
      {"ack with a longer payload", long_ack, true, Error::Other},
      {"answered by Data", packet(PacketType::Data, 0, Bytes{0, 0, 0, 0}), false, Error::InvalidPacket},
      {"ack for another seq", ack(0, 5), false, Error::InvalidPacket},
      {"ack with 2 payload bytes", packet(PacketType::Ack, 0, Bytes{0, 0}), false, Error::InvalidPacket},
      {"ack with bad crc", bad_crc, false, Error::CrcMismatch},
      {"no answer", {}, false, Error::UnexpectedEof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(kChunk, true);
    test::write_raw(f.peer.get(), c.answer);
    ::shutdown(f.peer.get(), SHUT_WR);
    // The peer has shut only its sending side: the packet can still be written and read below,
    // while a missing answer shows up as the end of the stream.
    auto sent = f.pellis->send_message(bytes("abc"));
    EXPECT_EQ(sent.ok(), c.ok);
    if (!sent) {
      EXPECT_EQ(sent.error(), c.error);
    }
    // One packet, whatever the answer was: a failed acknowledgement does not make the transport
    // send again.
    EXPECT_EQ(test::read_packets(f.peer.get()).size(), 1u);
  }
}

TEST(PellisSend, StopsAtFirstBadAckOfAMessage) {
  Fixture f(kChunk, true);
  auto ack = [](std::uint32_t acked) { return packet(PacketType::Ack, 0, protocol::encode_ack(acked)); };
  // 1000 bytes would be a head and three pieces. The head, seq 0, gets its Ack; the first piece,
  // seq 1, is answered with 9, which ends the message there.
  test::write_raw(f.peer.get(), concat({ack(0), ack(9)}));
  auto sent = f.pellis->send_message(pattern(1000));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), Error::InvalidPacket);
  EXPECT_EQ(test::read_packets(f.peer.get()).size(), 2u);  // head and first piece; nothing resent
  EXPECT_EQ(f.pellis->next_message_id(), 2u);             // the id is used up
}

// SIGPIPE in its default setting would end the test process, so reaching the assertions already
// shows that the signal did not come.
TEST(PellisSend, PeerGoneIsOtherWithoutSigpipe) {
  Fixture f;
  f.peer.reset();
  auto sent = f.pellis->send_message(bytes("abc"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), Error::Other);
  EXPECT_EQ(f.pellis->next_seq(), 1u);  // the seq is used up by the failed write
}

// A stream whose every call answers from a script.
class ScriptedStream final : public io::Stream {
 public:
  std::deque<tee_base::IoResult<std::size_t>> reads;  // results of read calls; then end of stream
  std::deque<tee_base::IoResult<std::size_t>> writes;  // results of write calls; then all accepted
  // Caps what one write accepts, to force short writes once the scripted results are used up.
  std::size_t max_write = SIZE_MAX;
  Bytes written;
  int read_calls = 0;
  int write_calls = 0;

  // Leaves the buffer untouched, so a script should hold only errors or 0 here; a positive count
  // would claim bytes that were not delivered.
  tee_base::IoResult<std::size_t> read(std::span<std::uint8_t>) override {
    ++read_calls;
    if (reads.empty()) return std::size_t{0};
    auto r = std::move(reads.front());
    reads.pop_front();
    return r;
  }
  tee_base::IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    ++write_calls;
    // A scripted result stands for the entire call: nothing is added to written, even if the
    // result is a count.
    if (!writes.empty()) {
      auto r = std::move(writes.front());
      writes.pop_front();
      return r;
    }
    std::size_t n = std::min(data.size(), max_write);
    written.insert(written.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
};

// One scripted result per case, given to the first read or write. A count of 0 is an error in both
// directions, the end of the stream for a read and WriteZero for a write.
TEST(PellisIo, ErrorKindsOfReadsAndWrites) {
  using K = tee_base::IoErrorKind;
  struct Case {
    bool is_read;
    tee_base::IoResult<std::size_t> result;
    Error error;
  };
  const Case cases[] = {
      {true, tee_base::err(tee_base::IoError::from_kind(K::Interrupted)), Error::Interrupted},
      {true, tee_base::err(tee_base::IoError::from_kind(K::UnexpectedEof)), Error::UnexpectedEof},
      {true, tee_base::err(tee_base::IoError::from_errno(ECONNRESET)), Error::Other},
      {true, std::size_t{0}, Error::UnexpectedEof},
      {false, tee_base::err(tee_base::IoError::from_kind(K::WriteZero)), Error::WriteZero},
      {false, std::size_t{0}, Error::WriteZero},
      {false, tee_base::err(tee_base::IoError::from_errno(EINTR)), Error::Interrupted},
      {false, tee_base::err(tee_base::IoError::from_errno(EPIPE)), Error::Other},
  };
  for (const auto& c : cases) {
    auto stream = std::make_unique<ScriptedStream>();
    // The transport takes over the stream, so the test keeps a plain pointer to inspect it, usable
    // as long as pellis exists.
    auto* script = stream.get();
    (c.is_read ? script->reads : script->writes).push_back(c.result);
    Pellis pellis(std::move(stream), kChunk, false);
    if (c.is_read) {
      auto got = pellis.recv_message();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      // A single call, even after Interrupted: the transport passes that error on and leaves any
      // repeating to the stream below it.
      EXPECT_EQ(script->read_calls, 1);  // not repeated
    } else {
      auto sent = pellis.send_message(bytes("abc"));
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), c.error);
      EXPECT_EQ(script->write_calls, 1);  // not retried
    }
  }
}

// Hands out `input` a byte count at a time as asked, noting the largest
// buffer a read asked to fill: the receiver's buffer has grown to hold it.
class RecordingStream final : public io::Stream {
 public:
  explicit RecordingStream(Bytes input) : input_(std::move(input)) {}
  tee_base::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    largest_read = std::max(largest_read, buffer.size());
    // Once the input is used up n is 0, which the transport reports as UnexpectedEof.
    std::size_t n = std::min(buffer.size(), input_.size() - pos_);
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }
  tee_base::IoResult<std::size_t> write(std::span<const std::uint8_t> data) override { return data.size(); }
  std::size_t largest_read = 0;

 private:
  Bytes input_;
  std::size_t pos_ = 0;
};

TEST(PellisRecv, AnAnnouncedPayloadIsReadIntoABufferThatGrowsWithIt) {
  // A Data packet announcing 65535 bytes that brings 100 and ends.
  Bytes wire = packet(PacketType::Data, 0, pattern(65535));
  // Cuts the packet behind its header, which still announces 65535 bytes.
  wire.resize(protocol::HEADER_LEN + 100);
  auto stream = std::make_unique<RecordingStream>(wire);
  auto* recording = stream.get();
  Pellis pellis(std::move(stream), kChunk, false);
  auto got = pellis.recv_message();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::UnexpectedEof);
  // The first payload read asks for one step of 4096 bytes, gets 100, and the next finds the end.
  // A buffer sized by the announced length would have asked for 65535 at once.
  EXPECT_LE(recording->largest_read, 4096u);
}

TEST(PellisIo, OneWritePerPacketAndShortWritesCompleted) {
  // First everything is accepted at once, then three bytes per call, so that each packet needs
  // many calls to get out whole.
  for (std::size_t max_write : {SIZE_MAX, std::size_t{3}}) {
    SCOPED_TRACE(max_write);
    auto stream = std::make_unique<ScriptedStream>();
    auto* script = stream.get();
    script->max_write = max_write;
    Pellis pellis(std::move(stream), kChunk, false);
    const Bytes message = pattern(1000);
    ASSERT_TRUE(pellis.send_message(message));
    auto packets = test::split_packets(script->written);
    ASSERT_EQ(packets.size(), 4u);
    if (max_write == SIZE_MAX) {
      // Four packets in four calls: header and payload have to leave in the same write.
      EXPECT_EQ(script->write_calls, 4);
    }
    // The head and pieces of 496, 496 and 8 bytes make 64 + 32 + 1000 = 1096 bytes, with nothing
    // lost or repeated by short writes.
    EXPECT_EQ(script->written.size(), 4 * 16 + 32 + message.size());
  }
}

TEST(PellisLog, LinesOfAMultiPacketSend) {
  test::CaptureSink sink;
  Fixture f;
  ASSERT_TRUE(f.pellis->send_message(pattern(497)));
  using L = log::Level;
  // The head's own trace line comes before the line announcing the message, because that one is
  // logged only after the head has been sent.
  EXPECT_EQ(sink.records(), transport_lines({
      {L::Trace, "Sent packet type=MessageHead, seq=0, len=32"},
      {L::Debug, "Sending large message: id=1, total=497 bytes, packets=2"},
      {L::Trace, "Sent packet type=MessageData, seq=1, len=496"},
      {L::Trace, "Sent packet type=MessageData, seq=2, len=1"},
      {L::Debug, "Large message sent: id=1"},
  }));
}

TEST(PellisLog, LinesOfReceivesAndAcknowledgedSends) {
  test::CaptureSink sink;
  Fixture f(kChunk, true);
  auto ack = [](std::uint32_t seq, std::uint32_t acked) {
    return packet(PacketType::Ack, seq, protocol::encode_ack(acked));
  };
  // The three received packets use up seq 0 to 2 for their Acks, so the two sends get 3 and 4. The
  // queued answers name 3, which matches, and 9, which does not.
  test::write_raw(f.peer.get(), concat({packet(PacketType::Data, 40, bytes("hi")), head_packet(41, 10, 1, 7),
                                        packet(PacketType::MessageData, 42, pattern(10)), ack(100, 3),
                                        ack(101, 9)}));
  ASSERT_TRUE(f.pellis->recv_message());
  ASSERT_TRUE(f.pellis->recv_message());
  ASSERT_TRUE(f.pellis->send_message(bytes("abc")));
  ASSERT_FALSE(f.pellis->send_message(bytes("xyz")));
  using L = log::Level;
  // Each Ack line precedes the line about the message, as the Ack is sent before the content is
  // looked at. The failed send ends with the warning and has no line saying that a message was
  // sent.
  EXPECT_EQ(sink.records(), transport_lines({
      {L::Trace, "Sent ACK for seq=40"},
      {L::Debug, "Received single-packet message: 2 bytes"},
      {L::Trace, "Sent ACK for seq=41"},
      {L::Debug, "Receiving large message: id=7, total=10 bytes, packets=1"},
      {L::Trace, "Sent ACK for seq=42"},
      {L::Debug, "Progress: 1/1 packets received"},
      {L::Debug, "Large message received: id=7, 10 bytes"},
      {L::Trace, "Sent packet type=Data, seq=3, len=3"},
      {L::Trace, "Received packet seq=100, len=4"},
      {L::Trace, "Received ACK for seq=3"},
      {L::Debug, "Sent single-packet message: 3 bytes"},
      {L::Trace, "Sent packet type=Data, seq=4, len=3"},
      {L::Trace, "Received packet seq=101, len=4"},
      {L::Warn, "ACK seq mismatch: expected 4, got 9"},
  }));
}

TEST(PellisLog, ProgressLines) {
  test::CaptureSink sink;
  Fixture f(1);
  // 250 pieces of one byte each. The count is not a multiple of 100, so the last progress line
  // comes from the end of the message and not from the interval.
  Bytes wire = head_packet(0, 250, 250);
  for (std::uint32_t i = 1; i <= 250; ++i) {
    auto p = packet(PacketType::MessageData, i, Bytes{static_cast<std::uint8_t>(i)});
    wire.insert(wire.end(), p.begin(), p.end());
  }
  test::write_raw(f.peer.get(), wire);
  auto got = f.pellis->recv_message();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 250u);
  EXPECT_EQ(sink.messages_starting("Progress"),
            (std::vector<std::string>{"Progress: 100/250 packets received", "Progress: 200/250 packets received",
                                      "Progress: 250/250 packets received"}));
  EXPECT_EQ(sink.messages_starting("Receiving"),
            (std::vector<std::string>{"Receiving large message: id=1, total=250 bytes, packets=250"}));
}

}  // namespace
}  // namespace pellis::transport
