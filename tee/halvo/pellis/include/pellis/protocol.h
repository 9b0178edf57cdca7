// The packets that cross the stream (see docs/packet-format.md): a 16-byte
// little-endian header followed by payload_len payload bytes, nothing between
// packets. The header's CRC-32 covers the payload only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pellis::protocol {

inline constexpr std::uint32_t MAGIC = 0x50454C53;  // "PELS", on the wire 53 4C 45 50
inline constexpr std::uint8_t VERSION = 1;
inline constexpr std::size_t HEADER_LEN = 16;
inline constexpr std::size_t MESSAGE_HEAD_LEN = 32;
inline constexpr std::size_t ACK_LEN = 4;
inline constexpr std::size_t MAX_PAYLOAD_LEN = 0xFFFF;

enum class PacketType : std::uint8_t {
  Data = 0,         // a whole message
  MessageHead = 1,  // a MessageHead record; opens a multi-packet message
  MessageData = 2,  // the next piece of the open multi-packet message
  Ack = 3,          // the seq of an accepted packet, 4 bytes
};

// The name a log line shows ("Data", ...); "Unknown" for no packet type.
std::string_view name(PacketType type);
// True when a header's type byte names a packet type (0 to 3).
bool is_packet_type(std::uint8_t value);

// IEEE 802.3 CRC-32 (zlib's); 0 for no bytes.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

struct PacketHeader {
  std::uint32_t magic = MAGIC;
  std::uint8_t version = VERSION;
  std::uint8_t packet_type = 0;  // raw: a peer may send any byte here
  std::uint32_t seq = 0;
  std::uint16_t payload_len = 0;
  std::uint32_t crc = 0;

  // The header of a packet of that type and seq carrying payload: its length
  // (truncated to 16 bits) and CRC-32.
  static PacketHeader for_payload(PacketType type, std::uint32_t seq,
                                  std::span<const std::uint8_t> payload);
  // Takes a received header apart; the caller checks magic and version.
  static PacketHeader from_bytes(std::span<const std::uint8_t, HEADER_LEN> bytes);
  std::array<std::uint8_t, HEADER_LEN> to_bytes() const;

  bool operator==(const PacketHeader&) const = default;
};

struct MessageHead {
  std::uint64_t total_len = 0;
  std::uint64_t message_id = 0;
  std::uint32_t packet_count = 0;
  std::array<std::uint8_t, 12> reserved{};  // zero when sent, never examined

  // The record from the first 32 bytes; bytes.size() must be at least 32.
  static MessageHead from_bytes(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, MESSAGE_HEAD_LEN> to_bytes() const;

  bool operator==(const MessageHead&) const = default;
};

// The payload of an Ack packet and back; decode_ack needs at least 4 bytes.
std::array<std::uint8_t, ACK_LEN> encode_ack(std::uint32_t acked_seq);
std::uint32_t decode_ack(std::span<const std::uint8_t> payload);

// A packet owning its payload. Callers keep payloads within 65535 bytes.
struct Packet {
  Packet(PacketType type, std::uint32_t seq, std::vector<std::uint8_t> payload);
  Packet(PacketHeader received_header, std::vector<std::uint8_t> received_payload)
      : header(received_header), payload(std::move(received_payload)) {}

  bool verify_crc() const;
  // Header and payload in one buffer, as the packet goes on the wire.
  std::vector<std::uint8_t> to_bytes() const;

  PacketHeader header;
  std::vector<std::uint8_t> payload;
};

// The wire bytes of a packet built straight from a borrowed payload, without
// an intermediate Packet: one buffer of 16 + payload.size() bytes.
std::vector<std::uint8_t> encode_packet(PacketType type, std::uint32_t seq,
                                        std::span<const std::uint8_t> payload);

}  // namespace pellis::protocol
