// SM2 signing, verification, encryption and decryption in mbedtls beside
// OpenSSL's, with the same key pair (made by OpenSSL, read into mbedtls).
// Signatures are over a given digest e on both sides; ciphertexts hold
// 32-byte messages. ECDSA P-256 of the same mbedtls build is the anchor, and
// SM2 through the library's generic ecp (the dedicated sm2p256r1 arithmetic
// switched off) shows what that arithmetic adds.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/sm2.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include "sm2p256.h"

#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The signing call in mbedtls takes no digest length, so this must stay at the 32 bytes of an SM3
// digest. No hashing is timed in any signature benchmark.
const Bytes kDigest(32, 0x5a);
const Bytes kMessage(32, 0x42);

// Ends the whole run, because the time of a failed call would mean nothing. It also works in
// builds where assert is compiled out, and the timed loops rely on that.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sm2_bench: %s failed\n", what);
    std::exit(1);
  }
}

// One key pair in both libraries, and a DRBG for mbedtls.
struct Fixture {
  // Takes the private number and the public point out of the OpenSSL key as bytes and loads them
  // into the mbedtls key, so that signatures and ciphertexts of one library can be used by the
  // other.
  Fixture() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    require(pkey != nullptr, "OpenSSL key generation");
    // Must start as null: OpenSSL then allocates the number, and it is freed below.
    BIGNUM* d = nullptr;
    // An uncompressed point: one format byte and two 32-byte coordinates, 1 + 32 + 32 = 65.
    unsigned char pub[65];
    size_t pub_len = 0;
    unsigned char priv[32];
    // The padded conversion writes 32 bytes even when the number has leading zero bytes. The &&
    // order matters, since d is set by the first call and used by the second.
    require(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
                BN_bn2binpad(d, priv, sizeof(priv)) == 32 &&
                EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &pub_len) == 1,
            "reading the OpenSSL key");
    BN_clear_free(d);

    mbedtls_sm2_init(&key);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    // The group comes first because the point is read against its curve. The DRBG keeps a pointer
    // to the entropy context, so both have to stay where they are in this object.
    require(mbedtls_ecp_group_load(&key.grp, MBEDTLS_ECP_DP_SM2P256R1) == 0 &&
                mbedtls_mpi_read_binary(&key.d, priv, sizeof(priv)) == 0 &&
                mbedtls_ecp_point_read_binary(&key.grp, &key.Q, pub, pub_len) == 0 &&
                mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0,
            "setting up the mbedtls key");
    // One context serves all OpenSSL benchmarks. Each runs its own init call before its loop,
    // which switches the context to that operation.
    ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  }
  ~Fixture() {
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    mbedtls_sm2_free(&key);
  }
  // A copy would free the same OpenSSL pointers twice, and its DRBG would still point to the
  // entropy context of the first object.
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // The buffer has the largest possible size and is then cut to the DER length, which varies with
  // the leading bits of the two numbers. mbedtls_sign times this allocation too, while
  // openssl_sign reuses one buffer.
  Bytes mbedtls_signature() {
    Bytes sig(MBEDTLS_ECDSA_MAX_LEN);
    size_t len = 0;
    require(mbedtls_sm2_sign_asn1(&key, MBEDTLS_MD_SM3, kDigest.data(), sig.data(), &len, mbedtls_ctr_drbg_random,
                                  &drbg) == 0,
            "mbedtls signing");
    sig.resize(len);
    return sig;
  }

  Bytes mbedtls_ciphertext() {
    Bytes ct(MBEDTLS_SM2_MAX_CIPHERTEXT_LEN(kMessage.size(), 32, 32));
    size_t len = 0;
    require(mbedtls_sm2_encrypt_asn1(&key, MBEDTLS_MD_SM3, kMessage.data(), kMessage.size(), ct.data(), &len,
                                     mbedtls_ctr_drbg_random, &drbg) == 0,
            "mbedtls encryption");
    ct.resize(len);
    return ct;
  }

  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  mbedtls_ecp_keypair key;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
};

// Built on first use, before the caller's timed loop starts, so key generation is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void mbedtls_sign(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.mbedtls_signature());
}

void openssl_sign(benchmark::State& state) {
  Fixture& f = fixture();
  require(EVP_PKEY_sign_init(f.ctx) == 1, "EVP_PKEY_sign_init");
  // Enough for the longest DER signature: two integers of up to 33 bytes with 2-byte headers
  // inside a 2-byte header, 2 + 2 * 35 = 72.
  Bytes sig(80);
  for (auto _ : state) {
    // The length is the capacity on the way in and the size written on the way out. Without the
    // reset, the next call would be offered only the length of the previous signature.
    size_t len = sig.size();
    require(EVP_PKEY_sign(f.ctx, sig.data(), &len, kDigest.data(), kDigest.size()) == 1, "OpenSSL signing");
    benchmark::DoNotOptimize(sig);
  }
}

void mbedtls_verify(benchmark::State& state) {
  Fixture& f = fixture();
  // Signed once outside the loop, so only verification is timed.
  const Bytes sig = f.mbedtls_signature();
  for (auto _ : state) {
    require(mbedtls_sm2_verify_asn1(&f.key, MBEDTLS_MD_SM3, kDigest.data(), kDigest.size(), sig.data(),
                                    sig.size()) == 0,
            "mbedtls verification");
  }
}

// The same calls with the dedicated arithmetic off, for the whole loop.
void mbedtls_generic_ecp_sign(benchmark::State& state) {
  Fixture& f = fixture();
  mbedtls_sm2p256_set_enabled(0);
  for (auto _ : state) benchmark::DoNotOptimize(f.mbedtls_signature());
  // The switch applies to the whole process, so it goes back on for the benchmarks that run later.
  mbedtls_sm2p256_set_enabled(1);
}

