// A TLS endpoint of the patched library for in-memory tests: one end of a
// non-blocking socketpair, every byte it sends recorded, and a driver that
// steps a client and a server in turn on one thread.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/debug.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cookie.h>
#include <mbedtls/timing.h>
// The handshake parameters (the identities in sm2_ctx, calc_verify) are
// the library's internals, written in its C style.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wconversion"
#include <mbedtls/ssl_internal.h>
#pragma GCC diagnostic pop

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace sm_test {

// Both ends of a non-blocking AF_UNIX socketpair (datagrams for DTLS).
struct SocketPair {
  explicit SocketPair(int type = SOCK_STREAM) {
    EXPECT_EQ(socketpair(AF_UNIX, type, 0, fds), 0);
    for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    for (int fd : fds) close(fd);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  int fds[2] = {-1, -1};
};

// Everything readable on fd right now.
inline Bytes drain(int fd) {
  Bytes out;
  unsigned char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return out;
    out.insert(out.end(), chunk, chunk + n);
  }
}

inline void write_all(int fd, const Bytes& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// One TLS record: type, version and payload.
struct Record {
  unsigned char type;
  Bytes payload;
};

inline std::vector<Record> split_records(const Bytes& stream) {
  std::vector<Record> records;
  for (size_t at = 0; at + 5 <= stream.size();) {
    const size_t len = size_t{stream[at + 3]} << 8 | stream[at + 4];
    if (at + 5 + len > stream.size()) break;
    records.push_back({stream[at], Bytes(stream.begin() + at + 5, stream.begin() + at + 5 + len)});
    at += 5 + len;
  }
  return records;
}

// The handshake messages of a plaintext flight, headers included.
inline std::vector<Bytes> handshake_messages(const Bytes& stream) {
  std::vector<Bytes> out;
  for (const auto& record : split_records(stream)) {
    if (record.type != 0x16) break;
    out.push_back(record.payload);
  }
  return out;
}

// Where one extension of a ClientHello body lies: the offset of its type
// field and the length of its data, or nullopt if absent.
struct ExtensionAt {
  size_t offset;
  size_t len;
};

inline std::optional<ExtensionAt> find_client_extension(const Bytes& body, unsigned id) {
  size_t at = 42;
  at += 1 + body[at];                                    // session id
  at += 2 + (size_t{body[at]} << 8 | body[at + 1]);      // suites
  at += 1 + body[at];                                    // compression
  const size_t end = at + 2 + (size_t{body[at]} << 8 | body[at + 1]);
  for (at += 2; at + 4 <= end;) {
    const unsigned type = unsigned{body[at]} << 8 | body[at + 1];
    const size_t len = size_t{body[at + 2]} << 8 | body[at + 3];
    if (type == id) return ExtensionAt{at, len};
    at += 4 + len;
  }
  return std::nullopt;
}

// The data of one extension of a ClientHello body (empty if absent).
inline Bytes client_extension(const Bytes& body, unsigned id) {
  const auto ext = find_client_extension(body, id);
  if (!ext) return {};
  return Bytes(body.begin() + static_cast<std::ptrdiff_t>(ext->offset + 4),
               body.begin() + static_cast<std::ptrdiff_t>(ext->offset + 4 + ext->len));
}

// A plaintext handshake record as a stream transport carries it.
inline Bytes handshake_record(unsigned char msg_type, const Bytes& body) {
  Bytes out = {0x16, 0x03, 0x03, 0, 0, msg_type, 0, 0, 0};
  const size_t hs = body.size();
  out[7] = static_cast<unsigned char>(hs >> 8);
  out[8] = static_cast<unsigned char>(hs);
  out[6] = static_cast<unsigned char>(hs >> 16);
  const size_t rec = hs + 4;
  out[3] = static_cast<unsigned char>(rec >> 8);
  out[4] = static_cast<unsigned char>(rec);
  out.resize(9 + hs);
  std::copy(body.begin(), body.end(), out.begin() + 9);
  return out;
}

inline void put_le64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i, v >>= 8) out.push_back(static_cast<unsigned char>(v));
}

