// OpenSSL 3's SM2 as the other side of the SM2 tests: keys made from our
// key pairs, signatures over M with a distinguishing identity, and its
// DER ciphertexts.
#pragma once

#include <mbedtls/ecp.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <optional>

#include "sm2_test_util.h"

namespace sm_test {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL's SM2 key of our key pair; with_private: d as well as Q.
inline Pkey openssl_key(const mbedtls_ecp_keypair& kp, bool with_private) {
  Bytes pub{0x04};
  const Bytes x = mpi_field(kp.Q.X), y = mpi_field(kp.Q.Y);
  pub.insert(pub.end(), x.begin(), x.end());
  pub.insert(pub.end(), y.begin(), y.end());
  const Bytes d = mpi_field(kp.d);
  BIGNUM* priv = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  if (with_private) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  const bool ok = EVP_PKEY_fromdata_init(ctx) == 1 &&
                  EVP_PKEY_fromdata(ctx, &key, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(priv);
  EXPECT_TRUE(ok);
  return Pkey(key);
}

// Signs or verifies M with SM3 and the identity id (Z computed by OpenSSL).
inline bool openssl_digest_sign_verify(EVP_PKEY* key, const Bytes& id, const Bytes& msg, Bytes* sig,
                                       bool sign) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_CTX_set1_id(pctx, id.data(), static_cast<int>(id.size())) == 1;
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  if (sign) {
    size_t len = 0;
    ok = ok && EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestSign(md, nullptr, &len, msg.data(), msg.size()) == 1;
    if (ok) {
      sig->resize(len);
      ok = EVP_DigestSign(md, sig->data(), &len, msg.data(), msg.size()) == 1;
      sig->resize(len);
    }
  } else {
    ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(md, sig->data(), sig->size(), msg.data(), msg.size()) == 1;
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

inline Bytes openssl_sign(EVP_PKEY* key, const Bytes& id, const Bytes& msg) {
  Bytes sig;
  EXPECT_TRUE(openssl_digest_sign_verify(key, id, msg, &sig, true));
  return sig;
}

inline bool openssl_verify(EVP_PKEY* key, const Bytes& id, const Bytes& msg, Bytes sig) {
  return openssl_digest_sign_verify(key, id, msg, &sig, false);
}

// SM2 encryption or decryption (SM3, the DER ciphertext); nullopt when
// OpenSSL refuses.
inline std::optional<Bytes> openssl_crypt(EVP_PKEY* key, const Bytes& input, bool encrypt) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = 0;
  bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1;
  auto run = [&](unsigned char* out) {
    return encrypt ? EVP_PKEY_encrypt(ctx, out, &len, input.data(), input.size())
                   : EVP_PKEY_decrypt(ctx, out, &len, input.data(), input.size());
  };
  Bytes out;
  ok = ok && run(nullptr) == 1;
  if (ok) {
    out.resize(len);
    ok = run(out.data()) == 1;
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace sm_test
