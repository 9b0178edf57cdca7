/*
 *  SM4 block cipher (GB/T 32907)
 */

#include "common.h"

#if defined(MBEDTLS_SM4_C)

#include "mbedtls/sm4.h"
#include "mbedtls/fastpath.h"
#include "mbedtls/platform_util.h"

#include "sm4_x86.h"

#include <string.h>

/* Encrypts and decrypts 16-byte blocks with SM4 under a 128-bit key, and builds CBC and counter
   mode on top. A set-key call must fill the context with round keys first; the decryption key is
   the same schedule in reverse order, so one block function serves both directions. The crypt
   calls only read the context. What chains one call to the next (IV, counter, stream block and
   offset) lives in the caller's buffers and is updated there, so a long message can be passed in
   pieces. */
#define SM4_ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))

/* The S-box; the only table of the cipher (four cache lines). */
static const unsigned char sm4_sbox[256] = {
    0xD6, 0x90, 0xE9, 0xFE, 0xCC, 0xE1, 0x3D, 0xB7, 0x16, 0xB6, 0x14, 0xC2, 0x28, 0xFB, 0x2C, 0x05,
    0x2B, 0x67, 0x9A, 0x76, 0x2A, 0xBE, 0x04, 0xC3, 0xAA, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9C, 0x42, 0x50, 0xF4, 0x91, 0xEF, 0x98, 0x7A, 0x33, 0x54, 0x0B, 0x43, 0xED, 0xCF, 0xAC, 0x62,
    0xE4, 0xB3, 0x1C, 0xA9, 0xC9, 0x08, 0xE8, 0x95, 0x80, 0xDF, 0x94, 0xFA, 0x75, 0x8F, 0x3F, 0xA6,
    0x47, 0x07, 0xA7, 0xFC, 0xF3, 0x73, 0x17, 0xBA, 0x83, 0x59, 0x3C, 0x19, 0xE6, 0x85, 0x4F, 0xA8,
    0x68, 0x6B, 0x81, 0xB2, 0x71, 0x64, 0xDA, 0x8B, 0xF8, 0xEB, 0x0F, 0x4B, 0x70, 0x56, 0x9D, 0x35,
    0x1E, 0x24, 0x0E, 0x5E, 0x63, 0x58, 0xD1, 0xA2, 0x25, 0x22, 0x7C, 0x3B, 0x01, 0x21, 0x78, 0x87,
    0xD4, 0x00, 0x46, 0x57, 0x9F, 0xD3, 0x27, 0x52, 0x4C, 0x36, 0x02, 0xE7, 0xA0, 0xC4, 0xC8, 0x9E,
    0xEA, 0xBF, 0x8A, 0xD2, 0x40, 0xC7, 0x38, 0xB5, 0xA3, 0xF7, 0xF2, 0xCE, 0xF9, 0x61, 0x15, 0xA1,
    0xE0, 0xAE, 0x5D, 0xA4, 0x9B, 0x34, 0x1A, 0x55, 0xAD, 0x93, 0x32, 0x30, 0xF5, 0x8C, 0xB1, 0xE3,
    0x1D, 0xF6, 0xE2, 0x2E, 0x82, 0x66, 0xCA, 0x60, 0xC0, 0x29, 0x23, 0xAB, 0x0D, 0x53, 0x4E, 0x6F,
    0xD5, 0xDB, 0x37, 0x45, 0xDE, 0xFD, 0x8E, 0x2F, 0x03, 0xFF, 0x6A, 0x72, 0x6D, 0x6C, 0x5B, 0x51,
    0x8D, 0x1B, 0xAF, 0x92, 0xBB, 0xDD, 0xBC, 0x7F, 0x11, 0xD9, 0x5C, 0x41, 0x1F, 0x10, 0x5A, 0xD8,
    0x0A, 0xC1, 0x31, 0x88, 0xA5, 0xCD, 0x7B, 0xBD, 0x2D, 0x74, 0xD0, 0x12, 0xB8, 0xE5, 0xB4, 0xB0,
    0x89, 0x69, 0x97, 0x4A, 0x0C, 0x96, 0x77, 0x7E, 0x65, 0xB9, 0xF1, 0x09, 0xC5, 0x6E, 0xC6, 0x84,
    0x18, 0xF0, 0x7D, 0xEC, 0x3A, 0xDC, 0x4D, 0x20, 0x79, 0xEE, 0x5F, 0x3E, 0xD7, 0xCB, 0x39, 0x48,
};