class TlsPeer {
 public:
  explicit TlsPeer(int endpoint, int transport = MBEDTLS_SSL_TRANSPORT_STREAM) {
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ssl_cookie_init(&cookies_);
    EXPECT_EQ(mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0), 0);
    EXPECT_EQ(mbedtls_ssl_config_defaults(&conf, endpoint, transport, MBEDTLS_SSL_PRESET_DEFAULT), 0);
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg_);
  }
  ~TlsPeer() {
    mbedtls_ssl_cookie_free(&cookies_);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  // TLS 1.2 only, these suites in this order, and a pre-shared key.
  void tls12_psk(std::vector<int> suites, const Bytes& psk, std::string_view identity) {
    mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    set_suites(std::move(suites));
    ASSERT_EQ(mbedtls_ssl_conf_psk(&conf, psk.data(), psk.size(),
                                   reinterpret_cast<const unsigned char*>(identity.data()), identity.size()),
              0);
  }

  void set_suites(std::vector<int> suites) {
    suites_ = std::move(suites);
    suites_.push_back(0);
    mbedtls_ssl_conf_ciphersuites(&conf, suites_.data());
  }

  // A DTLS server that answers a ClientHello without a valid cookie with a
  // HelloVerifyRequest.
  void dtls_cookies() {
    ASSERT_EQ(mbedtls_ssl_cookie_setup(&cookies_, mbedtls_ctr_drbg_random, &drbg_), 0);
    mbedtls_ssl_conf_dtls_cookies(&conf, mbedtls_ssl_cookie_write, mbedtls_ssl_cookie_check, &cookies_);
  }

  // Sets the context up on fd; call after the configuration is complete.
  void attach(int fd) {
    fd_ = fd;
    ASSERT_EQ(mbedtls_ssl_setup(&ssl, &conf), 0);
    mbedtls_ssl_set_bio(&ssl, this, &TlsPeer::send_cb, &TlsPeer::recv_cb, nullptr);
    if (conf.transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) {
      mbedtls_ssl_set_timer_cb(&ssl, &timer_, mbedtls_timing_set_delay, mbedtls_timing_get_delay);
    }
  }

  // One handshake step; records the identities while the handshake lasts
  // and lets on_step look at the context.
  int step() {
    const int ret = mbedtls_ssl_handshake_step(&ssl);
    if (ssl.handshake != nullptr) {
      own_id = ssl.handshake->sm2_ctx.own_id;
      peer_id = ssl.handshake->sm2_ctx.peer_id;
    }
    if (on_step) on_step(ssl);
    return ret;
  }

  // Keeps the library's debug lines of this context (the level is the
  // library's global threshold, mbedtls_debug_set_threshold).
  void capture_debug() { mbedtls_ssl_conf_dbg(&conf, &TlsPeer::debug_cb, this); }

  bool logged(std::string_view text) const {
    for (const auto& line : debug) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Steps until the handshake is over, fails, or waits for the peer.
  int advance() {
    for (;;) {
      if (ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER) return 0;
      const int ret = step();
      if (ret != 0) return ret;
    }
  }

  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  Bytes sent;            // every byte written to the transport
  uint64_t own_id = 0;   // sm2_ctx as last seen during the handshake
  uint64_t peer_id = 0;
  std::function<void(const mbedtls_ssl_context&)> on_step;
  std::vector<std::string> debug;   // with capture_debug()

 private:
  static void debug_cb(void* ctx, int, const char*, int, const char* line) {
    static_cast<TlsPeer*>(ctx)->debug.emplace_back(line);
  }
  static int send_cb(void* ctx, const unsigned char* buf, size_t len) {
    auto* self = static_cast<TlsPeer*>(ctx);
    const ssize_t n = write(self->fd_, buf, len);
    if (n < 0) return errno == EAGAIN ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
    self->sent.insert(self->sent.end(), buf, buf + n);
    return static_cast<int>(n);
  }
  static int recv_cb(void* ctx, unsigned char* buf, size_t len) {
    auto* self = static_cast<TlsPeer*>(ctx);
    const ssize_t n = read(self->fd_, buf, len);
    if (n < 0) return errno == EAGAIN ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
    return static_cast<int>(n);
  }

  mbedtls_ctr_drbg_context drbg_;
  mbedtls_entropy_context entropy_;
  mbedtls_ssl_cookie_ctx cookies_;
  mbedtls_timing_delay_context timer_{};
  std::vector<int> suites_;
  int fd_ = -1;
};

// The digest of the handshake so far that the context's calc_verify gives.
inline Bytes calc_verify(const mbedtls_ssl_context& ssl) {
  unsigned char out[64];
  size_t len = 0;
  ssl.handshake->calc_verify(&ssl, out, &len);
  return Bytes(out, out + len);
}

// Sends text one way and reads it on the other side.
inline void exchange(TlsPeer& from, TlsPeer& to, std::string_view text) {
  ASSERT_EQ(mbedtls_ssl_write(&from.ssl, reinterpret_cast<const unsigned char*>(text.data()), text.size()),
            static_cast<int>(text.size()));
  unsigned char buf[256];
  const int n = mbedtls_ssl_read(&to.ssl, buf, sizeof buf);
  ASSERT_EQ(n, static_cast<int>(text.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)), text);
}

