// OpenSSL 3 makes the certificates and CRLs of the SM2 certificate tests:
// fresh SM2 (and RSA) keys, certificates signed sm2-with-sm3 with the
// default identity (sha256WithRSAEncryption for RSA signers), and CRLs.
#pragma once

#include <mbedtls/pk.h>
#include <mbedtls/sm2.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "sm2_openssl_ref.h"

namespace sm_test {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

inline Pkey sm2_keygen() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }
inline Pkey rsa_keygen() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})); }

inline const Bytes& default_id() {
  static const Bytes id = as_bytes(MBEDTLS_SM2_DEFAULT_ID);
  return id;
}

// A digest context that signs with key: SM3 and the default identity for
// an SM2 key, SHA-256 for any other.
struct SignContext {
  explicit SignContext(EVP_PKEY* key) : md(EVP_MD_CTX_new()) {
    if (EVP_PKEY_is_a(key, "SM2")) {
      EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
      EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx, default_id().data(), static_cast<int>(default_id().size())), 1);
      EVP_MD_CTX_set_pkey_ctx(md, pctx);
      owned_pctx = pctx;
      EXPECT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key), 1);
    } else {
      EXPECT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
    }
  }
  ~SignContext() {
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(owned_pctx);
  }
  SignContext(const SignContext&) = delete;
  SignContext& operator=(const SignContext&) = delete;
  EVP_MD_CTX* md;
  EVP_PKEY_CTX* owned_pctx = nullptr;
};

inline X509_NAME* common_name(const std::string& cn) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("SM test"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  return name;
}

// An OpenSSL object as DER, through its i2d function.
template <typename I2d, typename T>
Bytes to_der(I2d i2d, T* object) {
  unsigned char* der = nullptr;
  const int len = i2d(object, &der);
  EXPECT_GT(len, 0);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

// A v3 certificate of subject_key for subject, issued by issuer with
// issuer_key (the same for a self-signed one), valid from an hour ago for
// thirty days. ca: basicConstraints CA:TRUE and keyUsage for signing
// certificates and CRLs; otherwise key_usage, if given, is the keyUsage
// extension (OpenSSL's text form, such as "critical,digitalSignature").
inline Bytes make_cert(const std::string& subject, EVP_PKEY* subject_key, const std::string& issuer,
                       EVP_PKEY* issuer_key, long serial, bool ca, const char* key_usage = nullptr) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600);
  X509_NAME* s = common_name(subject);
  X509_NAME* i = common_name(issuer);
  X509_set_subject_name(x.get(), s);
  X509_set_issuer_name(x.get(), i);
  X509_NAME_free(s);
  X509_NAME_free(i);
  EXPECT_EQ(X509_set_pubkey(x.get(), subject_key), 1);
  std::vector<std::pair<int, const char*>> extensions;
  if (ca) {
    extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"}};
  } else if (key_usage != nullptr) {
    extensions = {{NID_key_usage, key_usage}};
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    EXPECT_NE(ext, nullptr);
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  SignContext sign(issuer_key);
  EXPECT_GT(X509_sign_ctx(x.get(), sign.md), 0);
  return to_der(i2d_X509, x.get());
}

// A v2 CRL of issuer signed with issuer_key that revokes the given serials,
// issued an hour ago, next update in thirty days.
inline Bytes make_crl(const std::string& issuer, EVP_PKEY* issuer_key, const std::vector<long>& revoked) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_NAME* name = common_name(issuer);
  X509_CRL_set_issuer_name(crl, name);
  X509_NAME_free(name);
  ASN1_TIME* last = X509_gmtime_adj(nullptr, -3600);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 30L * 24 * 3600);
  X509_CRL_set1_lastUpdate(crl, last);
  X509_CRL_set1_nextUpdate(crl, next);
  for (long serial : revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    ASN1_INTEGER_set(number, serial);
    X509_REVOKED_set_serialNumber(entry, number);
    X509_REVOKED_set_revocationDate(entry, last);
    ASN1_INTEGER_free(number);
    X509_CRL_add0_revoked(crl, entry);
  }
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  X509_CRL_sort(crl);
  SignContext sign(issuer_key);
  EXPECT_GT(X509_CRL_sign_ctx(crl, sign.md), 0);
  Bytes out = to_der(i2d_X509_CRL, crl);
  X509_CRL_free(crl);
  return out;
}

// The public key in SubjectPublicKeyInfo DER, as OpenSSL writes it.
inline Bytes spki_der(EVP_PKEY* key) { return to_der(i2d_PUBKEY, key); }

// The private key as OpenSSL writes it: PKCS#8 PrivateKeyInfo (for SM2 the
// algorithm id-ecPublicKey with the curve as parameter), or the key's own
// form, SEC1 ECPrivateKey for an EC or SM2 key. Both DER.
inline Bytes pkcs8_der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  EXPECT_NE(info, nullptr);
  Bytes out = to_der(i2d_PKCS8_PRIV_KEY_INFO, info);
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

inline Bytes sec1_der(EVP_PKEY* key) { return to_der(i2d_PrivateKey, key); }

// DER in PEM armour with the given label ("PRIVATE KEY", "EC PRIVATE KEY").
inline std::string pem(const char* label, const Bytes& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_GT(PEM_write_bio(bio, label, "", der.data(), static_cast<long>(der.size())), 0);
  char* text = nullptr;
  const long len = BIO_get_mem_data(bio, &text);
  std::string out(text, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// A fresh directory, removed with what it holds on scope exit.
struct TempDir {
  // Writes a file and returns its path.
  std::string write(const std::string& name, std::string_view content) const {
    const std::string file = scratch / name;
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
  }
  std::string write(const std::string& name, const Bytes& content) const {
    return write(name, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  }

  ta_test::ScratchDir scratch{"sm-test"};
};

// The library's parsed certificate chain and CRL list, released on scope exit.
struct Crt : Scoped<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free> {
  int add(const Bytes& der) { return mbedtls_x509_crt_parse_der(&c, der.data(), der.size()); }
  mbedtls_x509_crt& c = v;
};

struct Crl : Scoped<mbedtls_x509_crl, mbedtls_x509_crl_init, mbedtls_x509_crl_free> {
  int add(const Bytes& der) { return mbedtls_x509_crl_parse_der(&c, der.data(), der.size()); }
  mbedtls_x509_crl& c = v;
};

// The library's key context, released on scope exit.
using Pk = Scoped<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;

}  // namespace sm_test