/* The system parameter FK. */
static const uint32_t sm4_fk[4] = { 0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC };

/* tau: the S-box on each byte of the word. */
static inline uint32_t sm4_tau(uint32_t x)
{
    /* The casts matter: a byte is promoted to signed int, and shifting a value of 0x80 or more
       left by 24 would overflow it. For x = 0 the result is 0xD6D6D6D6. */
    return ((uint32_t) sm4_sbox[x >> 24] << 24) |
           ((uint32_t) sm4_sbox[(x >> 16) & 0xFF] << 16) |
           ((uint32_t) sm4_sbox[(x >> 8) & 0xFF] << 8) |
           ((uint32_t) sm4_sbox[x & 0xFF]);
}

/* T of the rounds: tau, then the linear transform L. */
static inline uint32_t sm4_t(uint32_t x)
{
    uint32_t b = sm4_tau(x);
    /* The S-box works on each byte alone; these rotations carry its output into the other bytes of
       the word. */
    return b ^ SM4_ROTL(b, 2) ^ SM4_ROTL(b, 10) ^ SM4_ROTL(b, 18) ^ SM4_ROTL(b, 24);
}

/* T' of the key schedule: tau, then L'. */
static inline uint32_t sm4_t_key(uint32_t x)
{
    uint32_t b = sm4_tau(x);
    /* Differs from the round transform only in its rotations; swapping the two would give wrong
       round keys. */
    return b ^ SM4_ROTL(b, 13) ^ SM4_ROTL(b, 23);
}

/* CK_i: byte j is (4i + j) * 7 modulo 256, the first byte the most significant. */
static inline uint32_t sm4_ck(unsigned int i)
{
    uint32_t ck = 0;
    unsigned int j;

    for (j = 0; j < 4; j++) {
        ck = (ck << 8) | (((4 * i + j) * 7) & 0xFF);
    }
    return ck;
}

#if defined(__GNUC__)
#define SM4_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define SM4_ALWAYS_INLINE inline
#endif

/*
 * Keeps the compiler from re-associating an xor or or through v: the
 * trees below are shaped for the length of the dependency chain, and the
 * compiler would otherwise flatten them into one serial chain.
 */
#if defined(__GNUC__)
#define SM4_KEEP(v) __asm__ ("" : "+r" (v))
#else
#define SM4_KEEP(v) ((void) 0)
#endif

/*
 * One round of a single block: x ^ T(older ^ newest), where older is the
 * xor of the two older words and the round key, known a round ahead. Of a
 * serial chain of rounds (CBC encryption) only newest is late, so it goes
 * in last, the four S-box bytes are gathered in pairs and x joins the xors
 * of L instead of waiting for them.
 */
static SM4_ALWAYS_INLINE uint32_t sm4_round(uint32_t x, uint32_t older, uint32_t newest)
{
    uint32_t in, hi, lo, b, t1, t2, t3;

    SM4_KEEP(older);
    in = older ^ newest;
    hi = ((uint32_t) sm4_sbox[in >> 24] << 24) | ((uint32_t) sm4_sbox[(in >> 16) & 0xFF] << 16);
    lo = ((uint32_t) sm4_sbox[(in >> 8) & 0xFF] << 8) | ((uint32_t) sm4_sbox[in & 0xFF]);
    SM4_KEEP(hi);
    SM4_KEEP(lo);
    b = hi | lo;
    t1 = x ^ b;
    t2 = SM4_ROTL(b, 2) ^ SM4_ROTL(b, 10);
    t3 = SM4_ROTL(b, 18) ^ SM4_ROTL(b, 24);
    SM4_KEEP(t1);
    SM4_KEEP(t2);
    SM4_KEEP(t3);
    return (t1 ^ t2) ^ t3;
}

/*
 * The 32 rounds on one block held in four words, four per pass. Each round
 * takes the three newest words and the round key; the newest word comes
 * last so that the xor of the two older ones does not wait for it. The
 * result is (X35, X34, X33, X32) in x[0..3].
 */
static SM4_ALWAYS_INLINE void sm4_rounds(const uint32_t rk[MBEDTLS_SM4_ROUNDS], uint32_t x[4])
{
    uint32_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
    unsigned int i;

    for (i = 0; i < MBEDTLS_SM4_ROUNDS; i += 4) {
        x0 = sm4_round(x0, x1 ^ x2 ^ rk[i], x3);
        x1 = sm4_round(x1, x2 ^ x3 ^ rk[i + 1], x0);
        x2 = sm4_round(x2, x3 ^ x0 ^ rk[i + 2], x1);
        x3 = sm4_round(x3, x0 ^ x1 ^ rk[i + 3], x2);
    }
    x[0] = x3;
    x[1] = x2;
    x[2] = x1;
    x[3] = x0;
}