// The session's keys as the library exports them through
// mbedtls_ssl_conf_export_keys_ext_cb(conf, export_keys, &exported).
struct ExportedKeys {
  int calls = 0;
  int prf_type = -1;
  Bytes master, key_block, client_random, server_random;
};

inline int export_keys(void* ctx, const unsigned char* ms, const unsigned char* kb, size_t maclen, size_t keylen,
                       size_t ivlen, const unsigned char client_random[32], const unsigned char server_random[32],
                       mbedtls_tls_prf_types prf_type) {
  auto* e = static_cast<ExportedKeys*>(ctx);
  ++e->calls;
  e->prf_type = prf_type;
  e->master.assign(ms, ms + 48);
  e->key_block.assign(kb, kb + 2 * maclen + 2 * keylen + 2 * ivlen);
  e->client_random.assign(client_random, client_random + 32);
  e->server_random.assign(server_random, server_random + 32);
  return 0;
}

inline bool waiting(int ret) { return ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE; }

struct Outcome {
  int client;
  int server;
};

// Runs both handshakes to their end: 0 or the failure each side met (a side
// still waiting when the other has failed reports its WANT_READ). between,
// if given, runs after every turn of either side.
inline Outcome handshake(TlsPeer& client, TlsPeer& server, const std::function<void()>& between = {}) {
  int c = MBEDTLS_ERR_SSL_WANT_READ, s = MBEDTLS_ERR_SSL_WANT_READ;
  for (int round = 0; round < 200 && (waiting(c) || waiting(s)); ++round) {
    if (waiting(c)) c = client.advance();
    if (between) between();
    if (waiting(s)) s = server.advance();
    if (between) between();
  }
  return {c, s};
}

// A client and a server on the two ends of a stream socketpair.
struct Connection {
  Connection() : client(MBEDTLS_SSL_IS_CLIENT), server(MBEDTLS_SSL_IS_SERVER) {}
  // Sets both contexts up once they are configured and runs both handshakes.
  Outcome handshake(const std::function<void()>& between = {}) {
    client.attach(pair.fds[0]);
    server.attach(pair.fds[1]);
    return sm_test::handshake(client, server, between);
  }
  SocketPair pair;
  TlsPeer client, server;
};

}  // namespace sm_test
