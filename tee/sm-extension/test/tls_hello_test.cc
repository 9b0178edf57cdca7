// The hello format with the 8-byte user identity, driven with hand-made
// hellos: what each side accepts, what it refuses, with which alert and code.
#include <mbedtls/debug.h>
#include <mbedtls/ssl.h>

#include <cctype>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tls_peer.h"

namespace {

using sm_test::Bytes;
using sm_test::drain;
using sm_test::from_hex;
using sm_test::handshake_record;
using sm_test::SocketPair;
using sm_test::TlsPeer;
using sm_test::write_all;

constexpr uint64_t kPeerId = 0x1122334455667788;

const Bytes& psk() {
  static const Bytes key(32, 0x5a);
  return key;
}

// The shortest ClientHello body that parses (49 bytes): version, identity,
// random, empty session id, one suite (PSK-SM4-GCM-SM3), null compression.
Bytes shortest_client_hello() {
  Bytes body = from_hex("0303");
  sm_test::put_le64(body, kPeerId);
  body.insert(body.end(), 32, 0xab);
  body.insert(body.end(), {0x00, 0x00, 0x02, 0xE0, 0x24, 0x01, 0x00});
  return body;
}

// The fatal alert description in a plaintext stream, -1 if none was sent.
int alert_in(const Bytes& stream) {
  for (const auto& record : sm_test::split_records(stream)) {
    if (record.type == 0x15 && record.payload.size() == 2 && record.payload[0] == 2) return record.payload[1];
  }
  return -1;
}

struct Server {
  Server() : peer(MBEDTLS_SSL_IS_SERVER) {
    peer.tls12_psk({0xE024}, psk(), "client01");
    peer.attach(pair.fds[1]);
  }
  // Feeds raw bytes and runs the server until it waits or fails.
  int feed(const Bytes& bytes) {
    write_all(pair.fds[0], bytes);
    return peer.advance();
  }
  SocketPair pair;
  TlsPeer peer;
};

TEST(ClientHelloParser, ShortestHelloParsesAndRecordsTheIdentity) {
  Server server;
  EXPECT_EQ(server.feed(handshake_record(MBEDTLS_SSL_HS_CLIENT_HELLO, shortest_client_hello())),
            MBEDTLS_ERR_SSL_WANT_READ);
  EXPECT_EQ(server.peer.peer_id, kPeerId);
  const auto records = sm_test::split_records(drain(server.pair.fds[0]));
  ASSERT_GE(records.size(), 1u);
  ASSERT_EQ(records[0].payload[0], MBEDTLS_SSL_HS_SERVER_HELLO);
  // No extension asked for, no identity configured: the block is 00 08 and
  // eight zero bytes, the last 10 bytes of the ServerHello.
  const Bytes& sh = records[0].payload;
  EXPECT_EQ(Bytes(sh.end() - 10, sh.end()), from_hex("00080000000000000000"));
  EXPECT_EQ(Bytes(sh.begin() + 4 + 35 + 32, sh.begin() + 4 + 37 + 32), from_hex("e024"));
}

struct HelloCase {
  const char* name;
  std::function<void(Bytes&)> mutate;
  int result;
  int alert;  // -1: none
};

class ClientHelloRefused : public ::testing::TestWithParam<HelloCase> {};

TEST_P(ClientHelloRefused, WithTheLibrarysAlertAndCode) {
  const HelloCase c = GetParam();
  Bytes body = shortest_client_hello();
  c.mutate(body);
  Server server;
  EXPECT_EQ(server.feed(handshake_record(MBEDTLS_SSL_HS_CLIENT_HELLO, body)), c.result);
  EXPECT_EQ(alert_in(drain(server.pair.fds[0])), c.alert);
}

constexpr int kBadHello = MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO;
constexpr int kDecodeError = MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR;

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientHelloRefused,
    ::testing::Values(
        HelloCase{"body_of_45_bytes", [](Bytes& b) { b.resize(45); }, kBadHello, -1},
        HelloCase{"body_of_46_bytes", [](Bytes& b) { b.resize(46); }, kBadHello, kDecodeError},
        HelloCase{"session_id_of_33", [](Bytes& b) { b[42] = 33; b.insert(b.begin() + 43, 33, 1); },
                  kBadHello, kDecodeError},
        // n + 36 > len - 8: the session id leaves no room for the suite length.
        HelloCase{"session_id_overruns", [](Bytes& b) { b[42] = 6; }, kBadHello, kDecodeError},
        HelloCase{"odd_suite_list", [](Bytes& b) { b[44] = 3; b.insert(b.begin() + 47, 0x00); },
                  kBadHello, kDecodeError},
        HelloCase{"no_compression_method", [](Bytes& b) { b[47] = 0; b.pop_back(); }, kBadHello,
                  kDecodeError},
        HelloCase{"extensions_past_the_end", [](Bytes& b) { b.insert(b.end(), {0x00, 0x05}); }, kBadHello,
                  kDecodeError},
        HelloCase{"extension_header_cut", [](Bytes& b) { b.insert(b.end(), {0x00, 0x02, 0xff, 0xff}); },
                  kBadHello, kDecodeError},
        HelloCase{"client_below_tls_1_2", [](Bytes& b) { b[1] = 0x02; },
                  MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION, MBEDTLS_SSL_ALERT_MSG_PROTOCOL_VERSION}),
    [](const auto& p) { return std::string(p.param.name); });

