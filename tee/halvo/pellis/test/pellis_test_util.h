// Test helpers for driving a transport from a raw peer: a socketpair whose
// one end the transport owns while the test writes crafted bytes into, and
// reads packets out of, the other end.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pellis/protocol.h"
#include "pellis/transport.h"
#include "tee/unique_fd.h"

namespace pellis::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}

struct SocketPair {
  tee_base::UniqueFd ours;    // the end a transport owns
  tee_base::UniqueFd theirs;  // the raw peer the test drives
};

inline SocketPair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {tee_base::UniqueFd(fds[0]), tee_base::UniqueFd(fds[1])};
}

inline transport::Pellis make_pellis(tee_base::UniqueFd fd, std::size_t chunk_size, bool ack) {
  return transport::Pellis(std::make_unique<io::FdStream>(std::move(fd)), chunk_size, ack);
}

inline void write_raw(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

// The wire bytes of a packet; a header field can be overridden afterwards.
inline Bytes packet(protocol::PacketType type, std::uint32_t seq, std::span<const std::uint8_t> payload) {
  return protocol::encode_packet(type, seq, payload);
}

inline Bytes head_packet(std::uint32_t seq, std::uint64_t total_len, std::uint32_t packet_count,
                         std::uint64_t message_id = 1) {
  protocol::MessageHead head;
  head.total_len = total_len;
  head.message_id = message_id;
  head.packet_count = packet_count;
  return packet(protocol::PacketType::MessageHead, seq, head.to_bytes());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every byte waiting on fd now, without blocking.
inline Bytes drain(int fd) {
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// The packets in bytes, taken apart (the test fails on a torn packet).
inline std::vector<protocol::Packet> split_packets(const Bytes& wire) {
  std::vector<protocol::Packet> packets;
  std::size_t pos = 0;
  while (pos < wire.size()) {
    if (wire.size() - pos < protocol::HEADER_LEN) {
      ADD_FAILURE() << "torn header at " << pos;
      break;
    }
    auto header = protocol::PacketHeader::from_bytes(
        std::span<const std::uint8_t, protocol::HEADER_LEN>(wire.data() + pos, protocol::HEADER_LEN));
    pos += protocol::HEADER_LEN;
    if (wire.size() - pos < header.payload_len) {
      ADD_FAILURE() << "torn payload at " << pos;
      break;
    }
    Bytes payload(wire.begin() + static_cast<std::ptrdiff_t>(pos),
                  wire.begin() + static_cast<std::ptrdiff_t>(pos + header.payload_len));
    pos += header.payload_len;
    packets.emplace_back(header, std::move(payload));
  }
  return packets;
}

inline std::vector<protocol::Packet> read_packets(int fd) { return split_packets(drain(fd)); }

inline protocol::PacketType type_of(const protocol::Packet& p) {
  return static_cast<protocol::PacketType>(p.header.packet_type);
}

}  // namespace pellis::test
