// Pellis: whole messages of any length over one connected stream, as
// packets (docs/packet-format.md). A message of at most chunk_size bytes is
// one Data packet; a longer one a MessageHead packet followed by MessageData
// packets of chunk_size bytes (the last one shorter). With acknowledgements
// on (both ends must agree) the receiver answers every packet it accepts with
// an Ack and the sender waits for it after every packet.
//
// Not synchronised: one thread uses a Pellis at a time. After a failed
// operation the stream stands somewhere inside the packet sequence; the
// transport does not resynchronise, so the caller should end the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "pellis/error.h"
#include "pellis/io.h"
#include "pellis/protocol.h"

namespace pellis::transport {

// The largest total_len a receiver accepts from its peer. It is checked
// before the message buffer is made, so a peer cannot make this side
// allocate more. A TLS record with its expansion is under 18 KiB, so this
// leaves a wide margin for the one user of the transport.
inline constexpr std::uint64_t MAX_MESSAGE_LEN = 1u << 20;

// Payload bytes per packet for a packet size (header included); sizes
// between 17 and 65551 give a chunk size between 1 and 65535.
inline constexpr std::size_t MIN_PACKET_SIZE = protocol::HEADER_LEN + 1;
inline constexpr std::size_t MAX_PACKET_SIZE = protocol::HEADER_LEN + protocol::MAX_PAYLOAD_LEN;

// A received message as it arrived: the bytes its packets brought, then
// zero_tail zero bytes up to its total_len that no packet brought. Kept
// apart so that an announced length costs no memory before bytes arrive.
struct UnfilledMessage {
  std::vector<std::uint8_t> bytes;
  std::size_t zero_tail = 0;

  std::size_t size() const { return bytes.size() + zero_tail; }
  // The whole message, its zero tail written out.
  std::vector<std::uint8_t> filled() && {
    bytes.resize(size());
    return std::move(bytes);
  }
};

class Pellis {
 public:
  // chunk_size: the most payload bytes per packet, 1 to 65535. The stream is
  // owned and closed when the Pellis ends. Packets are numbered from 0 and
  // multi-packet messages from 1.
  Pellis(std::unique_ptr<io::Stream> stream, std::size_t chunk_size, bool ack_enabled);

  Pellis(Pellis&&) noexcept = default;
  Pellis& operator=(Pellis&&) noexcept = default;
  Pellis(const Pellis&) = delete;
  Pellis& operator=(const Pellis&) = delete;

  // Sends one message, an empty one included. Blocks until it is written
  // (and, with acknowledgements on, acknowledged packet by packet).
  Result<void> send_message(std::span<const std::uint8_t> data);

  // Receives one message. A multi-packet message whose packets bring fewer
  // bytes than its total_len is returned zero-filled to total_len; bytes
  // beyond it are dropped. A total_len above MAX_MESSAGE_LEN is InvalidPacket.
  // The buffers grow with the bytes that arrive (payloads in steps of 4 KiB,
  // a message piece by piece), never by an announced length at once.
  Result<std::vector<std::uint8_t>> recv_message();
  // The same message with its zero fill left as a count.
  Result<UnfilledMessage> recv_message_unfilled();

  // Sends one packet and, with acknowledgements on and a type other than
  // Ack, waits for the Ack that names its seq.
  Result<void> send_packet(protocol::PacketType type, std::span<const std::uint8_t> payload);

  // Sends one Ack for acked_seq; never waits.
  Result<void> send_ack(std::uint32_t acked_seq);

  std::size_t chunk_size() const { return chunk_size_; }
  bool ack_enabled() const { return ack_enabled_; }
  std::uint64_t next_message_id() const { return next_message_id_; }
  std::uint32_t next_seq() const { return next_seq_; }

 private:
  // Takes the next seq (used up even if the write then fails) and writes the
  // packet from one buffer; returns the seq.
  Result<std::uint32_t> write_packet(protocol::PacketType type, std::span<const std::uint8_t> payload);
  // Reads 16 header bytes and checks magic and version.
  Result<protocol::PacketHeader> read_header();
  // Reads the payload that header announces and checks its CRC.
  Result<std::vector<std::uint8_t>> read_payload(const protocol::PacketHeader& header);
  Result<void> await_ack(std::uint32_t sent_seq);
  Result<void> ack_if_enabled(std::uint32_t seq);

  std::size_t chunk_size_;
  bool ack_enabled_;
  std::uint64_t next_message_id_ = 1;
  std::unique_ptr<io::Stream> stream_;
  std::uint32_t next_seq_ = 0;
};

}  // namespace pellis::transport

namespace pellis {
using transport::Pellis;
}  // namespace pellis
