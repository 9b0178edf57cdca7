// SM3 and SM4 read and write their words big-endian from byte buffers at
// any address: the same results with every buffer at each byte offset 0..7,
// on every architecture the library builds for (the aarch64 build runs this
// too). Long enough inputs take the multi-block paths of CBC and GCM.
#include <mbedtls/gcm.h>
#include <mbedtls/sm3.h>
#include <mbedtls/sm4.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using sm_test::Bytes;
using sm_test::from_hex;
using sm_test::to_hex;

// Runs SM3, SM4 and SM4-GCM with their buffers at shifting byte offsets and compares the results
// with published values or with a first run on plain vectors. pattern makes repeatable inputs, and
// OffsetBuffer puts them at a chosen distance from an 8-byte boundary and hands the bytes back for
// comparison. Most calls pair an input at offset k with an output at 7 - k; as 7 is odd the two
// always differ, so the calls also see unequal alignments.
constexpr size_t kMaxOffset = 7;

using Sm4Context = sm_test::Scoped<mbedtls_sm4_context, mbedtls_sm4_init, mbedtls_sm4_free>;
using GcmContext = sm_test::Scoped<mbedtls_gcm_context, mbedtls_gcm_init, mbedtls_gcm_free>;

// A buffer whose data starts `offset` bytes past an 8-byte boundary.
class OffsetBuffer {
 public:
  // The 16 spare bytes cover both shifts: at most 7 to reach the boundary and at most 7 for the
  // offset, 14 together.
  OffsetBuffer(size_t offset, const Bytes& content) : storage_(content.size() + 16, 0xA5) {
    const auto base = reinterpret_cast<uintptr_t>(storage_.data());
    // The outer % 8 turns a step of 8 into 0 when the base is already aligned. With base % 8 == 3
    // and offset 7 the data starts 5 + 7 = 12 bytes into the storage.
    data_ = storage_.data() + ((8 - base % 8) % 8) + offset;
    if (!content.empty()) std::memcpy(data_, content.data(), content.size());
    size_ = content.size();
  }
  unsigned char* data() { return data_; }
  Bytes bytes() const { return Bytes(data_, data_ + size_); }

 private:
  Bytes storage_;
  // Points into the heap block of storage_, so it is valid only while this object lives and
  // storage_ is not resized. A copied object would still point at the storage of the first.
  unsigned char* data_;
  size_t size_;
};

Bytes pattern(size_t n) {
  Bytes out(n);
  // 37 is odd, so the values run through all 256 bytes before they repeat: 11, 48, 85, and at i =
  // 7, 270 wraps to 14.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 37 + 11);
  return out;
}

const Bytes kKey = from_hex("0123456789abcdeffedcba9876543210");

