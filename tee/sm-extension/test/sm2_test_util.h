// Shared pieces of the SM2 tests: key pairs, random generators that
// replay given nonces, and a little DER for building malformed inputs.
#pragma once

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/sm2.h>

#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace sm_test {

// The widely used example: the private key and its signature (DER) of
// "message digest" under the default identity.
constexpr const char* kExampleKey = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
constexpr const char* kExampleSignature =
    "3046022100F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3022100B1B6AA29DF212FD8763182BC"
    "0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA";

// The order n of the sm2p256r1 group.
constexpr const char* kSm2p256r1Order = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

// An SM2 key pair, released with mbedtls_sm2_free.
struct Sm2Key : Scoped<mbedtls_ecp_keypair, mbedtls_sm2_init, mbedtls_sm2_free> {
  mbedtls_ecp_keypair& kp = v;
};

// A cleared key-exchange context, as the TLS handshake holds it, released
// with mbedtls_sm2_context_free.
struct Sm2Exchange : Scoped<mbedtls_sm2_context, clear<mbedtls_sm2_context>, mbedtls_sm2_context_free> {
  mbedtls_sm2_context& ctx = v;
};

inline Bytes mpi_field(const mbedtls_mpi& x, size_t size = 32) {
  Bytes out(size);
  EXPECT_EQ(mbedtls_mpi_write_binary(&x, out.data(), out.size()), 0);
  return out;
}

// A point of grp uncompressed: 04, x, y.
inline Bytes point_bytes(const mbedtls_ecp_group& grp, const mbedtls_ecp_point& p) {
  Bytes out(1 + 2 * MBEDTLS_ECP_MAX_BYTES);
  size_t len = 0;
  EXPECT_EQ(mbedtls_ecp_point_write_binary(&grp, &p, MBEDTLS_ECP_PF_UNCOMPRESSED, &len, out.data(), out.size()), 0);
  out.resize(len);
  return out;
}

// Fills d and Q = [d]G on a group already in key.grp.
inline void set_private(Sm2Key& key, std::string_view d_hex) {
  const Bytes d = from_hex(d_hex);
  ASSERT_EQ(mbedtls_mpi_read_binary(&key.kp.d, d.data(), d.size()), 0);
  ASSERT_EQ(mbedtls_ecp_mul(&key.kp.grp, &key.kp.Q, &key.kp.d, &key.kp.grp.G, nullptr, nullptr), 0);
}

inline void load_sm2p256r1(Sm2Key& key, std::string_view d_hex) {
  ASSERT_EQ(mbedtls_ecp_group_load(&key.kp.grp, MBEDTLS_ECP_DP_SM2P256R1), 0);
  set_private(key, d_hex);
}

// The 256-bit test curve of the GB/T 32918 annexes, which is no library
// group: its numbers are owned by the group (h = 0 marks them so).
inline void fill_test_curve(mbedtls_ecp_group& g) {
  auto set = [](mbedtls_mpi& x, std::string_view hex) {
    const Bytes b = from_hex(hex);
    ASSERT_EQ(mbedtls_mpi_read_binary(&x, b.data(), b.size()), 0);
  };
  set(g.P, "8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3");
  set(g.A, "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498");
  set(g.B, "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A");
  set(g.N, "8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7");
  set(g.G.X, "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D");
  set(g.G.Y, "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2");
  ASSERT_EQ(mbedtls_mpi_lset(&g.G.Z, 1), 0);
  g.pbits = mbedtls_mpi_bitlen(&g.P);
  g.nbits = mbedtls_mpi_bitlen(&g.N);
  g.h = 0;
}

inline void load_test_curve(Sm2Key& key, std::string_view d_hex) {
  fill_test_curve(key.kp.grp);
  set_private(key, d_hex);
}

// Replays the given draws, one per call (the last one again when they run
// out), and counts the calls. A draw of another length than asked fails.
struct ScriptedRng {
  std::vector<Bytes> draws;
  size_t calls = 0;

  static int call(void* self, unsigned char* out, size_t len) {
    auto* rng = static_cast<ScriptedRng*>(self);
    const Bytes& draw = rng->draws[std::min(rng->calls, rng->draws.size() - 1)];
    ++rng->calls;
    if (draw.size() != len) return -0x7777;
    std::memcpy(out, draw.data(), len);
    return 0;
  }
};

// Seeded pseudo-random bytes for the round trips and differential cases.
struct SeededRng {
  explicit SeededRng(unsigned seed) : engine(seed) {}
  std::mt19937 engine;

  static int call(void* self, unsigned char* out, size_t len) {
    auto* rng = static_cast<SeededRng*>(self);
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(rng->engine());
    return 0;
  }
};

// The library's digest md of data, through the md layer.
inline Bytes md_digest(mbedtls_md_type_t md, const Bytes& data) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(md);
  Bytes out(mbedtls_md_get_size(info));
  EXPECT_EQ(mbedtls_md(info, data.data(), data.size(), out.data()), 0);
  return out;
}

// SM2 encryption with SM3 into a buffer of the largest ciphertext for the
// message, and its inverse: the output, empty (with the failure recorded)
// where the library refuses.
template <typename Rng>
Bytes sm2_encrypt(mbedtls_ecp_keypair& kp, const Bytes& message, Rng& rng) {
  Bytes out(MBEDTLS_SM2_MAX_CIPHERTEXT_LEN(message.size(), 32, 32));
  size_t len = 0;
  EXPECT_EQ(mbedtls_sm2_encrypt_asn1(&kp, MBEDTLS_MD_SM3, message.data(), message.size(), out.data(), &len,
                                     Rng::call, &rng),
            0);
  out.resize(len);
  return out;
}

inline Bytes sm2_decrypt(mbedtls_ecp_keypair& kp, const Bytes& ciphertext) {
  Bytes out(ciphertext.size());
  size_t len = 0;
  EXPECT_EQ(mbedtls_sm2_decrypt_asn1(&kp, MBEDTLS_MD_SM3, ciphertext.data(), ciphertext.size(), out.data(), &len),
            0);
  out.resize(len);
  return out;
}

// DER pieces: a tag, the length (short or long form) and the content.
inline Bytes der(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<unsigned char>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(n >> 8));
    out.push_back(static_cast<unsigned char>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// A non-negative INTEGER of a big-endian value, minimal as DER wants it.
inline Bytes der_int(const Bytes& value) {
  size_t skip = 0;
  while (skip + 1 < value.size() && value[skip] == 0) ++skip;
  const bool pad = value.empty() || (value[skip] & 0x80) != 0;
  Bytes content(pad ? 1 : 0, 0);
  content.insert(content.end(), value.begin() + static_cast<std::ptrdiff_t>(skip), value.end());
  return der(0x02, content);
}

inline Bytes der_seq(std::initializer_list<Bytes> parts) { return der(0x30, concat(parts)); }

}  // namespace sm_test
