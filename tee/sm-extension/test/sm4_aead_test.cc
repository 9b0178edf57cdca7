// SM4-GCM and SM4-CCM through the library's GCM and CCM modules and the
// cipher layer: the published examples and a reference built on OpenSSL's
// SM4-ECB.
#include <mbedtls/ccm.h>
#include <mbedtls/cipher.h>
#include <mbedtls/gcm.h>

#include <string>

#include <gtest/gtest.h>

#include "openssl_ref.h"
#include "test_util.h"

namespace {

using sm_test::Bytes;
using sm_test::concat;
using sm_test::from_hex;

using GcmContext = sm_test::Scoped<mbedtls_gcm_context, mbedtls_gcm_init, mbedtls_gcm_free>;

// The published GCM and CCM examples share these inputs: a 16-byte key, a 12-byte IV, 20 bytes of
// additional data and 64 bytes of text. The 20 bytes do not fill whole 16-byte blocks, so both
// modes have to pad them.
const Bytes kKey = from_hex("0123456789ABCDEFFEDCBA9876543210");
const Bytes kIv = from_hex("00001234567800000000ABCD");
const Bytes kAad = from_hex("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
const Bytes kPlain = from_hex(
    "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDD"
    "EEEEEEEEEEEEEEEEFFFFFFFFFFFFFFFFEEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA");

// The tag is kept apart from the ciphertext because the modules write the two into separate
// buffers; tests of the cipher layer join them.
struct Published {
  mbedtls_cipher_type_t type;
  Bytes ciphertext;
  Bytes tag;
};

// The order matters: the module test takes GCM from index 0 and CCM from index 1.
const Published kPublished[] = {
    {MBEDTLS_CIPHER_SM4_128_GCM,
     from_hex("17F399F08C67D5EE19D0DC9969C4BB7D5FD46FD3756489069157B282BB200735"
              "D82710CA5C22F0CCFA7CBF93D496AC15A56834CBCF98C397B4024A2691233B8D"),
     from_hex("83DE3541E4C2B58177E065A9BF7B62EC")},
    {MBEDTLS_CIPHER_SM4_128_CCM,
     from_hex("48AF93501FA62ADBCD414CCE6034D895DDA1BF8F132F042098661572E7483094"
              "FD12E518CE062C98ACEE28D95DF4416BED31A2F04476C18BB40C84A74B97DC5B"),
     from_hex("16842D4FA186F56AB33256971FA110F4")},
};

// Seals through the cipher layer: ciphertext followed by the tag.
Bytes layer_seal(mbedtls_cipher_type_t type, const Bytes& key, const Bytes& iv, const Bytes& aad,
                 const Bytes& plain, size_t tag_size) {
  mbedtls_cipher_context_t ctx;
  mbedtls_cipher_init(&ctx);
  EXPECT_EQ(mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(type)), 0);
  // The length is in bits, so the key must hold 16 bytes.
  EXPECT_EQ(mbedtls_cipher_setkey(&ctx, key.data(), 128, MBEDTLS_ENCRYPT), 0);
  // The cipher layer puts the tag right behind the ciphertext, so the buffer needs room for both.
  Bytes out(plain.size() + tag_size);
  size_t size = 0;
  EXPECT_EQ(mbedtls_cipher_auth_encrypt_ext(&ctx, iv.data(), iv.size(), aad.data(), aad.size(), plain.data(),
                                            plain.size(), out.data(), out.size(), &size, tag_size),
            0);
  mbedtls_cipher_free(&ctx);
  // Cutting to the reported size makes a wrong length show up when callers compare the whole
  // result.
  out.resize(size);
  return out;
}

// The result of the decryption is returned and not checked here, since callers also use this to
// expect an authentication failure. Setup and key errors are still recorded on the spot. Whatever
// plain held before is replaced.
int layer_open(mbedtls_cipher_type_t type, const Bytes& key, const Bytes& iv, const Bytes& aad,
               const Bytes& sealed, size_t tag_size, Bytes* plain) {
  mbedtls_cipher_context_t ctx;
  mbedtls_cipher_init(&ctx);
  EXPECT_EQ(mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(type)), 0);
  EXPECT_EQ(mbedtls_cipher_setkey(&ctx, key.data(), 128, MBEDTLS_DECRYPT), 0);
  // The buffer is as long as the sealed input, tag included, which is more than the text needs;
  // the resize below trims it to the size reported.
  plain->assign(sealed.size(), 0);
  size_t size = 0;
  const int ret = mbedtls_cipher_auth_decrypt_ext(&ctx, iv.data(), iv.size(), aad.data(), aad.size(),
                                                  sealed.data(), sealed.size(), plain->data(), plain->size(),
                                                  &size, tag_size);
  mbedtls_cipher_free(&ctx);
  plain->resize(size);
  return ret;
}

