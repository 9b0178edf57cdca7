/*
 * Pins the wire format byte for byte: literal packets, heads and acks are compared with what the
 * encoders produce, and parsed back where the test needs the fields. Both directions are held
 * against the same literals, so an encoder and a parser that changed together would still fail.
 * The last tests cover packet type names and error texts.
 */
#include "pellis/protocol.h"

#include <gtest/gtest.h>

#include "pellis/error.h"
#include "pellis_test_util.h"

namespace pellis::protocol {
namespace {

using test::Bytes;
using test::bytes;

TEST(Crc32, KnownAnswers) {
  // The customary check input of CRC-32, which tells this variant from others of the same width.
  EXPECT_EQ(crc32(bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(bytes("abc")), 0x352441C2u);
  EXPECT_EQ(crc32({}), 0u);
}

TEST(Packet, WireBytes) {
  struct Case {
    const char* name;
    Packet packet;
    Bytes wire;
  };
  // Bytes 0 to 3 are the magic, 4 the version, 5 the type, 6 to 9 seq, 10 and 11 payload_len, 12
  // to 15 the CRC. The third case gives seq four different bytes, so a swapped order would show.
  const Case cases[] = {
      {"Data abc", Packet(PacketType::Data, 0, bytes("abc")),
       {0x53, 0x4C, 0x45, 0x50, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0xC2, 0x41, 0x24, 0x35,
        0x61, 0x62, 0x63}},
      {"empty", Packet(PacketType::Data, 0, {}),
       {0x53, 0x4C, 0x45, 0x50, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"fields little-endian", Packet(PacketType::Ack, 0x04030201, {0x07, 0x00, 0x00, 0x00}),
       {0x53, 0x4C, 0x45, 0x50, 0x01, 0x03, 0x01, 0x02, 0x03, 0x04, 0x04, 0x00, 0xA5, 0xE7, 0x93, 0xBC,
        0x07, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.packet.to_bytes(), c.wire);
    EXPECT_TRUE(c.packet.verify_crc());
    // The payload starts after the 16 header bytes; for the empty case the range is empty.
    Bytes payload(c.wire.begin() + 16, c.wire.end());
    // encode_packet builds its bytes without a Packet, so it is compared separately.
    EXPECT_EQ(encode_packet(static_cast<PacketType>(c.wire[5]), c.packet.header.seq, payload), c.wire);
    auto parsed = PacketHeader::from_bytes(std::span<const std::uint8_t, HEADER_LEN>(c.wire.data(), HEADER_LEN));
    EXPECT_EQ(parsed, c.packet.header);
    // The same from a buffer at any byte offset (no aligned loads).
    for (std::size_t offset = 1; offset < 8; ++offset) {
      // Filler in front moves the header to an address that is not a multiple of its field sizes.
      Bytes shifted(offset, 0xEE);
      shifted.insert(shifted.end(), c.wire.begin(), c.wire.end());
      EXPECT_EQ(PacketHeader::from_bytes(std::span<const std::uint8_t, HEADER_LEN>(shifted.data() + offset, HEADER_LEN)),
                c.packet.header)
          << "at offset " << offset;
    }
  }
}

TEST(Packet, CrcCheckCoversPayloadOnly) {
  Packet packet(PacketType::Data, 5, bytes("abc"));
  packet.header.seq = 99;  // the header is not covered
  EXPECT_TRUE(packet.verify_crc());
  // One flipped bit in the payload is enough, whereas the changed seq above went unnoticed.
  packet.payload[1] ^= 0x01;
  EXPECT_FALSE(packet.verify_crc());
}

TEST(MessageHead, WireBytes) {
  MessageHead head;
  head.total_len = 1000;
  head.message_id = 1;
  head.packet_count = 3;
  // 1000 is 0x03E8, hence E8 03 at the start; message_id follows at 8, packet_count at 16 and
  // twelve reserved bytes at 20.
  const Bytes wire = {0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0,
                      0x03, 0,    0, 0, 0, 0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0};
  auto out = head.to_bytes();
  EXPECT_EQ(Bytes(out.begin(), out.end()), wire);
  EXPECT_EQ(MessageHead::from_bytes(wire), head);
}

TEST(MessageHead, FromBytesTakesReservedAsTheyCome) {
  Bytes wire(40, 0);
  // Each byte holds its offset plus 1, so every parsed field reveals the offset it was read from.
  for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<std::uint8_t>(i + 1);
  auto head = MessageHead::from_bytes(wire);  // only the first 32 bytes count
  EXPECT_EQ(head.total_len, 0x0807060504030201u);
  EXPECT_EQ(head.message_id, 0x100F0E0D0C0B0A09u);
  EXPECT_EQ(head.packet_count, 0x14131211u);
  EXPECT_EQ(head.reserved, (std::array<std::uint8_t, 12>{21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}));
}

TEST(Ack, Payload) {
  auto payload = encode_ack(7);
  EXPECT_EQ(Bytes(payload.begin(), payload.end()), (Bytes{0x07, 0x00, 0x00, 0x00}));
  // The fifth byte is ignored; the first four, lowest first, make 0x12345678.
  EXPECT_EQ(decode_ack(Bytes{0x78, 0x56, 0x34, 0x12, 0xFF}), 0x12345678u);
}

TEST(PacketType, Names) {
  EXPECT_EQ(name(PacketType::Data), "Data");
  EXPECT_EQ(name(PacketType::MessageHead), "MessageHead");
  EXPECT_EQ(name(PacketType::MessageData), "MessageData");
  EXPECT_EQ(name(PacketType::Ack), "Ack");
  // 3 is Ack, the highest type.
  EXPECT_TRUE(is_packet_type(3));
  EXPECT_FALSE(is_packet_type(4));
}

TEST(Error, DisplayTexts) {
  const std::pair<Error, const char*> cases[] = {
      {Error::InvalidMagic, "Invalid magic number"},  {Error::InvalidVersion, "Invalid protocol version"},
      {Error::CrcMismatch, "CRC checksum mismatch"},  {Error::UnexpectedEof, "Unexpected end of file"},
      {Error::InvalidPacket, "Invalid packet"},       {Error::WriteZero, "Write zero bytes"},
      {Error::Interrupted, "Operation interrupted"},  {Error::Other, "Other error"},
  };
  for (auto [error, text] : cases) {
    EXPECT_EQ(error::to_string(error), text);
    // The fmt formatter has to give the same text as to_string.
    EXPECT_EQ(fmt::format("{}", error), text);
  }
}

}  // namespace
}  // namespace pellis::protocol