static void sm4_transform(const uint32_t rk[MBEDTLS_SM4_ROUNDS],
                          const unsigned char input[16],
                          unsigned char output[16])
{
    uint32_t x[4];

    x[0] = MBEDTLS_GET_UINT32_BE(input, 0);
    x[1] = MBEDTLS_GET_UINT32_BE(input, 4);
    x[2] = MBEDTLS_GET_UINT32_BE(input, 8);
    x[3] = MBEDTLS_GET_UINT32_BE(input, 12);
    sm4_rounds(rk, x);
    MBEDTLS_PUT_UINT32_BE(x[0], output, 0);
    MBEDTLS_PUT_UINT32_BE(x[1], output, 4);
    MBEDTLS_PUT_UINT32_BE(x[2], output, 8);
    MBEDTLS_PUT_UINT32_BE(x[3], output, 12);
}

/*
 * The same rounds on two independent blocks at once (ECB over many blocks,
 * CBC decryption, counter mode): the two chains of dependent look-ups
 * overlap.
 */
static void sm4_transform2(const uint32_t rk[MBEDTLS_SM4_ROUNDS],
                           const unsigned char input[32],
                           unsigned char output[32])
{
    uint32_t a0 = MBEDTLS_GET_UINT32_BE(input, 0);
    uint32_t a1 = MBEDTLS_GET_UINT32_BE(input, 4);
    uint32_t a2 = MBEDTLS_GET_UINT32_BE(input, 8);
    uint32_t a3 = MBEDTLS_GET_UINT32_BE(input, 12);
    uint32_t b0 = MBEDTLS_GET_UINT32_BE(input, 16);
    uint32_t b1 = MBEDTLS_GET_UINT32_BE(input, 20);
    uint32_t b2 = MBEDTLS_GET_UINT32_BE(input, 24);
    uint32_t b3 = MBEDTLS_GET_UINT32_BE(input, 28);
    unsigned int i;

    for (i = 0; i < MBEDTLS_SM4_ROUNDS; i += 4) {
        a0 ^= sm4_t((a1 ^ a2 ^ rk[i]) ^ a3);
        b0 ^= sm4_t((b1 ^ b2 ^ rk[i]) ^ b3);
        a1 ^= sm4_t((a2 ^ a3 ^ rk[i + 1]) ^ a0);
        b1 ^= sm4_t((b2 ^ b3 ^ rk[i + 1]) ^ b0);
        a2 ^= sm4_t((a3 ^ a0 ^ rk[i + 2]) ^ a1);
        b2 ^= sm4_t((b3 ^ b0 ^ rk[i + 2]) ^ b1);
        a3 ^= sm4_t((a0 ^ a1 ^ rk[i + 3]) ^ a2);
        b3 ^= sm4_t((b0 ^ b1 ^ rk[i + 3]) ^ b2);
    }

    MBEDTLS_PUT_UINT32_BE(a3, output, 0);
    MBEDTLS_PUT_UINT32_BE(a2, output, 4);
    MBEDTLS_PUT_UINT32_BE(a1, output, 8);
    MBEDTLS_PUT_UINT32_BE(a0, output, 12);
    MBEDTLS_PUT_UINT32_BE(b3, output, 16);
    MBEDTLS_PUT_UINT32_BE(b2, output, 20);
    MBEDTLS_PUT_UINT32_BE(b1, output, 24);
    MBEDTLS_PUT_UINT32_BE(b0, output, 28);
}

/* r = a ^ b over n bytes, n a multiple of 16; r may be a or b. */
static inline void sm4_xor(unsigned char *r, const unsigned char *a,
                           const unsigned char *b, size_t n)
{
    size_t i;

    for (i = 0; i < n; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        x ^= y;
        memcpy(r + i, &x, 8);
    }
}

/* Blocks handed to the multi-block path at once by the modes. */
#define SM4_BATCH_BLOCKS 32

/* The multi-block path this CPU offers, 0 if none (or switched off). */
static inline unsigned sm4_fast_paths(void)
{
#if defined(MBEDTLS_SM4_X86)
    return mbedtls_fastpath_get() & (MBEDTLS_FASTPATH_SM4_AESNI | MBEDTLS_FASTPATH_SM4_VAES);
#else
    return 0;
#endif
}