// The cipher layer seals to the reference's ciphertext and tag, and opens
// what it sealed.
void expect_layer_matches(mbedtls_cipher_type_t type, const sm_test::Sealed& expected, const Bytes& key,
                          const Bytes& iv, const Bytes& aad, const Bytes& plain, size_t tag_size) {
  const Bytes sealed = layer_seal(type, key, iv, aad, plain, tag_size);
  // Comparing the joined bytes checks the ciphertext, the tag, their order and the total length at
  // once.
  EXPECT_EQ(sealed, concat({expected.ciphertext, expected.tag}));
  Bytes opened;
  EXPECT_EQ(layer_open(type, key, iv, aad, sealed, tag_size, &opened), 0);
  EXPECT_EQ(opened, plain);
}

TEST(Sm4Aead, PublishedExamplesThroughTheCipherLayer) {
  for (const Published& p : kPublished) {
    SCOPED_TRACE(mbedtls_cipher_info_from_type(p.type)->name);
    const Bytes sealed = concat({p.ciphertext, p.tag});
    EXPECT_EQ(layer_seal(p.type, kKey, kIv, kAad, kPlain, 16), sealed);

    Bytes plain;
    EXPECT_EQ(layer_open(p.type, kKey, kIv, kAad, sealed, 16, &plain), 0);
    EXPECT_EQ(plain, kPlain);

    // A flipped bit in the tag, the ciphertext or the additional data fails.
    for (size_t flip : {sealed.size() - 1, size_t{0}}) {
      // Each round starts from a fresh copy, so exactly one bit differs. With 64 bytes of text and
      // a 16-byte tag, the positions are 79, the last tag byte, and 0, the first ciphertext byte.
      Bytes bad = sealed;
      bad[flip] ^= 1;
      EXPECT_EQ(layer_open(p.type, kKey, kIv, kAad, bad, 16, &plain), MBEDTLS_ERR_CIPHER_AUTH_FAILED);
    }
    // The additional data is authenticated but not part of the sealed bytes, so it is changed in
    // the argument while sealed stays intact.
    Bytes bad_aad = kAad;
    bad_aad[3] ^= 0x80;
    EXPECT_EQ(layer_open(p.type, kKey, kIv, bad_aad, sealed, 16, &plain), MBEDTLS_ERR_CIPHER_AUTH_FAILED);
  }
}

