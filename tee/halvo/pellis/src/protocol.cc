/*
 * Turns packet headers, message heads and acks into wire bytes and back, with integers
 * little-endian at fixed offsets. An outgoing payload passes through for_payload, which fills in
 * length and CRC, and then wire_bytes, which joins header and payload. Parsing judges no field
 * values: the transport compares magic, version, type and CRC itself, and has to check the length
 * before it calls MessageHead::from_bytes or decode_ack.
 */
#include "pellis/protocol.h"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace pellis::protocol {
namespace {

// Writes byte by byte, lowest first, so the result depends neither on the host's byte order nor on
// out being aligned: seq sits at offset 6 of the header.
template <class T>
void put_le(std::uint8_t* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

template <class T>
T get_le(const std::uint8_t* in) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // Widened to T before the shift, since a byte promoted to int could not be shifted by the 32
    // to 56 bits a uint64_t needs. The bytes E8 03 give 0xE8 + 0x300 = 1000.
    value = static_cast<T>(value | static_cast<T>(static_cast<T>(in[i]) << (8 * i)));
  }
  return value;
}

// Header and payload in one buffer.
std::vector<std::uint8_t> wire_bytes(const PacketHeader& header, std::span<const std::uint8_t> payload) {
  const auto head = header.to_bytes();
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.resize(HEADER_LEN + payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + HEADER_LEN);
  return out;
}

}  // namespace

std::string_view name(PacketType type) {
  switch (type) {
    case PacketType::Data: return "Data";
    case PacketType::MessageHead: return "MessageHead";
    case PacketType::MessageData: return "MessageData";
    case PacketType::Ack: return "Ack";
  }
  return "Unknown";
}

// Holds only while the types are numbered from 0 without gaps and Ack is the highest: 3 passes, 4
// does not.
bool is_packet_type(std::uint8_t value) { return value <= static_cast<std::uint8_t>(PacketType::Ack); }

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  // No bytes give 0, so that is the crc an empty packet carries.
  return static_cast<std::uint32_t>(::crc32_z(0, bytes.data(), bytes.size()));
}

PacketHeader PacketHeader::for_payload(PacketType type, std::uint32_t seq,
                                       std::span<const std::uint8_t> payload) {
  PacketHeader header;
  header.packet_type = static_cast<std::uint8_t>(type);
  header.seq = seq;
  header.payload_len = static_cast<std::uint16_t>(payload.size());
  header.crc = crc32(payload);
  return header;
}

PacketHeader PacketHeader::from_bytes(std::span<const std::uint8_t, HEADER_LEN> bytes) {
  const std::uint8_t* p = bytes.data();
  PacketHeader header;
  header.magic = get_le<std::uint32_t>(p);
  header.version = p[4];
  header.packet_type = p[5];
  header.seq = get_le<std::uint32_t>(p + 6);
  header.payload_len = get_le<std::uint16_t>(p + 10);
  header.crc = get_le<std::uint32_t>(p + 12);
  return header;
}

// The offsets mirror from_bytes; a change to one needs the same change in the other.
std::array<std::uint8_t, HEADER_LEN> PacketHeader::to_bytes() const {
  std::array<std::uint8_t, HEADER_LEN> out{};
  put_le(out.data(), magic);
  out[4] = version;
  out[5] = packet_type;
  put_le(out.data() + 6, seq);
  put_le(out.data() + 10, payload_len);
  put_le(out.data() + 12, crc);
  return out;
}

MessageHead MessageHead::from_bytes(std::span<const std::uint8_t> bytes) {
  assert(bytes.size() >= MESSAGE_HEAD_LEN);
  const std::uint8_t* p = bytes.data();
  MessageHead head;
  head.total_len = get_le<std::uint64_t>(p);
  head.message_id = get_le<std::uint64_t>(p + 8);
  head.packet_count = get_le<std::uint32_t>(p + 16);
  std::memcpy(head.reserved.data(), p + 20, head.reserved.size());
  return head;
}

std::array<std::uint8_t, MESSAGE_HEAD_LEN> MessageHead::to_bytes() const {
  std::array<std::uint8_t, MESSAGE_HEAD_LEN> out{};
  put_le(out.data(), total_len);
  put_le(out.data() + 8, message_id);
  put_le(out.data() + 16, packet_count);
  std::memcpy(out.data() + 20, reserved.data(), reserved.size());
  return out;
}

std::array<std::uint8_t, ACK_LEN> encode_ack(std::uint32_t acked_seq) {
  std::array<std::uint8_t, ACK_LEN> out{};
  put_le(out.data(), acked_seq);
  return out;
}

std::uint32_t decode_ack(std::span<const std::uint8_t> payload) {
  assert(payload.size() >= ACK_LEN);
  return get_le<std::uint32_t>(payload.data());
}

// header takes length and CRC from payload_bytes before the move empties it. Members are
// initialised in declaration order, so header has to be declared ahead of payload.
Packet::Packet(PacketType type, std::uint32_t seq, std::vector<std::uint8_t> payload_bytes)
    : header(PacketHeader::for_payload(type, seq, payload_bytes)), payload(std::move(payload_bytes)) {}

bool Packet::verify_crc() const { return crc32(payload) == header.crc; }

std::vector<std::uint8_t> Packet::to_bytes() const { return wire_bytes(header, payload); }

// Gives the same bytes as Packet::to_bytes without copying the payload into a Packet first.
std::vector<std::uint8_t> encode_packet(PacketType type, std::uint32_t seq,
                                        std::span<const std::uint8_t> payload) {
  return wire_bytes(PacketHeader::for_payload(type, seq, payload), payload);
}

}  // namespace pellis::protocol