void mbedtls_generic_ecp_verify(benchmark::State& state) {
  Fixture& f = fixture();
  // Signed before the switch, so the generic arithmetic is used just for the timed verification.
  const Bytes sig = f.mbedtls_signature();
  mbedtls_sm2p256_set_enabled(0);
  for (auto _ : state) {
    require(mbedtls_sm2_verify_asn1(&f.key, MBEDTLS_MD_SM3, kDigest.data(), kDigest.size(), sig.data(),
                                    sig.size()) == 0,
            "mbedtls verification");
  }
  mbedtls_sm2p256_set_enabled(1);
}

void openssl_verify(benchmark::State& state) {
  Fixture& f = fixture();
  // The signature comes from mbedtls, so this run also checks that OpenSSL accepts the other
  // library's signatures over the same digest.
  const Bytes sig = f.mbedtls_signature();
  require(EVP_PKEY_verify_init(f.ctx) == 1, "EVP_PKEY_verify_init");
  for (auto _ : state) {
    require(EVP_PKEY_verify(f.ctx, sig.data(), sig.size(), kDigest.data(), kDigest.size()) == 1,
            "OpenSSL verification");
  }
}

void mbedtls_encrypt(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.mbedtls_ciphertext());
}

void openssl_encrypt(benchmark::State& state) {
  Fixture& f = fixture();
  require(EVP_PKEY_encrypt_init(f.ctx) == 1, "EVP_PKEY_encrypt_init");
  // A 32-byte message needs at most 141 bytes in DER: two coordinates of 35 with headers, hash and
  // text of 34 each, and a 3-byte outer header.
  Bytes ct(256);
  for (auto _ : state) {
    size_t len = ct.size();
    require(EVP_PKEY_encrypt(f.ctx, ct.data(), &len, kMessage.data(), kMessage.size()) == 1, "OpenSSL encryption");
    benchmark::DoNotOptimize(ct);
  }
}

void mbedtls_decrypt(benchmark::State& state) {
  Fixture& f = fixture();
  const Bytes ct = f.mbedtls_ciphertext();
  // The ciphertext also holds a point and a hash, so its size is more than the plaintext needs.
  Bytes plain(ct.size());
  for (auto _ : state) {
    size_t len = 0;
    require(mbedtls_sm2_decrypt_asn1(&f.key, MBEDTLS_MD_SM3, ct.data(), ct.size(), plain.data(), &len) == 0,
            "mbedtls decryption");
    benchmark::DoNotOptimize(plain);
  }
}

void openssl_decrypt(benchmark::State& state) {
  Fixture& f = fixture();
  // Made by mbedtls and decrypted by OpenSSL, which works because both use the same DER layout and
  // the same key.
  const Bytes ct = f.mbedtls_ciphertext();
  require(EVP_PKEY_decrypt_init(f.ctx) == 1, "EVP_PKEY_decrypt_init");
  Bytes plain(ct.size());
  for (auto _ : state) {
    size_t len = plain.size();
    require(EVP_PKEY_decrypt(f.ctx, plain.data(), &len, ct.data(), ct.size()) == 1, "OpenSSL decryption");
    benchmark::DoNotOptimize(plain);
  }
}

// ECDSA P-256 key pair of the same build, over the same digest.
struct P256Fixture {
  P256Fixture() {
    mbedtls_ecdsa_init(&key);
    // Calling fixture() in this constructor completes that object first, so it is destroyed after
    // this one and its DRBG outlives its user.
    require(mbedtls_ecdsa_genkey(&key, MBEDTLS_ECP_DP_SECP256R1, mbedtls_ctr_drbg_random, &fixture().drbg) == 0,
            "P-256 key generation");
  }
  ~P256Fixture() { mbedtls_ecdsa_free(&key); }
  P256Fixture(const P256Fixture&) = delete;
  P256Fixture& operator=(const P256Fixture&) = delete;

  // The digest is signed as given; SHA-256 just names its kind. As in Fixture, the result is cut
  // to its DER length.
  Bytes signature() {
    Bytes sig(MBEDTLS_ECDSA_MAX_LEN);
    size_t len = 0;
    require(mbedtls_ecdsa_write_signature(&key, MBEDTLS_MD_SHA256, kDigest.data(), kDigest.size(), sig.data(), &len,
                                          mbedtls_ctr_drbg_random, &fixture().drbg) == 0,
            "P-256 signing");
    sig.resize(len);
    return sig;
  }

  mbedtls_ecdsa_context key;
};

P256Fixture& p256_fixture() {
  static P256Fixture f;
  return f;
}

void mbedtls_p256_ecdsa_sign(benchmark::State& state) {
  P256Fixture& f = p256_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.signature());
}

void mbedtls_p256_ecdsa_verify(benchmark::State& state) {
  P256Fixture& f = p256_fixture();
  const Bytes sig = f.signature();
  for (auto _ : state) {
    require(mbedtls_ecdsa_read_signature(&f.key, kDigest.data(), kDigest.size(), sig.data(), sig.size()) == 0,
            "P-256 verification");
  }
}

// Registration happens during static initialisation, before main reads the flags. The fixtures are
// not built then but when the first benchmark needing them runs.
BENCHMARK(mbedtls_sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl_sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(mbedtls_verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl_verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(mbedtls_encrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl_encrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(mbedtls_decrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl_decrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(mbedtls_generic_ecp_sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(mbedtls_generic_ecp_verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(mbedtls_p256_ecdsa_sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(mbedtls_p256_ecdsa_verify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