// The server keeps at most 11 recognised curves of the client's list, so
// sm2p256r1 named as the twelfth is as good as not named.
TEST(ClientHelloParser, KeepsElevenRecognisedCurves) {
  const Bytes others = from_hex("00170018001900130015001200140016001a001b001c");  // 11 curves
  for (const size_t before_sm2 : {size_t{10}, size_t{11}}) {
    SCOPED_TRACE(before_sm2);
    Bytes list(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(2 * before_sm2));
    list.insert(list.end(), {0x00, 0x29});
    const size_t n = list.size();
    Bytes body = shortest_client_hello();
    const Bytes ext_head = {static_cast<unsigned char>((n + 6) >> 8), static_cast<unsigned char>(n + 6), 0x00, 0x0a,
                            static_cast<unsigned char>((n + 2) >> 8), static_cast<unsigned char>(n + 2),
                            static_cast<unsigned char>(n >> 8),       static_cast<unsigned char>(n)};
    body.insert(body.end(), ext_head.begin(), ext_head.end());
    body.insert(body.end(), list.begin(), list.end());

    Server server;
    ASSERT_EQ(server.feed(handshake_record(MBEDTLS_SSL_HS_CLIENT_HELLO, body)), MBEDTLS_ERR_SSL_WANT_READ);
    std::vector<int> kept;
    for (const mbedtls_ecp_curve_info** c = server.peer.ssl.handshake->curves; *c != nullptr; ++c) {
      kept.push_back((*c)->tls_id);
    }
    const bool sm2_kept = before_sm2 < 11;
    EXPECT_EQ(kept.size(), before_sm2 + (sm2_kept ? 1 : 0));
    EXPECT_EQ(!kept.empty() && kept.back() == 0x0029, sm2_kept);
  }
}

TEST(ClientHelloParser, RefusesTheSslV2Format) {
  // An SSLv2-compatible ClientHello has no room for the identity.
  Server server;
  EXPECT_EQ(server.feed(from_hex("801f010303000600000000100000350000ff" "0123456789abcdef0123456789abcdef")),
            MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO);
}

// --- The debug dumps of the ClientHello --------------------------------------

// The buffers a context dumps at debug level 3, by name.
struct Dumps {
  static void collect(void* ctx, int, const char*, int, const char* line) {
    auto* self = static_cast<Dumps*>(ctx);
    std::string text = line;
    // With threading each line starts with the context's address, "0x...: ".
    if (text.rfind("0x", 0) == 0 && text.find(": ") != std::string::npos) text.erase(0, text.find(": ") + 2);
    if (text.rfind("dumping '", 0) == 0) {
      self->current = text.substr(9, text.find('\'', 9) - 9);
      self->buffers[self->current].clear();
      return;
    }
    // "0000:  01 02 ...  ascii": the bytes are the " xx" groups after "0000: ".
    if (self->current.empty() || text.size() < 6 || text[4] != ':') return;
    Bytes& out = self->buffers[self->current];
    for (size_t at = 6; at + 2 < text.size() && text[at] == ' ' && std::isxdigit(text[at + 1]) &&
                        std::isxdigit(text[at + 2]);
         at += 3) {
      out.push_back(static_cast<unsigned char>(std::stoi(text.substr(at + 1, 2), nullptr, 16)));
    }
  }
  std::map<std::string, Bytes> buffers;
  std::string current;
};

// Level 3 for the one test that reads the dumps.
struct DebugLevel {
  explicit DebugLevel(int level) { mbedtls_debug_set_threshold(level); }
  ~DebugLevel() { mbedtls_debug_set_threshold(0); }
};