TEST(ByteOffsets, Sm3PublishedExampleAndALongMessage) {
  const Bytes abc = {'a', 'b', 'c'};
  const Bytes long_message = pattern(200);
  // 200 bytes are three whole 64-byte SM3 blocks and a tail of 8.
  Bytes long_digest(32);
  ASSERT_EQ(mbedtls_sm3_ret(long_message.data(), long_message.size(), long_digest.data()), 0);
  for (size_t offset = 0; offset <= kMaxOffset; ++offset) {
    SCOPED_TRACE(offset);
    OffsetBuffer in(offset, abc);
    OffsetBuffer out(kMaxOffset - offset, Bytes(32));
    ASSERT_EQ(mbedtls_sm3_ret(in.data(), abc.size(), out.data()), 0);
    EXPECT_EQ(to_hex(out.bytes()), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    OffsetBuffer in_long(offset, long_message);
    ASSERT_EQ(mbedtls_sm3_ret(in_long.data(), long_message.size(), out.data()), 0);
    EXPECT_EQ(out.bytes(), long_digest);
  }
}

TEST(ByteOffsets, Sm4BlockKeyAndCbc) {
  const Bytes plain = pattern(16 * 9);
  Bytes cbc_aligned(plain.size());
  {
    Sm4Context ctx;
    ASSERT_EQ(mbedtls_sm4_setkey_enc(ctx.get(), kKey.data(), 128), 0);
    unsigned char iv[16] = {};
    ASSERT_EQ(
        mbedtls_sm4_crypt_cbc(ctx.get(), MBEDTLS_SM4_ENCRYPT, plain.size(), iv, plain.data(), cbc_aligned.data()), 0);
  }
  for (size_t offset = 0; offset <= kMaxOffset; ++offset) {
    SCOPED_TRACE(offset);
    OffsetBuffer key(offset, kKey);
    // SM4 decryption applies the round keys in reverse order, so each direction has a context with
    // its own key schedule.
    Sm4Context enc, dec;
    ASSERT_EQ(mbedtls_sm4_setkey_enc(enc.get(), key.data(), 128), 0);
    ASSERT_EQ(mbedtls_sm4_setkey_dec(dec.get(), key.data(), 128), 0);

    // The published example: the key as its own plaintext.
    OffsetBuffer block(kMaxOffset - offset, kKey);
    OffsetBuffer out(offset, Bytes(16));
    ASSERT_EQ(mbedtls_sm4_crypt_ecb(enc.get(), MBEDTLS_SM4_ENCRYPT, block.data(), out.data()), 0);
    EXPECT_EQ(to_hex(out.bytes()), "681edf34d206965e86b3e94f536e4246");

    OffsetBuffer iv(offset, Bytes(16));
    OffsetBuffer in(kMaxOffset - offset, plain);
    OffsetBuffer cipher(offset, Bytes(plain.size()));
    ASSERT_EQ(
        mbedtls_sm4_crypt_cbc(enc.get(), MBEDTLS_SM4_ENCRYPT, plain.size(), iv.data(), in.data(), cipher.data()), 0);
    EXPECT_EQ(cipher.bytes(), cbc_aligned);
    // Decryption must start from the same zero IV as encryption, so it gets a fresh buffer and not
    // the one the encryption call has already had.
    OffsetBuffer iv_back(kMaxOffset - offset, Bytes(16));
    OffsetBuffer back(offset, Bytes(plain.size()));
    ASSERT_EQ(
        mbedtls_sm4_crypt_cbc(dec.get(), MBEDTLS_SM4_DECRYPT, plain.size(), iv_back.data(), cipher.data(), back.data()),
        0);
    EXPECT_EQ(back.bytes(), plain);
  }
}

TEST(ByteOffsets, Sm4GcmSealAndOpen) {
  // 149 bytes give nine full blocks and a 5-byte tail; the 21 bytes of additional data likewise
  // end in a partial block.
  const Bytes plain = pattern(16 * 9 + 5);
  const Bytes aad = pattern(21);
  const Bytes nonce = pattern(12);
  // Takes its lengths from the captured vectors, so the pointers passed in must cover
  // plain.size(), nonce.size() and aad.size() bytes, and tag 16.
  auto seal = [&](unsigned char* iv, unsigned char* add, const unsigned char* in, unsigned char* out,
                  unsigned char* tag) {
    GcmContext gcm;
    EXPECT_EQ(mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_SM4, kKey.data(), 128), 0);
    EXPECT_EQ(mbedtls_gcm_crypt_and_tag(gcm.get(), MBEDTLS_GCM_ENCRYPT, plain.size(), iv, nonce.size(), add, aad.size(),
                                        in, out, 16, tag),
              0);
  };
  // The lambda wants writable IV and additional data, hence the copies of the const vectors.
  Bytes iv0 = nonce, aad0 = aad, cipher0(plain.size()), tag0(16);
  seal(iv0.data(), aad0.data(), plain.data(), cipher0.data(), tag0.data());

  for (size_t offset = 1; offset <= kMaxOffset; ++offset) {
    SCOPED_TRACE(offset);
    OffsetBuffer iv(offset, nonce);
    OffsetBuffer add(kMaxOffset - offset, aad);
    OffsetBuffer in(offset, plain);
    OffsetBuffer out(kMaxOffset - offset, Bytes(plain.size()));
    OffsetBuffer tag(offset, Bytes(16));
    seal(iv.data(), add.data(), in.data(), out.data(), tag.data());
    EXPECT_EQ(out.bytes(), cipher0);
    EXPECT_EQ(tag.bytes(), tag0);

    GcmContext gcm;
    ASSERT_EQ(mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_SM4, kKey.data(), 128), 0);
    OffsetBuffer back(offset, Bytes(plain.size()));
    // Returns 0 only if the tag matches, so this checks the additional data and the tag as well as
    // the text.
    EXPECT_EQ(mbedtls_gcm_auth_decrypt(gcm.get(), plain.size(), iv.data(), nonce.size(), add.data(), aad.size(),
                                       tag.data(), 16, out.data(), back.data()),
              0);
    EXPECT_EQ(back.bytes(), plain);
  }
}

}  // namespace