/* Independent blocks: the multi-block path, or two at a time portably. */
static void sm4_crypt_blocks(unsigned paths, const uint32_t rk[MBEDTLS_SM4_ROUNDS],
                             size_t blocks, const unsigned char *input,
                             unsigned char *output)
{
#if defined(MBEDTLS_SM4_X86)
    if (paths != 0) {
        size_t done = mbedtls_sm4_x86_crypt_blocks(paths, rk, blocks, input, output);
        blocks -= done;
        input += 16 * done;
        output += 16 * done;
    }
#else
    (void) paths;
#endif
    for (; blocks >= 2; blocks -= 2, input += 32, output += 32) {
        sm4_transform2(rk, input, output);
    }
    if (blocks > 0) {
        sm4_transform(rk, input, output);
    }
}

/* Leaves the context without a usable key; one of the set-key functions has to run before any
   crypt call. */
void mbedtls_sm4_init(mbedtls_sm4_context *ctx)
{
    memset(ctx, 0, sizeof(mbedtls_sm4_context));
}

void mbedtls_sm4_free(mbedtls_sm4_context *ctx)
{
    if (ctx == NULL) {
        return;
    }

    /* The round keys are enough to decrypt without the original key, so they are wiped like the
       key itself. */
    mbedtls_platform_zeroize(ctx, sizeof(mbedtls_sm4_context));
}

int mbedtls_sm4_setkey_enc(mbedtls_sm4_context *ctx,
                           const unsigned char *key,
                           unsigned int keybits)
{
    uint32_t k0, k1, k2, k3;
    unsigned int i;

    /* Checked before the context is touched, so a rejected length leaves an earlier key schedule
       in place. */
    if (keybits != 128) {
        return MBEDTLS_ERR_SM4_INVALID_KEY_LENGTH;
    }

    k0 = MBEDTLS_GET_UINT32_BE(key, 0) ^ sm4_fk[0];
    k1 = MBEDTLS_GET_UINT32_BE(key, 4) ^ sm4_fk[1];
    k2 = MBEDTLS_GET_UINT32_BE(key, 8) ^ sm4_fk[2];
    k3 = MBEDTLS_GET_UINT32_BE(key, 12) ^ sm4_fk[3];

    for (i = 0; i < MBEDTLS_SM4_ROUNDS; i += 4) {
        /* The assignments run right to left: k0 is updated first, then the new value is stored as
           the round key. The next line already uses the new k0, so these four lines cannot be
           reordered. */
        ctx->rk[i]     = k0 ^= sm4_t_key(k1 ^ k2 ^ k3 ^ sm4_ck(i));
        ctx->rk[i + 1] = k1 ^= sm4_t_key(k2 ^ k3 ^ k0 ^ sm4_ck(i + 1));
        ctx->rk[i + 2] = k2 ^= sm4_t_key(k3 ^ k0 ^ k1 ^ sm4_ck(i + 2));
        ctx->rk[i + 3] = k3 ^= sm4_t_key(k0 ^ k1 ^ k2 ^ sm4_ck(i + 3));
    }

    return 0;
}

int mbedtls_sm4_setkey_dec(mbedtls_sm4_context *ctx,
                           const unsigned char *key,
                           unsigned int keybits)
{
    int ret;
    unsigned int i;

    if ((ret = mbedtls_sm4_setkey_enc(ctx, key, keybits)) != 0) {
        return ret;
    }

    /* Stops at the middle, since going further would swap the pairs back. The first pass exchanges
       rk[0] and rk[31], the last rk[15] and rk[16]. */
    for (i = 0; i < MBEDTLS_SM4_ROUNDS / 2; i++) {
        uint32_t t = ctx->rk[i];
        ctx->rk[i] = ctx->rk[MBEDTLS_SM4_ROUNDS - 1 - i];
        ctx->rk[MBEDTLS_SM4_ROUNDS - 1 - i] = t;
    }

    return 0;
}

int mbedtls_sm4_crypt_ecb(mbedtls_sm4_context *ctx,
                          int mode,
                          const unsigned char input[MBEDTLS_SM4_BLOCKSIZE],
                          unsigned char output[MBEDTLS_SM4_BLOCKSIZE])
{
    (void) mode;
    sm4_transform(ctx->rk, input, output);
    return 0;
}