TEST(ClientHelloDebug, DumpsRandomFromBody10AndSessionIdFromBody43) {
  mbedtls_ssl_session session;
  mbedtls_ssl_session_init(&session);
  {
    sm_test::Connection first;
    first.client.tls12_psk({0xE024}, psk(), "client01");
    first.server.tls12_psk({0xE024}, psk(), "client01");
    const auto outcome = first.handshake();
    ASSERT_EQ(outcome.client, 0);
    ASSERT_EQ(outcome.server, 0);
    ASSERT_EQ(mbedtls_ssl_get_session(&first.client.ssl, &session), 0);
    ASSERT_EQ(session.id_len, 32u);
  }

  // Offering that session puts its 32-byte id into the ClientHello.
  const DebugLevel level(3);
  Dumps client_dumps, server_dumps;
  sm_test::Connection conn;
  conn.client.tls12_psk({0xE024}, psk(), "client01");
  conn.server.tls12_psk({0xE024}, psk(), "client01");
  mbedtls_ssl_conf_dbg(&conn.client.conf, Dumps::collect, &client_dumps);
  mbedtls_ssl_conf_dbg(&conn.server.conf, Dumps::collect, &server_dumps);
  conn.client.attach(conn.pair.fds[0]);
  conn.server.attach(conn.pair.fds[1]);
  ASSERT_EQ(mbedtls_ssl_set_session(&conn.client.ssl, &session), 0);
  mbedtls_ssl_session_free(&session);
  const auto outcome = sm_test::handshake(conn.client, conn.server);
  ASSERT_EQ(outcome.client, 0);
  ASSERT_EQ(outcome.server, 0);

  const Bytes hello = sm_test::split_records(conn.client.sent).at(0).payload;
  ASSERT_EQ(hello[0], MBEDTLS_SSL_HS_CLIENT_HELLO);
  const Bytes body(hello.begin() + 4, hello.end());
  ASSERT_EQ(body[42], 32);
  const Bytes random(body.begin() + 10, body.begin() + 42);
  const Bytes session_id(body.begin() + 43, body.begin() + 75);
  for (Dumps* dumps : {&client_dumps, &server_dumps}) {
    SCOPED_TRACE(dumps == &client_dumps ? "writer" : "parser");
    EXPECT_EQ(dumps->buffers["client hello, random bytes"], random);
    EXPECT_EQ(dumps->buffers["client hello, session id"], session_id);
  }
}

// --- The client's ServerHello parser ---------------------------------------

// A ServerHello body up to its compression method: TLS 1.2, no session id,
// PSK-SM4-GCM-SM3, null compression.
Bytes server_hello_head() {
  Bytes body = from_hex("0303");
  body.insert(body.end(), 32, 0xcd);
  body.insert(body.end(), {0x00, 0xE0, 0x24, 0x00});
  return body;
}

// The extension block: its length L, the identity (as far as L reaches), the rest.
Bytes extension_block(size_t length, const Bytes& after_identity = {}) {
  Bytes block;
  block.push_back(static_cast<unsigned char>(length >> 8));
  block.push_back(static_cast<unsigned char>(length));
  sm_test::put_le64(block, kPeerId);
  block.resize(2 + std::min<size_t>(length, 8));
  block.insert(block.end(), after_identity.begin(), after_identity.end());
  return block;
}

struct ServerHelloCase {
  const char* name;
  Bytes extensions;  // appended to the head
  bool accepted;
};

class ServerHelloParser : public ::testing::TestWithParam<ServerHelloCase> {};

TEST_P(ServerHelloParser, NeedsTheIdentityInTheExtensionBlock) {
  const ServerHelloCase c = GetParam();
  SocketPair pair;
  TlsPeer client(MBEDTLS_SSL_IS_CLIENT);
  client.tls12_psk({0xE024}, psk(), "client01");
  client.attach(pair.fds[0]);
  ASSERT_EQ(client.advance(), MBEDTLS_ERR_SSL_WANT_READ);  // ClientHello written
  drain(pair.fds[1]);

  Bytes body = server_hello_head();
  body.insert(body.end(), c.extensions.begin(), c.extensions.end());
  write_all(pair.fds[1], handshake_record(MBEDTLS_SSL_HS_SERVER_HELLO, body));
  const int ret = client.advance();
  if (c.accepted) {
    EXPECT_EQ(ret, MBEDTLS_ERR_SSL_WANT_READ) << "waits for the next server message";
    EXPECT_EQ(client.peer_id, kPeerId);
    EXPECT_EQ(alert_in(drain(pair.fds[1])), -1);
  } else {
    EXPECT_EQ(ret, MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO);
    EXPECT_EQ(alert_in(drain(pair.fds[1])), MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerHelloParser,
    ::testing::Values(ServerHelloCase{"no_extension_block", {}, false},
                      ServerHelloCase{"one_length_byte", {0x00}, false},
                      ServerHelloCase{"length_0", extension_block(0), false},
                      ServerHelloCase{"length_7", extension_block(7), false},
                      ServerHelloCase{"length_8", extension_block(8), true},
                      ServerHelloCase{"length_9", extension_block(9, {0xff}), false},
                      ServerHelloCase{"length_11", extension_block(11, {0xff, 0xff, 0x00}), false},
                      ServerHelloCase{"length_12_one_empty_extension",
                                      extension_block(12, {0xff, 0xfe, 0x00, 0x00}), true},
                      ServerHelloCase{"length_8_with_bytes_behind", extension_block(8, {0x00}), false},
                      ServerHelloCase{"extension_longer_than_block",
                                      extension_block(12, {0xff, 0xfe, 0x00, 0x01}), false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