TEST(Sm4Aead, PublishedExamplesThroughTheModules) {
  // Both modules write into these buffers, so the GCM results have to be checked before the CCM
  // call overwrites them.
  Bytes out(kPlain.size()), tag(16);
  GcmContext gcm;
  ASSERT_EQ(mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_SM4, kKey.data(), 128), 0);
  ASSERT_EQ(mbedtls_gcm_crypt_and_tag(gcm.get(), MBEDTLS_GCM_ENCRYPT, kPlain.size(), kIv.data(), kIv.size(),
                                      kAad.data(), kAad.size(), kPlain.data(), out.data(), 16, tag.data()),
            0);
  EXPECT_EQ(out, kPublished[0].ciphertext);
  EXPECT_EQ(tag, kPublished[0].tag);

  sm_test::Scoped<mbedtls_ccm_context, mbedtls_ccm_init, mbedtls_ccm_free> ccm;
  ASSERT_EQ(mbedtls_ccm_setkey(ccm.get(), MBEDTLS_CIPHER_ID_SM4, kKey.data(), 128), 0);
  // The argument order differs from the GCM call: here the tag buffer comes before its length,
  // there the length comes first.
  ASSERT_EQ(mbedtls_ccm_encrypt_and_tag(ccm.get(), kPlain.size(), kIv.data(), kIv.size(), kAad.data(), kAad.size(),
                                        kPlain.data(), out.data(), tag.data(), 16),
            0);
  EXPECT_EQ(out, kPublished[1].ciphertext);
  EXPECT_EQ(tag, kPublished[1].tag);

  // SM4 takes 128-bit keys only, in these modules too.
  GcmContext wide;
  // The key really has 32 bytes, matching the 256 bits announced, so the size itself is what gets
  // refused. The temporary lives until the end of the full expression and so outlasts the call.
  EXPECT_NE(mbedtls_gcm_setkey(wide.get(), MBEDTLS_CIPHER_ID_SM4, Bytes(32, 1).data(), 256), 0);
}

// Random keys, IV lengths (12 bytes and others for GCM, 7 to 13 for CCM),
// additional data, messages and tag lengths against the reference.
TEST(Sm4Aead, GcmMatchesTheReference) {
  std::mt19937 rng(0x6C3);
  for (int i = 0; i < 30; ++i) {
    const Bytes key = sm_test::random_bytes(rng, 16);
    // Every third round, ten of the 30, draws a length from 1 to 40; the others use 12. GCM takes
    // a 12-byte IV directly into the counter block but hashes any other length, so both ways are
    // covered.
    const size_t iv_size = i % 3 == 0 ? std::uniform_int_distribution<size_t>(1, 40)(rng) : 12;
    const Bytes iv = sm_test::random_bytes(rng, iv_size);
    const Bytes aad = sm_test::random_bytes(rng, std::uniform_int_distribution<size_t>(0, 70)(rng));
    // The lower bound of 0 lets empty text occur, as it does for the additional data above.
    const Bytes plain = sm_test::random_bytes(rng, std::uniform_int_distribution<size_t>(0, 300)(rng));
    // Odd tag lengths are included for GCM, unlike in the CCM test.
    const size_t tag_size = std::uniform_int_distribution<size_t>(4, 16)(rng);
    SCOPED_TRACE(testing::Message() << "iv " << iv_size << " aad " << aad.size() << " text " << plain.size());

    expect_layer_matches(MBEDTLS_CIPHER_SM4_128_GCM, sm_test::reference_gcm(key, iv, aad, plain, tag_size), key, iv,
                         aad, plain, tag_size);
  }
}

TEST(Sm4Aead, CcmMatchesTheReference) {
  std::mt19937 rng(0xCC3);
  for (int i = 0; i < 30; ++i) {
    const Bytes key = sm_test::random_bytes(rng, 16);
    // In CCM the nonce and the message length field share 15 bytes. The longest nonce, 13, leaves
    // 2 bytes for the length, enough for 65535 and so for the 300 bytes used at most.
    const Bytes nonce = sm_test::random_bytes(rng, std::uniform_int_distribution<size_t>(7, 13)(rng));
    const Bytes aad = sm_test::random_bytes(rng, std::uniform_int_distribution<size_t>(0, 70)(rng));
    const Bytes plain = sm_test::random_bytes(rng, std::uniform_int_distribution<size_t>(0, 300)(rng));
    // CCM allows only even tag lengths, so half the length is drawn: 2 to 8 gives 4, 6 and so on
    // up to 16.
    const size_t tag_size = 2 * std::uniform_int_distribution<size_t>(2, 8)(rng);
    SCOPED_TRACE(testing::Message() << "nonce " << nonce.size() << " aad " << aad.size() << " text "
                                    << plain.size());

    expect_layer_matches(MBEDTLS_CIPHER_SM4_128_CCM, sm_test::reference_ccm(key, nonce, aad, plain, tag_size), key,
                         nonce, aad, plain, tag_size);
  }
}

}  // namespace