int mbedtls_sm4_crypt_ecb_blocks(mbedtls_sm4_context *ctx,
                                 size_t blocks,
                                 const unsigned char *input,
                                 unsigned char *output)
{
    sm4_crypt_blocks(sm4_fast_paths(), ctx->rk, blocks, input, output);
    return 0;
}

int mbedtls_sm4_crypt_ctr32_blocks(mbedtls_sm4_context *ctx,
                                   size_t blocks,
                                   unsigned char counter[MBEDTLS_SM4_BLOCKSIZE],
                                   const unsigned char *input,
                                   unsigned char *output)
{
    unsigned char counters[16 * SM4_BATCH_BLOCKS];
    unsigned char stream[16 * SM4_BATCH_BLOCKS];
    const unsigned paths = sm4_fast_paths();
    uint32_t last = MBEDTLS_GET_UINT32_BE(counter, 12);

#if defined(MBEDTLS_SM4_X86)
    if (paths != 0 && blocks >= 3) {
        mbedtls_sm4_x86_ctr32(paths, ctx->rk, blocks, counter, input, output, NULL);
        MBEDTLS_PUT_UINT32_BE(last + (uint32_t) blocks, counter, 12);
        return 0;
    }
#endif
    while (blocks > 0) {
        size_t n = blocks < SM4_BATCH_BLOCKS ? blocks : SM4_BATCH_BLOCKS;
        size_t i;

        for (i = 0; i < n; i++) {
            memcpy(counters + 16 * i, counter, 12);
            MBEDTLS_PUT_UINT32_BE(last + (uint32_t) i, counters, 16 * i + 12);
        }
        sm4_crypt_blocks(paths, ctx->rk, n, counters, stream);
        sm4_xor(output, input, stream, 16 * n);
        last += (uint32_t) n;
        blocks -= n;
        input += 16 * n;
        output += 16 * n;
    }
    MBEDTLS_PUT_UINT32_BE(last, counter, 12);
    mbedtls_platform_zeroize(stream, sizeof(stream));
    return 0;
}

#if defined(MBEDTLS_CIPHER_MODE_CBC)
int mbedtls_sm4_crypt_cbc(mbedtls_sm4_context *ctx,
                          int mode,
                          size_t length,
                          unsigned char iv[MBEDTLS_SM4_BLOCKSIZE],
                          const unsigned char *input,
                          unsigned char *output)
{
    unsigned char next_iv[16];
    unsigned char plain[16 * SM4_BATCH_BLOCKS];
    unsigned paths;

    if (length % MBEDTLS_SM4_BLOCKSIZE != 0) {
        return MBEDTLS_ERR_SM4_INVALID_INPUT_LENGTH;
    }

    if (mode != MBEDTLS_SM4_DECRYPT) {
        /* The chain stays in registers from block to block. */
        uint32_t x[4];

        x[0] = MBEDTLS_GET_UINT32_BE(iv, 0);
        x[1] = MBEDTLS_GET_UINT32_BE(iv, 4);
        x[2] = MBEDTLS_GET_UINT32_BE(iv, 8);
        x[3] = MBEDTLS_GET_UINT32_BE(iv, 12);
        while (length > 0) {
            x[0] ^= MBEDTLS_GET_UINT32_BE(input, 0);
            x[1] ^= MBEDTLS_GET_UINT32_BE(input, 4);
            x[2] ^= MBEDTLS_GET_UINT32_BE(input, 8);
            x[3] ^= MBEDTLS_GET_UINT32_BE(input, 12);
            sm4_rounds(ctx->rk, x);
            MBEDTLS_PUT_UINT32_BE(x[0], output, 0);
            MBEDTLS_PUT_UINT32_BE(x[1], output, 4);
            MBEDTLS_PUT_UINT32_BE(x[2], output, 8);
            MBEDTLS_PUT_UINT32_BE(x[3], output, 12);
            input  += 16;
            output += 16;
            length -= 16;
        }
        MBEDTLS_PUT_UINT32_BE(x[0], iv, 0);
        MBEDTLS_PUT_UINT32_BE(x[1], iv, 4);
        MBEDTLS_PUT_UINT32_BE(x[2], iv, 8);
        MBEDTLS_PUT_UINT32_BE(x[3], iv, 12);
        return 0;
    }

    /* Decryption: the blocks are independent, many at a time. Each batch
     * is decrypted whole before any output is written, and the chaining
     * runs from the last block back, so input and output may be one buffer. */
    paths = sm4_fast_paths();
    while (length > 0) {
        size_t blocks = length / 16 < SM4_BATCH_BLOCKS ? length / 16 : SM4_BATCH_BLOCKS;
        size_t bytes = 16 * blocks;
        size_t i;

        sm4_crypt_blocks(paths, ctx->rk, blocks, input, plain);
        memcpy(next_iv, input + bytes - 16, 16);
        for (i = bytes - 16; i > 0; i -= 16) {
            sm4_xor(output + i, plain + i, input + i - 16, 16);
        }
        sm4_xor(output, plain, iv, 16);
        memcpy(iv, next_iv, 16);
        input  += bytes;
        output += bytes;
        length -= bytes;
    }

    mbedtls_platform_zeroize(plain, sizeof(plain));
    return 0;
}
#endif /* MBEDTLS_CIPHER_MODE_CBC */

