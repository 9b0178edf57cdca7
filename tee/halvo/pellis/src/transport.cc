/*
 * Cuts outgoing messages into packets and joins incoming ones again. Every outgoing packet, acks
 * included, passes through write_packet and draws its seq from one counter; every incoming one is
 * read as a header and then a payload. With acknowledgements on, a sender reads the stream after
 * each packet and accepts nothing but the matching Ack, so the two ends have to take turns: a
 * message crossing the other way fails the send.
 */
#include "pellis/transport.h"

#include <algorithm>
#include <cassert>

#include "pellis/log.h"

namespace pellis::transport {
namespace {

constexpr std::string_view kTarget = "pellis::transport";
// Payload bytes read into a buffer before it grows again.
constexpr std::size_t kReadStep = 4096;

using protocol::PacketHeader;
using protocol::PacketType;

// Compares the raw byte, so a type number without an enumerator simply matches nothing.
bool is(const PacketHeader& header, PacketType type) {
  return header.packet_type == static_cast<std::uint8_t>(type);
}

}  // namespace

Pellis::Pellis(std::unique_ptr<io::Stream> stream, std::size_t chunk_size, bool ack_enabled)
    : chunk_size_(chunk_size), ack_enabled_(ack_enabled), stream_(std::move(stream)) {
  // A chunk size of 0 would divide by zero in send_message, and one above the maximum would not
  // fit the 16-bit payload_len.
  assert(chunk_size_ >= 1 && chunk_size_ <= protocol::MAX_PAYLOAD_LEN);
  assert(stream_ != nullptr);
}

Result<std::uint32_t> Pellis::write_packet(PacketType type, std::span<const std::uint8_t> payload) {
  // Acks use up numbers too: after acknowledging three packets as 0, 1 and 2, this side's next
  // Data packet is 3.
  std::uint32_t seq = next_seq_++;
  auto bytes = protocol::encode_packet(type, seq, payload);
  TEE_TRY(stream_->write_all(bytes));
  return seq;
}

Result<PacketHeader> Pellis::read_header() {
  std::array<std::uint8_t, protocol::HEADER_LEN> bytes;
  TEE_TRY(stream_->read_exact(bytes));
  auto header = PacketHeader::from_bytes(bytes);
  // A failure here leaves the payload unread, because its length comes from a header that was not
  // accepted.
  if (header.magic != protocol::MAGIC) return tee_base::err(Error::InvalidMagic);
  if (header.version != protocol::VERSION) return tee_base::err(Error::InvalidVersion);
  return header;
}

Result<std::vector<std::uint8_t>> Pellis::read_payload(const PacketHeader& header) {
  // Grows as the bytes arrive: a peer that announces a long payload and sends
  // nothing holds no more than one step.
  std::vector<std::uint8_t> payload;
  // 10000 bytes are read as 4096, 4096 and 1808. With a payload_len of 0 nothing is read, and the
  // CRC below must then be 0.
  while (payload.size() < header.payload_len) {
    const std::size_t done = payload.size();
    payload.resize(done + std::min(kReadStep, header.payload_len - done));
    TEE_TRY(stream_->read_exact(std::span(payload).subspan(done)));
  }
  if (protocol::crc32(payload) != header.crc) return tee_base::err(Error::CrcMismatch);
  return payload;
}

Result<void> Pellis::send_packet(PacketType type, std::span<const std::uint8_t> payload) {
  TEE_TRY_ASSIGN(std::uint32_t seq, write_packet(type, payload));
  log::log(log::Level::Trace, kTarget, "Sent packet type={}, seq={}, len={}", protocol::name(type), seq,
           payload.size());
  if (!ack_enabled_ || type == PacketType::Ack) return {};
  return await_ack(seq);
}

// Reads exactly one packet and takes it as the answer; its own header seq is only logged, the
// payload says which packet it acknowledges.
Result<void> Pellis::await_ack(std::uint32_t sent_seq) {
  TEE_TRY_ASSIGN(auto header, read_header());
  TEE_TRY_ASSIGN(auto payload, read_payload(header));
  log::log(log::Level::Trace, kTarget, "Received packet seq={}, len={}", header.seq, payload.size());
  // The length has to be checked before decode_ack, which reads four bytes. A longer payload
  // passes and its extra bytes are ignored.
  if (!is(header, PacketType::Ack) || payload.size() < protocol::ACK_LEN) {
    return tee_base::err(Error::InvalidPacket);
  }
  std::uint32_t acked_seq = protocol::decode_ack(payload);
  if (acked_seq != sent_seq) {
    log::log(log::Level::Warn, kTarget, "ACK seq mismatch: expected {}, got {}", sent_seq, acked_seq);
    return tee_base::err(Error::InvalidPacket);
  }
  log::log(log::Level::Trace, kTarget, "Received ACK for seq={}", acked_seq);
  return {};
}

Result<void> Pellis::send_ack(std::uint32_t acked_seq) {
  TEE_TRY(write_packet(PacketType::Ack, protocol::encode_ack(acked_seq)));
  log::log(log::Level::Trace, kTarget, "Sent ACK for seq={}", acked_seq);
  return {};
}

Result<void> Pellis::ack_if_enabled(std::uint32_t seq) {
  if (!ack_enabled_) return {};
  return send_ack(seq);
}

Result<void> Pellis::send_message(std::span<const std::uint8_t> data) {
  // With a chunk size of 496, 496 bytes still go as one Data packet, while 497 take a head and two
  // pieces. An empty message is a Data packet without payload.
  if (data.size() <= chunk_size_) {
    TEE_TRY(send_packet(PacketType::Data, data));
    log::log(log::Level::Debug, kTarget, "Sent single-packet message: {} bytes", data.size());
    return {};
  }
  protocol::MessageHead head;
  head.message_id = next_message_id_++;
  head.total_len = data.size();
  // Division rounded up: 497 bytes give (497 + 495) / 496 = 2 and 992 bytes give 1487 / 496 = 2.
  head.packet_count = static_cast<std::uint32_t>((data.size() + chunk_size_ - 1) / chunk_size_);
  TEE_TRY(send_packet(PacketType::MessageHead, head.to_bytes()));
  log::log(log::Level::Debug, kTarget, "Sending large message: id={}, total={} bytes, packets={}",
           head.message_id, head.total_len, head.packet_count);
  for (std::size_t offset = 0; offset < data.size(); offset += chunk_size_) {
    auto piece = data.subspan(offset, std::min(chunk_size_, data.size() - offset));
    TEE_TRY(send_packet(PacketType::MessageData, piece));
  }
  log::log(log::Level::Debug, kTarget, "Large message sent: id={}", head.message_id);
  return {};
}

Result<std::vector<std::uint8_t>> Pellis::recv_message() {
  TEE_TRY_ASSIGN(auto message, recv_message_unfilled());
  return std::move(message).filled();
}

// Returns after exactly the packets of one message, so the next call starts at the next message's
// header.
Result<UnfilledMessage> Pellis::recv_message_unfilled() {
  TEE_TRY_ASSIGN(auto first, read_header());
  // Decided before the payload is read: a packet of another type stays in the stream.
  if (!is(first, PacketType::Data) && !is(first, PacketType::MessageHead)) {
    return tee_base::err(Error::InvalidPacket);
  }
  TEE_TRY_ASSIGN(auto payload, read_payload(first));
  // The Ack confirms an intact packet, not a usable one: a head rejected by the checks below has
  // already been acknowledged.
  TEE_TRY(ack_if_enabled(first.seq));
  if (is(first, PacketType::Data)) {
    log::log(log::Level::Debug, kTarget, "Received single-packet message: {} bytes", payload.size());
    return UnfilledMessage{std::move(payload), 0};
  }

  if (payload.size() < protocol::MESSAGE_HEAD_LEN) return tee_base::err(Error::InvalidPacket);
  auto head = protocol::MessageHead::from_bytes(payload);
  if (head.total_len > MAX_MESSAGE_LEN) return tee_base::err(Error::InvalidPacket);
  log::log(log::Level::Debug, kTarget, "Receiving large message: id={}, total={} bytes, packets={}",
           head.message_id, head.total_len, head.packet_count);

  // The message grows with the pieces that arrive, never by total_len at once;
  // what the pieces did not bring is counted as its zero tail.
  const auto total_len = static_cast<std::size_t>(head.total_len);
  std::vector<std::uint8_t> message;
  // Equals message.size() and never passes total_len, so total_len - filled cannot wrap below
  // zero.
  std::size_t filled = 0;
  // The 64-bit counter lets the loop end even for a packet_count of 2^32 - 1, where a 32-bit one
  // would wrap to 0.
  for (std::uint64_t i = 1; i <= head.packet_count; ++i) {
    TEE_TRY_ASSIGN(auto header, read_header());
    if (!is(header, PacketType::MessageData)) return tee_base::err(Error::InvalidPacket);
    TEE_TRY_ASSIGN(auto piece, read_payload(header));
    TEE_TRY(ack_if_enabled(header.seq));
    // For a total_len of 10 and two pieces of 8 bytes, n is 8 and then 2. Later pieces are still
    // read and acknowledged, with n at 0.
    std::size_t n = std::min(piece.size(), total_len - filled);
    message.insert(message.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    filled += n;
    if (i % 100 == 0 || i == head.packet_count) {
      log::log(log::Level::Debug, kTarget, "Progress: {}/{} packets received", i, head.packet_count);
    }
  }
  log::log(log::Level::Debug, kTarget, "Large message received: id={}, {} bytes", head.message_id,
           head.total_len);
  // If 4 of 10 bytes arrived, bytes holds 4 and zero_tail is 6.
  return UnfilledMessage{std::move(message), total_len - filled};
}

}  // namespace pellis::transport
