// DTLS with cookies: the ClientHello's cookie lies 8 bytes further on behind
// the identity, both where the handshake parses it and where the record
// layer checks a reconnecting client's cookie on an established connection.
#include <mbedtls/ssl.h>

#include <gtest/gtest.h>

#include "tls_peer.h"

namespace {

using sm_test::Bytes;
using sm_test::handshake;
using sm_test::SocketPair;
using sm_test::TlsPeer;

constexpr unsigned char kClientAddress[] = {127, 0, 0, 1, 0x30, 0x39};

const Bytes& psk() {
  static const Bytes key(32, 0x3c);
  return key;
}

void dtls_client(TlsPeer& client, uint64_t id) {
  client.tls12_psk({0xE024}, psk(), "client01");
  mbedtls_ssl_conf_user_id(&client.conf, id);
}

// As a DTLS server application does: after a HelloVerifyRequest the server
// context starts over for the client's second ClientHello.
sm_test::Outcome dtls_handshake(TlsPeer& client, TlsPeer& server) {
  auto outcome = handshake(client, server);
  if (outcome.server == MBEDTLS_ERR_SSL_HELLO_VERIFY_REQUIRED) {
    EXPECT_EQ(mbedtls_ssl_session_reset(&server.ssl), 0);
    EXPECT_EQ(mbedtls_ssl_set_client_transport_id(&server.ssl, kClientAddress, sizeof kClientAddress), 0);
    outcome = handshake(client, server);
  }
  return outcome;
}

// Counts the HelloVerifyRequests in what the server sent.
int hello_verify_requests(const Bytes& datagrams_from_server, size_t from) {
  int count = 0;
  // Each DTLS record: 13-byte header, then for a handshake the 12-byte
  // handshake header whose first byte is its type.
  for (size_t at = from; at + 13 <= datagrams_from_server.size();) {
    const size_t len = size_t{datagrams_from_server[at + 11]} << 8 | datagrams_from_server[at + 12];
    if (datagrams_from_server[at] == 0x16 && at + 14 <= datagrams_from_server.size() &&
        datagrams_from_server[at + 13] == MBEDTLS_SSL_HS_HELLO_VERIFY_REQUEST) {
      ++count;
    }
    at += 13 + len;
  }
  return count;
}

TEST(SmDtls, CookieExchangeAndClientReconnect) {
  SocketPair pair(SOCK_DGRAM);
  TlsPeer server(MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_DATAGRAM);
  server.tls12_psk({0xE024}, psk(), "client01");
  server.dtls_cookies();
  server.attach(pair.fds[1]);
  ASSERT_EQ(mbedtls_ssl_set_client_transport_id(&server.ssl, kClientAddress, sizeof kClientAddress), 0);

  {
    TlsPeer first(MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_DATAGRAM);
    dtls_client(first, 1);
    first.attach(pair.fds[0]);
    const auto outcome = dtls_handshake(first, server);
    ASSERT_EQ(outcome.client, 0);
    ASSERT_EQ(outcome.server, 0);
    EXPECT_EQ(hello_verify_requests(server.sent, 0), 1) << "one cookie round before the handshake";
    EXPECT_EQ(server.peer_id, 1u);
  }

  // A new client on the same address: the server, reading application data,
  // sees its ClientHello, answers it with a HelloVerifyRequest and, once the
  // cookie comes back valid, reports the reconnect.
  TlsPeer second(MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_DATAGRAM);
  dtls_client(second, 2);
  second.attach(pair.fds[0]);
  const size_t before = server.sent.size();
  unsigned char buf[64];
  int read = MBEDTLS_ERR_SSL_WANT_READ;
  for (int round = 0; round < 20 && read == MBEDTLS_ERR_SSL_WANT_READ; ++round) {
    ASSERT_TRUE(sm_test::waiting(second.advance()));
    read = mbedtls_ssl_read(&server.ssl, buf, sizeof buf);
  }
  ASSERT_EQ(read, MBEDTLS_ERR_SSL_CLIENT_RECONNECT);
  EXPECT_EQ(hello_verify_requests(server.sent, before), 1);

  const auto outcome = handshake(second, server);
  ASSERT_EQ(outcome.client, 0);
  ASSERT_EQ(outcome.server, 0);
  EXPECT_EQ(server.peer_id, 2u);
  EXPECT_EQ(second.peer_id, 0u);
}

}  // namespace