#if defined(MBEDTLS_CIPHER_MODE_CTR)
/* The counter block as a 128-bit big-endian number, plus one. */
static inline void sm4_ctr_increment(unsigned char counter[16])
{
    int i;

    for (i = 15; i >= 0; i--) {
        if (++counter[i] != 0) {
            break;
        }
    }
}

int mbedtls_sm4_crypt_ctr(mbedtls_sm4_context *ctx,
                          size_t length,
                          size_t *nc_off,
                          unsigned char nonce_counter[MBEDTLS_SM4_BLOCKSIZE],
                          unsigned char stream_block[MBEDTLS_SM4_BLOCKSIZE],
                          const unsigned char *input,
                          unsigned char *output)
{
    unsigned char counters[16 * SM4_BATCH_BLOCKS];
    unsigned char stream[16 * SM4_BATCH_BLOCKS];
    size_t n = *nc_off;

    if (n > 15) {
        return MBEDTLS_ERR_SM4_INVALID_INPUT_LENGTH;
    }

    /* Use up what is left of the current stream block. */
    while (n != 0 && length > 0) {
        *output++ = *input++ ^ stream_block[n];
        n = (n + 1) & 0x0F;
        length--;
    }

    /* Whole blocks, many at a time; the last stream block is kept as the
     * byte-by-byte rule would leave it. */
    if (length >= 16) {
        const unsigned paths = sm4_fast_paths();
        uint64_t hi = MBEDTLS_GET_UINT64_BE(nonce_counter, 0);
        uint64_t lo = MBEDTLS_GET_UINT64_BE(nonce_counter, 8);

        while (length >= 16) {
            size_t blocks = length / 16;

#if defined(MBEDTLS_SM4_X86)
            if (paths != 0 && blocks >= 3) {
                /* The vector path adds to the last word only: stop where
                 * that word wraps, and carry by hand. */
                uint64_t to_wrap = 0x100000000ull - (lo & 0xFFFFFFFFu);
                if (blocks > to_wrap) {
                    blocks = (size_t) to_wrap;
                }
                mbedtls_sm4_x86_ctr32(paths, ctx->rk, blocks, nonce_counter, input, output,
                                      stream_block);
            } else
#else
            (void) paths;
#endif
            {
                uint64_t h = hi, l = lo;
                size_t i;

                if (blocks > SM4_BATCH_BLOCKS) {
                    blocks = SM4_BATCH_BLOCKS;
                }
                for (i = 0; i < blocks; i++) {
                    MBEDTLS_PUT_UINT64_BE(h, counters, 16 * i);
                    MBEDTLS_PUT_UINT64_BE(l, counters, 16 * i + 8);
                    h += (++l == 0);
                }
                sm4_crypt_blocks(0, ctx->rk, blocks, counters, stream);
                sm4_xor(output, input, stream, 16 * blocks);
                memcpy(stream_block, stream + 16 * (blocks - 1), 16);
            }
            lo += blocks;
            hi += (lo < blocks);
            MBEDTLS_PUT_UINT64_BE(hi, nonce_counter, 0);
            MBEDTLS_PUT_UINT64_BE(lo, nonce_counter, 8);
            input  += 16 * blocks;
            output += 16 * blocks;
            length -= 16 * blocks;
        }
        mbedtls_platform_zeroize(stream, sizeof(stream));
    }

    while (length > 0) {
        if (n == 0) {
            sm4_transform(ctx->rk, nonce_counter, stream_block);
            sm4_ctr_increment(nonce_counter);
        }
        *output++ = *input++ ^ stream_block[n];
        n = (n + 1) & 0x0F;
        length--;
    }

    *nc_off = n;
    return 0;
}
#endif /* MBEDTLS_CIPHER_MODE_CTR */

#endif /* MBEDTLS_SM4_C */
