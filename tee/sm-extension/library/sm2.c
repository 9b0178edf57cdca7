/*
 *  SM2 elliptic-curve public-key cryptography (GB/T 32918): signatures,
 *  public-key encryption, its key-derivation function and the identity
 *  hash Z.
 */

#include "common.h"

#if defined(MBEDTLS_SM2_C)

#include "mbedtls/sm2.h"
#include "mbedtls/asn1.h"
#include "mbedtls/asn1write.h"
#include "mbedtls/bignum.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/error.h"
#include "mbedtls/platform_util.h"

#include "mbedtls/constant_time.h"

#include "sm2p256.h"

#if defined(MBEDTLS_PLATFORM_C)
#include "mbedtls/platform.h"
#else
#include <stdlib.h>
/* Without the platform module the library's allocator names map straight to the C runtime, so the
   code below can use one spelling in both builds. */
#define mbedtls_calloc calloc
#define mbedtls_free   free
#endif

#include <string.h>

/* How many nonce candidates are tested before giving up. */
#define SM2_NONCE_CANDIDATES 30

/* The library's usual generator callback: its own context first, then the buffer and the number of
   bytes to fill, with 0 for success. */
typedef int (*sm2_rng_t)(void *, unsigned char *, size_t);

/* Rounds the field size up to whole bytes: 256 bits give (256 + 7) / 8 = 32, and 521 bits give 528
   / 8 = 66. The KDF input, C3 and Z depend on this fixed width. */
static size_t sm2_field_len(const mbedtls_ecp_group *grp)
{
    return (grp->pbits + 7) / 8;
}

/* R = [k]P: the dedicated arithmetic on sm2p256r1 (constant time, needing
 * no generator for blinding), the library's on every other curve. */
static int sm2_mul(mbedtls_ecp_group *grp, mbedtls_ecp_point *R,
                   const mbedtls_mpi *k, const mbedtls_ecp_point *P,
                   sm2_rng_t f_rng, void *p_rng)
{
    /* The dedicated routine takes no generator, so f_rng and p_rng matter on the other curves
       alone. */
    if (mbedtls_sm2p256_applies(grp)) {
        return mbedtls_sm2p256_mul(grp, R, k, P);
    }
    return mbedtls_ecp_mul(grp, R, k, P, f_rng, p_rng);
}

/* R = [m]P + [n]Q for public m and n. */
static int sm2_muladd(mbedtls_ecp_group *grp, mbedtls_ecp_point *R,
                      const mbedtls_mpi *m, const mbedtls_ecp_point *P,
                      const mbedtls_mpi *n, const mbedtls_ecp_point *Q)
{
    /* Do not pass a secret scalar here. The callers give signature values in verification, and 1
       and x_bar in the key exchange, which come from points sent in the clear. */
    if (mbedtls_sm2p256_applies(grp)) {
        return mbedtls_sm2p256_muladd(grp, R, m, P, n, Q);
    }
    return mbedtls_ecp_muladd(grp, R, m, P, n, Q);
}

/* r = (a + b * c) mod n: in constant time on sm2p256r1, with the library's
 * numbers on every other curve and for numbers the dedicated code does not
 * take. */
static int sm2_scalar_muladd(const mbedtls_ecp_group *grp, mbedtls_mpi *r,
                             const mbedtls_mpi *a, const mbedtls_mpi *b,
                             const mbedtls_mpi *c)
{
    /* This start value means "not computed yet". It survives on curves without dedicated code and
       is what that code returns for numbers it does not take, so both cases reach the general
       path; another result, success or failure, is final. */
    int ret = MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;

    if (mbedtls_sm2p256_applies(grp)) {
        ret = mbedtls_sm2p256_scalar_muladd(r, a, b, c);
    }
    if (ret != MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE) {
        return ret;
    }
    /* r is the accumulator from the first step, so it must not be the same number as a: the
       product would overwrite a before it is added. */
    MBEDTLS_MPI_CHK(mbedtls_mpi_mul_mpi(r, b, c));
    MBEDTLS_MPI_CHK(mbedtls_mpi_add_mpi(r, r, a));
    MBEDTLS_MPI_CHK(mbedtls_mpi_mod_mpi(r, r, &grp->N));

cleanup:
    return ret;
}

void mbedtls_sm2_init(mbedtls_ecp_keypair *key)
{
    /* An SM2 key is an ordinary library key pair. The caller still has to load the group and the
       key before signing or decrypting with it. */
    mbedtls_ecp_keypair_init(key);
}

void mbedtls_sm2_free(mbedtls_ecp_keypair *key)
{
    if (key == NULL) {
        return;
    }
    /* Freeing an mpi wipes its limbs. */
    mbedtls_ecp_keypair_free(key);
}

/*
 * The nonce k: ceil(nbits / 8) bytes of the generator, big-endian, shifted
 * down to nbits bits, kept when 1 <= k <= n - 1. After the last rejected
 * candidate one more draw is made and not tested.
 */
static int sm2_get_rand(const mbedtls_ecp_group *grp, mbedtls_mpi *k,
                        sm2_rng_t f_rng, void *p_rng)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    /* For a 256-bit order 32 bytes are drawn and the shift is 0. For a 521-bit order 66 bytes hold
       528 bits, so the shift by 7 leaves 521. Without it nearly every candidate would be above n. */
    const size_t n_size = (grp->nbits + 7) / 8;
    unsigned below_n;
    int tries;

    for (tries = 0;; tries++) {
        MBEDTLS_MPI_CHK(mbedtls_mpi_fill_random(k, n_size, f_rng, p_rng));
        MBEDTLS_MPI_CHK(mbedtls_mpi_shift_r(k, 8 * n_size - grp->nbits));
        /* With tries counting from 0, candidates 0 to 29 are tested and the 31st draw ends in the
           error. A test that consumes a fixed generator stream sees that extra draw too. */
        if (tries == SM2_NONCE_CANDIDATES) {
            return MBEDTLS_ERR_SM2_RANDOM_FAILED;
        }
        /* The constant-time comparison refuses numbers with different limb counts, so k is widened
           to the limb count of n first. */
        MBEDTLS_MPI_CHK(mbedtls_mpi_grow(k, grp->N.n));
        MBEDTLS_MPI_CHK(mbedtls_mpi_lt_mpi_ct(k, &grp->N, &below_n));
        /* Both bounds matter: k = 0 has no usable point, and reducing a larger value modulo n
           instead of rejecting it would make small nonces more likely, which over many signatures
           gives away the private key. */
        if (below_n && mbedtls_mpi_cmp_int(k, 1) >= 0) {
            return 0;
        }
    }

cleanup:
    return ret;
}

/* Writes X as a big-endian field of the group's byte length. */
static int sm2_write_field(const mbedtls_mpi *X, unsigned char **p, size_t len)
{
    /* Pads with leading zeros and fails when X needs more than len bytes. The cursor moves on in
       both cases, so callers check the result before using what follows. */
    int ret = mbedtls_mpi_write_binary(X, *p, len);
    *p += len;
    return ret;
}

/*
 * s = ((1 + d)^-1 * (k - r * d)) mod n, the inverse blinded by a random b:
 * ((1 + d) * b)^-1 * b. For d = n - 1 the inversion fails.
 */
static int sm2_compute_s(const mbedtls_ecp_group *grp, mbedtls_mpi *s,
                         const mbedtls_mpi *d, const mbedtls_mpi *k,
                         const mbedtls_mpi *r, sm2_rng_t f_rng, void *p_rng)
{
    /* Small numbers show the blinding: with n = 7, d = 2 and b = 3, (1 + d) * b = 9 mod 7 = 2,
       whose inverse is 4, and 4 * 3 mod 7 = 5, which is the inverse of 1 + d = 3. With k = 5 and r
       = 3, k - r * d = -1 becomes 6, so s = 5 * 6 mod 7 = 2. */
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    mbedtls_mpi b, inv, u;

    mbedtls_mpi_init(&b);
    mbedtls_mpi_init(&inv);
    mbedtls_mpi_init(&u);

    /* A private key drawn for the group lies in 1 to n - 1, so b has an inverse modulo the prime n
       and cancels out exactly. */
    MBEDTLS_MPI_CHK(mbedtls_ecp_gen_privkey(grp, &b, f_rng, p_rng));
    if (mbedtls_sm2p256_applies(grp)) {
        ret = mbedtls_sm2p256_sign_s(s, d, k, r, &b);
        /* Only "unavailable" falls through to the general arithmetic; a real failure of the
           dedicated code must not be hidden by a second attempt. */
        if (ret != MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE) {
            goto cleanup;
        }
    }
    MBEDTLS_MPI_CHK(mbedtls_mpi_add_int(&inv, d, 1));
    /* The blinding factor has to go in before the inversion, so that the variable-time inverse
       works on a random number and not on 1 + d itself. */
    MBEDTLS_MPI_CHK(mbedtls_mpi_mul_mpi(&inv, &inv, &b));
    MBEDTLS_MPI_CHK(mbedtls_mpi_mod_mpi(&inv, &inv, &grp->N));
    MBEDTLS_MPI_CHK(mbedtls_mpi_inv_mod(&inv, &inv, &grp->N));
    MBEDTLS_MPI_CHK(mbedtls_mpi_mul_mpi(&inv, &inv, &b));
    MBEDTLS_MPI_CHK(mbedtls_mpi_mod_mpi(&inv, &inv, &grp->N));

    MBEDTLS_MPI_CHK(mbedtls_mpi_mul_mpi(&u, r, d));
    /* The difference is usually negative because r * d is far larger than k. The library's modulo
       brings it back into 0 to n - 1. */
    MBEDTLS_MPI_CHK(mbedtls_mpi_sub_mpi(&u, k, &u));
    MBEDTLS_MPI_CHK(mbedtls_mpi_mod_mpi(&u, &u, &grp->N));

    MBEDTLS_MPI_CHK(mbedtls_mpi_mul_mpi(s, &inv, &u));
    MBEDTLS_MPI_CHK(mbedtls_mpi_mod_mpi(s, s, &grp->N));

cleanup:
    /* Freeing also wipes these numbers. From u and r, together with the nonce, the private key
       could be computed. */
    mbedtls_mpi_free(&b);
    mbedtls_mpi_free(&inv);
    mbedtls_mpi_free(&u);
    return ret;
}

/* The signature (r, s) of the digest e (hlen bytes) with the private d. */
static int sm2_sign_raw(mbedtls_ecp_group *grp, mbedtls_mpi *r, mbedtls_mpi *s,
                        const mbedtls_mpi *d, const unsigned char *hash,
                        size_t hlen, sm2_rng_t f_rng, void *p_rng)
{
    /* Draws a nonce, derives r from the x-coordinate of [k]G and then s, and starts again with a
       fresh nonce when a value would be unusable. The two outputs are valid only when 0 is
       returned, as rejected rounds leave values in them. */
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    mbedtls_mpi e, k, rk;
    mbedtls_ecp_point kG;

    mbedtls_mpi_init(&e);
    mbedtls_mpi_init(&k);
    mbedtls_mpi_init(&rk);
    mbedtls_ecp_point_init(&kG);

    /* The whole digest is the number e, whatever the order's length. */
    MBEDTLS_MPI_CHK(mbedtls_mpi_read_binary(&e, hash, hlen));

    for (;;) {
        MBEDTLS_MPI_CHK(sm2_get_rand(grp, &k, f_rng, p_rng));
        MBEDTLS_MPI_CHK(sm2_mul(grp, &kG, &k, &grp->G, NULL, NULL));

        MBEDTLS_MPI_CHK(mbedtls_mpi_add_mpi(r, &e, &kG.X));
        MBEDTLS_MPI_CHK(mbedtls_mpi_mod_mpi(r, r, &grp->N));
        /* With r = 0 the private key would drop out of k - r * d, and the verifier rejects r below
           1 anyway. */
        if (mbedtls_mpi_cmp_int(r, 0) == 0) {
            continue;
        }
        /* The sum is left unreduced on purpose. Both numbers lie in 1 to n - 1, so it is at most
           2n - 2 and n is the one multiple of n it can equal. */
        MBEDTLS_MPI_CHK(mbedtls_mpi_add_mpi(&rk, r, &k));
        /* If r + k = n then k = -r modulo n, and s = (1 + d)^-1 * (-r - r * d) = -r. The
           verifier's t = r + s would be 0, which it refuses. */
        if (mbedtls_mpi_cmp_mpi(&rk, &grp->N) == 0) {
            continue;
        }

        MBEDTLS_MPI_CHK(sm2_compute_s(grp, s, d, &k, r, f_rng, p_rng));
        /* A zero s is outside the verifier's range, so the round is repeated, including a new
           nonce. */
        if (mbedtls_mpi_cmp_int(s, 0) != 0) {
            break;
        }
    }

cleanup:
    mbedtls_mpi_free(&e);
    mbedtls_mpi_free(&k);
    mbedtls_mpi_free(&rk);
    mbedtls_ecp_point_free(&kG);
    return ret;
}

/* SEQUENCE { INTEGER r, INTEGER s }, built backwards in a work area. */
static int sm2_signature_to_asn1(const mbedtls_mpi *r, const mbedtls_mpi *s,
                                 unsigned char *sig, size_t *slen)
{
    /* The ASN.1 macro returns from the function at once on an error, so sig and slen are written
       only after the whole structure has been built. */
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    /* DER is written from the end towards the front because a header needs the length of what
       follows it. For a 256-bit order each integer takes at most 2 + 33 bytes, the 33rd being a
       zero in front of a set top bit, so the total is at most 70 + 2 = 72. */
    unsigned char buf[MBEDTLS_ECDSA_MAX_LEN] = { 0 };
    unsigned char *p = buf + sizeof(buf);
    size_t len = 0;

    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_mpi(&p, buf, s));
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_mpi(&p, buf, r));
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_len(&p, buf, len));
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_tag(&p, buf,
                                                     MBEDTLS_ASN1_CONSTRUCTED |
                                                     MBEDTLS_ASN1_SEQUENCE));

    memcpy(sig, p, len);
    *slen = len;
    return 0;
}

/* Signs the digest as given: Z is not added here, so a caller wanting the standard message
   signature first runs mbedtls_sm2_hash_z and mbedtls_sm2_hash_e. The digest length follows from
   md_alg, so hash must hold that many bytes. There is no capacity argument: sig needs room for the
   longest signature of the group. */
int mbedtls_sm2_sign_asn1(mbedtls_ecp_keypair *key, mbedtls_md_type_t md_alg,
                          const unsigned char *hash,
                          unsigned char *sig, size_t *slen,
                          sm2_rng_t f_rng, void *p_rng)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    const mbedtls_md_info_t *md_info = mbedtls_md_info_from_type(md_alg);
    mbedtls_mpi r, s;

    /* This return comes before r and s are initialised, so it must not go through the cleanup
       label. */
    if (md_info == NULL) {
        return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
    }

    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);

    MBEDTLS_MPI_CHK(sm2_sign_raw(&key->grp, &r, &s, &key->d, hash,
                                 mbedtls_md_get_size(md_info),
                                 f_rng, p_rng));
    MBEDTLS_MPI_CHK(sm2_signature_to_asn1(&r, &s, sig, slen));

cleanup:
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    return ret;
}

/* The checks of a parsed signature (r, s) of the digest e under Q. */
static int sm2_verify_raw(mbedtls_ecp_group *grp, const mbedtls_ecp_point *Q,
                          const unsigned char *hash, size_t hlen,
                          const mbedtls_mpi *r, const mbedtls_mpi *s)
{
    /* The equation works because s = (1 + d)^-1 * (k - r * d) gives s + (r + s) * d = k modulo n,
       so [s]G + [t]Q is the signer's [k]G. With n = 7, d = 2, k = 5, r = 3 and s = 2: t = 5 and 2
       + 5 * 2 = 12 mod 7 = 5, which is k. */
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    mbedtls_mpi e, t, R;
    mbedtls_ecp_point P;

    /* Out-of-range values are refused rather than reduced; otherwise r and r + n would be two
       encodings of one signature. The check runs before the numbers below are initialised, hence
       the direct return. */
    if (mbedtls_mpi_cmp_int(r, 1) < 0 || mbedtls_mpi_cmp_mpi(r, &grp->N) >= 0 ||
        mbedtls_mpi_cmp_int(s, 1) < 0 || mbedtls_mpi_cmp_mpi(s, &grp->N) >= 0) {
        return MBEDTLS_ERR_SM2_VERIFY_RANGE;
    }

    mbedtls_mpi_init(&e);
    mbedtls_mpi_init(&t);
    mbedtls_mpi_init(&R);
    mbedtls_ecp_point_init(&P);

    MBEDTLS_MPI_CHK(mbedtls_mpi_add_mpi(&t, r, s));
    MBEDTLS_MPI_CHK(mbedtls_mpi_mod_mpi(&t, &t, &grp->N));
    /* With t = 0 the public key would vanish from [s]G + [t]Q and the result would say nothing
       about the signer. */
    if (mbedtls_mpi_cmp_int(&t, 0) == 0) {
        ret = MBEDTLS_ERR_SM2_VERIFY_ZERO;
        goto cleanup;
    }

    /* (x1', y1') = [s]G + [t]Q */
    MBEDTLS_MPI_CHK(sm2_muladd(grp, &P, s, &grp->G, &t, Q));
    /* The point at infinity has no x1'. */
    if (mbedtls_ecp_is_zero(&P)) {
        ret = MBEDTLS_ERR_SM2_VERIFY_FAILED;
        goto cleanup;
    }

    MBEDTLS_MPI_CHK(mbedtls_mpi_read_binary(&e, hash, hlen));
    /* This repeats the signer's r = (e + x1) mod n. The sum can exceed n, so it has to be reduced
       before it is compared with r. */
    MBEDTLS_MPI_CHK(mbedtls_mpi_add_mpi(&R, &e, &P.X));
    MBEDTLS_MPI_CHK(mbedtls_mpi_mod_mpi(&R, &R, &grp->N));
    if (mbedtls_mpi_cmp_mpi(&R, r) != 0) {
        ret = MBEDTLS_ERR_SM2_VERIFY_FAILED;
    }

cleanup:
    mbedtls_mpi_free(&e);
    mbedtls_mpi_free(&t);
    mbedtls_mpi_free(&R);
    mbedtls_ecp_point_free(&P);
    return ret;
}

/*
 * The outer SEQUENCE of a signature or ciphertext, which must end exactly at
 * the end of the input; the errors are those of the library's ECDSA
 * signature parsing.
 */
static int sm2_open_sequence(unsigned char **p, const unsigned char *end)
{
    /* On success *p stands at the first content byte. The caller then parses up to the same end
       pointer, which the check below has shown to be the end of the SEQUENCE as well. */
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    size_t len;

    if ((ret = mbedtls_asn1_get_tag(p, end, &len,
                                    MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE)) != 0) {
        /* The library's error scheme adds a low-level ASN.1 code to a high-level module code, so
           both stay readable in the one returned number. */
        return ret + MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    }
    if (*p + len != end) {
        return MBEDTLS_ERROR_ADD(MBEDTLS_ERR_ECP_BAD_INPUT_DATA,
                                 MBEDTLS_ERR_ASN1_LENGTH_MISMATCH);
    }
    return 0;
}

/* The order of the checks decides which error a caller sees: broken DER first, then an unknown
   hash or wrong digest length, then the signature itself, and trailing bytes last. A wrong
   signature with trailing bytes therefore reports the verification error. */
int mbedtls_sm2_verify_asn1(mbedtls_ecp_keypair *key, mbedtls_md_type_t md_alg,
                            const unsigned char *hash, size_t hlen,
                            const unsigned char *sig, size_t slen)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    /* The cast is needed because the ASN.1 readers take a non-const cursor; the signature is only
       read. */
    unsigned char *p = (unsigned char *) sig;
    const unsigned char *end = sig + slen;
    const mbedtls_md_info_t *md_info;
    mbedtls_mpi r, s;

    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);

    if ((ret = sm2_open_sequence(&p, end)) != 0) {
        goto cleanup;
    }
    if ((ret = mbedtls_asn1_get_mpi(&p, end, &r)) != 0 ||
        (ret = mbedtls_asn1_get_mpi(&p, end, &s)) != 0) {
        ret += MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
        goto cleanup;
    }

    md_info = mbedtls_md_info_from_type(md_alg);
    /* The caller's hlen must match the algorithm exactly, since e is read from all hlen bytes and
       a shorter or longer digest would be a different number. */
    if (md_info == NULL || hlen != mbedtls_md_get_size(md_info)) {
        ret = MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
        goto cleanup;
    }

    if ((ret = sm2_verify_raw(&key->grp, &key->Q, hash, hlen, &r, &s)) != 0) {
        goto cleanup;
    }

    /* A valid signature with more bytes behind it inside the SEQUENCE. */
    if (p != end) {
        ret = MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH;
    }

cleanup:
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    return ret;
}

/* Output block i is H(z || i) with i as 32 bits big-endian, counting from 1. With a 32-byte hash
   and klen = 70, counters 1, 2 and 3 give 32, 32 and 6 bytes. The caller sets up md_ctx beforehand
   and may reuse it, as each block restarts it. For klen = 0 nothing is written and the result is
   0. */
int mbedtls_sm2_pbkdf2(mbedtls_md_context_t *md_ctx,
                       const unsigned char *z, size_t zlen,
                       uint32_t klen, unsigned char *out)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    const size_t hlen = mbedtls_md_get_size(md_ctx->md_info);
    unsigned char block[MBEDTLS_MD_MAX_SIZE];
    unsigned char counter[4];
    uint32_t ct = 1;

    /* A zero block length would never reduce klen, and the loop would not end. */
    if (hlen == 0) {
        return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
    }

    while (klen > 0) {
        /* The last block is cut to what is still wanted, so out needs exactly klen bytes and no
           rounding up. */
        const size_t n = klen < hlen ? klen : hlen;

        MBEDTLS_PUT_UINT32_BE(ct, counter, 0);
        if ((ret = mbedtls_md_starts(md_ctx)) != 0 ||
            (ret = mbedtls_md_update(md_ctx, z, zlen)) != 0 ||
            (ret = mbedtls_md_update(md_ctx, counter, sizeof(counter))) != 0 ||
            (ret = mbedtls_md_finish(md_ctx, block)) != 0) {
            goto cleanup;
        }
        memcpy(out, block, n);
        out += n;
        klen -= (uint32_t) n;
        ct++;
    }
    ret = 0;

cleanup:
    /* The last block may hold key bytes beyond the ones copied out, so it is wiped on the error
       path too. */
    mbedtls_platform_zeroize(block, sizeof(block));
    return ret;
}

/*
 * The shared point's coordinates x2 || y2 at the field width (the KDF input)
 * into xy, which holds 2 * MBEDTLS_ECP_MAX_BYTES bytes.
 */
static int sm2_shared_xy(const mbedtls_ecp_group *grp, const mbedtls_ecp_point *P,
                         unsigned char *xy)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    const size_t plen = sm2_field_len(grp);
    unsigned char *p = xy;

    /* This bound keeps the two writes inside the caller's fixed array. */
    if (plen > MBEDTLS_ECP_MAX_BYTES) {
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    }
    /* Leading zeros are kept. If they were dropped, a coordinate that happens to be one byte short
       would change the hash input, and the two sides would derive different keys. */
    MBEDTLS_MPI_CHK(sm2_write_field(&P->X, &p, plen));
    MBEDTLS_MPI_CHK(sm2_write_field(&P->Y, &p, plen));

cleanup:
    return ret;
}

/* Whether the n bytes are all zero, without an early exit. */
static int sm2_all_zero(const unsigned char *buf, size_t n)
{
    unsigned char acc = 0;
    size_t i;

    /* For n = 0 the loop does not run and the answer is 1, which is why the callers test the
       length before asking. */
    for (i = 0; i < n; i++) {
        acc |= buf[i];
    }
    return acc == 0;
}

/* H(x2 || M || y2) into c3. */
static int sm2_check_value(mbedtls_md_context_t *md_ctx, const unsigned char *xy,
                           size_t plen, const unsigned char *msg, size_t mlen,
                           unsigned char *c3)
{
    /* The message sits between the two halves of xy: x2 is its first plen bytes and y2 the next
       plen. C3 thus ties the plaintext to the shared point, and decryption can recompute it from
       its own result. */
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;

    if ((ret = mbedtls_md_starts(md_ctx)) != 0 ||
        (ret = mbedtls_md_update(md_ctx, xy, plen)) != 0 ||
        (ret = mbedtls_md_update(md_ctx, msg, mlen)) != 0 ||
        (ret = mbedtls_md_update(md_ctx, xy + plen, plen)) != 0) {
        return ret;
    }
    return mbedtls_md_finish(md_ctx, c3);
}

/*
 * Encryption proper: C1 = [k]G into C1, and C3 || C2 into c3c2 (digest size
 * plus ilen bytes).
 */
static int sm2_encrypt_raw(mbedtls_ecp_group *grp, const mbedtls_ecp_point *Q,
                           mbedtls_md_context_t *md_ctx,
                           const unsigned char *input, size_t ilen,
                           mbedtls_ecp_point *C1, unsigned char *c3c2,
                           sm2_rng_t f_rng, void *p_rng)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    const size_t plen = sm2_field_len(grp);
    const size_t hlen = mbedtls_md_get_size(md_ctx->md_info);
    unsigned char *c2 = c3c2 + hlen;
    unsigned char xy[2 * MBEDTLS_ECP_MAX_BYTES];
    mbedtls_mpi k;
    mbedtls_ecp_point S;
    size_t i;

    mbedtls_mpi_init(&k);
    mbedtls_ecp_point_init(&S);

    /* The cofactor is 1, so [h]Q is Q itself: the step reduces to checking
     * that Q is a valid point. */
    MBEDTLS_MPI_CHK(mbedtls_ecp_check_pubkey(grp, Q));

    /* A mask of zeros would put the plaintext into C2 unchanged, so a new nonce is drawn. For a
       one-byte message this happens about once in 256 rounds. The length test in the condition
       ends the loop for an empty message, whose empty mask counts as zero. */
    do {
        MBEDTLS_MPI_CHK(sm2_get_rand(grp, &k, f_rng, p_rng));
        /* C1 and the shared point must come from the same k: the receiver computes [d]C1 = [d *
           k]G, which equals [k]Q. */
        MBEDTLS_MPI_CHK(sm2_mul(grp, C1, &k, &grp->G, NULL, NULL));
        MBEDTLS_MPI_CHK(sm2_mul(grp, &S, &k, Q, NULL, NULL));
        MBEDTLS_MPI_CHK(sm2_shared_xy(grp, &S, xy));
        MBEDTLS_MPI_CHK(mbedtls_sm2_pbkdf2(md_ctx, xy, 2 * plen, (uint32_t) ilen, c2));
    } while (ilen > 0 && sm2_all_zero(c2, ilen));

    /* c2 already holds the mask, so the XOR turns it into the ciphertext in place while input
       stays intact for C3, which is taken over the plaintext. */
    for (i = 0; i < ilen; i++) {
        c2[i] ^= input[i];
    }
    MBEDTLS_MPI_CHK(sm2_check_value(md_ctx, xy, plen, input, ilen, c3c2));

cleanup:
    /* The shared coordinates are enough to derive the mask again and so to read the message. */
    mbedtls_platform_zeroize(xy, sizeof(xy));
    mbedtls_mpi_free(&k);
    mbedtls_ecp_point_free(&S);
    return ret;
}

/* Length of a DER length field for a content of len bytes. */
static size_t sm2_der_len_len(size_t len)
{
    /* A length below 0x80 is a single byte; a longer one has a count byte and then the length's
       own bytes. So 127 takes 1 byte, 128 takes 2, and 300 = 0x012C takes 3. */
    size_t n = 1;

    if (len >= 0x80) {
        for (; len > 0; len >>= 8) {
            n++;
        }
    }
    return n;
}

/* Length of a whole DER element with len content bytes. */
static size_t sm2_der_tlv_len(size_t len)
{
    return 1 + sm2_der_len_len(len) + len;
}

/* Content length of a non-negative DER INTEGER. */
static size_t sm2_der_int_len(const mbedtls_mpi *X)
{
    /* DER integers are signed, so a set top bit needs a zero byte in front. A 32-byte coordinate
       has 32 content bytes when bit 255 is clear and 33 when it is set, and the number 0 still
       takes one byte. */
    const size_t size = mbedtls_mpi_size(X);

    if (size == 0) {
        return 1;
    }
    return size + (size_t) mbedtls_mpi_get_bit(X, 8 * size - 1);
}

/*
 * SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 },
 * written backwards from its exact end, so that no byte past the ciphertext
 * is touched.
 */
static int sm2_encrypt_data_to_asn1(const mbedtls_ecp_point *C1,
                                    const unsigned char *c3, size_t hlen,
                                    const unsigned char *c2, size_t clen,
                                    unsigned char *out, size_t *olen)
{
    /* out must have room for the whole ciphertext, since its capacity is not passed in. An empty
       C2 is refused, so encrypting an empty message ends in a bad-input error. */
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    size_t body, total, len = 0;
    unsigned char *p;

    if (clen == 0) {
        return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
    }

    /* With x1 having its top bit set, y1 not, a 32-byte C3 and a 16-byte C2, the body is 35 + 34 +
       34 + 18 = 121 bytes. That is below 128, so the outer header takes 2 bytes and total is 123. */
    body = sm2_der_tlv_len(sm2_der_int_len(&C1->X)) +
           sm2_der_tlv_len(sm2_der_int_len(&C1->Y)) +
           sm2_der_tlv_len(hlen) + sm2_der_tlv_len(clen);
    total = sm2_der_tlv_len(body);
    p = out + total;

    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_octet_string(&p, out, c2, clen));
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_octet_string(&p, out, c3, hlen));
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_mpi(&p, out, &C1->Y));
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_mpi(&p, out, &C1->X));
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_len(&p, out, len));
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_tag(&p, out,
                                                     MBEDTLS_ASN1_CONSTRUCTED |
                                                     MBEDTLS_ASN1_SEQUENCE));
    /* The lengths are computed twice, once ahead and once by the writers. If the two ever
       disagree, the encoding does not begin at out, and the result must not be reported as a
       ciphertext. */
    if (p != out || len != total) {
        return MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    }

    *olen = total;
    return 0;
}

/* Works in a heap buffer laid out as C3 followed by C2 and encodes it into output at the end.
   output is first written after the last read of input. */
int mbedtls_sm2_encrypt_asn1(mbedtls_ecp_keypair *key, mbedtls_md_type_t md_alg,
                             const unsigned char *input, size_t ilen,
                             unsigned char *output, size_t *olen,
                             sm2_rng_t f_rng, void *p_rng)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    mbedtls_md_context_t md_ctx;
    mbedtls_ecp_point C1;
    unsigned char *c3c2 = NULL;
    size_t hlen = 0;

    mbedtls_md_init(&md_ctx);
    mbedtls_ecp_point_init(&C1);

    /* An unknown md_alg yields a NULL description, which the setup refuses, so the size lookup
       below works on a known hash. */
    if ((ret = mbedtls_md_setup(&md_ctx, mbedtls_md_info_from_type(md_alg), 0)) != 0) {
        goto cleanup;
    }
    hlen = mbedtls_md_get_size(mbedtls_md_info_from_type(md_alg));

    /* The key derivation counts its output in 32 bits. */
    if ((uint64_t) ilen > UINT32_MAX) {
        ret = MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
        goto cleanup;
    }
    if ((c3c2 = mbedtls_calloc(1, hlen + ilen)) == NULL) {
        ret = MBEDTLS_ERR_SM2_ALLOC_FAILED;
        goto cleanup;
    }

    MBEDTLS_MPI_CHK(sm2_encrypt_raw(&key->grp, &key->Q, &md_ctx, input, ilen,
                                    &C1, c3c2, f_rng, p_rng));
    ret = sm2_encrypt_data_to_asn1(&C1, c3c2, hlen, c3c2 + hlen, ilen, output, olen);

cleanup:
    if (c3c2 != NULL) {
        /* On a failure between the key derivation and the XOR the buffer still holds the bare
           mask, so it is wiped before it is released. */
        mbedtls_platform_zeroize(c3c2, hlen + ilen);
        mbedtls_free(c3c2);
    }
    mbedtls_ecp_point_free(&C1);
    mbedtls_md_free(&md_ctx);
    return ret;
}

/*
 * Decryption proper, after parsing: M' = C2 xor KDF([d]C1) into output, then
 * the check value. The output is wiped again when the check fails.
 */
static int sm2_decrypt_raw(mbedtls_ecp_group *grp, const mbedtls_mpi *d,
                           mbedtls_md_context_t *md_ctx,
                           mbedtls_ecp_point *C1,
                           const unsigned char *c3,
                           const unsigned char *c2, size_t clen,
                           unsigned char *output)
{
    /* The mask is written to output before c2 is read for the XOR, so output must not overlap the
       ciphertext. Clearing on failure covers clen bytes, the most this function writes there. */
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    const size_t plen = sm2_field_len(grp);
    const size_t hlen = mbedtls_md_get_size(md_ctx->md_info);
    unsigned char xy[2 * MBEDTLS_ECP_MAX_BYTES];
    unsigned char u[MBEDTLS_MD_MAX_SIZE];
    mbedtls_ecp_point S;
    size_t i;

    mbedtls_ecp_point_init(&S);

    /* [h]C1 with h = 1 is C1: it must be a valid point. */
    MBEDTLS_MPI_CHK(mbedtls_mpi_lset(&C1->Z, 1));
    /* The coordinates come straight from the input, so this check has to precede the first use of
       d: multiplying a point that is not on the curve could reveal parts of the private key. It
       also expects Z = 1, which the parser does not set. */
    MBEDTLS_MPI_CHK(mbedtls_ecp_check_pubkey(grp, C1));
    MBEDTLS_MPI_CHK(sm2_mul(grp, &S, d, C1, NULL, NULL));
    MBEDTLS_MPI_CHK(sm2_shared_xy(grp, &S, xy));

    MBEDTLS_MPI_CHK(mbedtls_sm2_pbkdf2(md_ctx, xy, 2 * plen, (uint32_t) clen, output));
    /* The encrypting side draws again rather than use a mask of zeros, so a ciphertext that leads
       to one is refused. */
    if (clen > 0 && sm2_all_zero(output, clen)) {
        ret = MBEDTLS_ERR_SM2_KDF_ZERO;
        goto cleanup;
    }
    for (i = 0; i < clen; i++) {
        output[i] ^= c2[i];
    }

    MBEDTLS_MPI_CHK(sm2_check_value(md_ctx, xy, plen, output, clen, u));
    /* The comparison takes the same time wherever the first difference lies. It reads hlen bytes
       of c3, which the caller has matched against the length found in the input. */
    if (mbedtls_ct_memcmp(u, c3, hlen) != 0) {
        ret = MBEDTLS_ERR_SM2_DECRYPT_MISMATCH;
    }

cleanup:
    /* Neither the mask nor an unauthenticated message leaves this function. */
    if (ret != 0 && clen > 0) {
        mbedtls_platform_zeroize(output, clen);
    }
    mbedtls_platform_zeroize(xy, sizeof(xy));
    mbedtls_platform_zeroize(u, sizeof(u));
    mbedtls_ecp_point_free(&S);
    return ret;
}

/* Parses first and uses the private key only once the whole structure has been accepted. output
   needs room for the C2 length, at most ilen bytes, and *olen is set on success alone. */
int mbedtls_sm2_decrypt_asn1(mbedtls_ecp_keypair *key, mbedtls_md_type_t md_alg,
                             const unsigned char *input, size_t ilen,
                             unsigned char *output, size_t *olen)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    unsigned char *p = (unsigned char *) input;
    const unsigned char *end = input + ilen;
    const unsigned char *c3, *c2;
    size_t c3len, c2len;
    mbedtls_md_context_t md_ctx;
    mbedtls_ecp_point C1;

    mbedtls_md_init(&md_ctx);
    mbedtls_ecp_point_init(&C1);

    if ((ret = mbedtls_md_setup(&md_ctx, mbedtls_md_info_from_type(md_alg), 0)) != 0) {
        goto cleanup;
    }

    if ((ret = sm2_open_sequence(&p, end)) != 0) {
        goto cleanup;
    }
    if ((ret = mbedtls_asn1_get_mpi(&p, end, &C1.X)) != 0 ||
        (ret = mbedtls_asn1_get_mpi(&p, end, &C1.Y)) != 0 ||
        (ret = mbedtls_asn1_get_tag(&p, end, &c3len, MBEDTLS_ASN1_OCTET_STRING)) != 0) {
        ret += MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
        goto cleanup;
    }
    /* c3 and c2 point into the caller's input and nothing is copied. The tag reader has already
       checked that the announced length fits before end, so moving the cursor past the content
       stays within the input. */
    c3 = p;
    p += c3len;
    if ((ret = mbedtls_asn1_get_tag(&p, end, &c2len, MBEDTLS_ASN1_OCTET_STRING)) != 0) {
        ret += MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
        goto cleanup;
    }
    c2 = p;
    p += c2len;

    /* Bytes behind C2 inside the SEQUENCE decide the result whatever the
     * rest would give, so nothing is decrypted for such an input. */
    if (p != end) {
        ret = MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH;
        goto cleanup;
    }
    /* Decryption compares a full digest at c3, so a shorter OCTET STRING would make it read into
       the next element. The second limit keeps the cast to the KDF's 32-bit length from cutting
       the value. */
    if (c3len != mbedtls_md_get_size(mbedtls_md_info_from_type(md_alg)) ||
        (uint64_t) c2len > UINT32_MAX) {
        ret = MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
        goto cleanup;
    }

    MBEDTLS_MPI_CHK(sm2_decrypt_raw(&key->grp, &key->d, &md_ctx, &C1,
                                    c3, c2, c2len, output));
    *olen = c2len;

cleanup:
    mbedtls_ecp_point_free(&C1);
    mbedtls_md_free(&md_ctx);
    return ret;
}

/*
 * H(ENTL || ID || a || b || xG || yG || xA || yA), each number a big-endian
 * field of width bytes; a point given as NULL counts as empty (zeros).
 */
static int sm2_identity_hash(const mbedtls_md_info_t *md_info,
                             const mbedtls_ecp_group *grp,
                             const mbedtls_ecp_point *Q,
                             const unsigned char *id, size_t idlen,
                             size_t width, unsigned char *out)
{
    /* The hash input is built as one flat buffer. For the key exchange's 8-byte identity and
       32-byte fields it is 2 + 8 + 6 * 32 = 202 bytes. */
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    const size_t buflen = 2 + idlen + 6 * width;
    unsigned char *buf, *p;
    mbedtls_ecp_point empty;
    mbedtls_mpi a;

    if ((buf = mbedtls_calloc(1, buflen)) == NULL) {
        return MBEDTLS_ERR_SM2_ALLOC_FAILED;
    }
    mbedtls_mpi_init(&a);
    mbedtls_ecp_point_init(&empty);
    if (Q == NULL) {
        Q = &empty;
    }

    /* ENTL: the identity's length in bits, 16 bits big-endian. */
    buf[0] = MBEDTLS_BYTE_1(idlen * 8);
    buf[1] = MBEDTLS_BYTE_0(idlen * 8);
    if (idlen > 0) {
        memcpy(buf + 2, id, idlen);
    }
    p = buf + 2 + idlen;

    /* The library's a = -3 groups leave A empty. */
    if (grp->A.p == NULL) {
        /* Hashing the empty A as it stands would put zeros where the standard wants the
           coefficient, so a = p - 3 is written out in full. */
        MBEDTLS_MPI_CHK(mbedtls_mpi_sub_int(&a, &grp->P, 3));
    } else {
        MBEDTLS_MPI_CHK(mbedtls_mpi_copy(&a, &grp->A));
    }
    MBEDTLS_MPI_CHK(sm2_write_field(&a, &p, width));
    MBEDTLS_MPI_CHK(sm2_write_field(&grp->B, &p, width));
    MBEDTLS_MPI_CHK(sm2_write_field(&grp->G.X, &p, width));
    MBEDTLS_MPI_CHK(sm2_write_field(&grp->G.Y, &p, width));
    MBEDTLS_MPI_CHK(sm2_write_field(&Q->X, &p, width));
    MBEDTLS_MPI_CHK(sm2_write_field(&Q->Y, &p, width));

    ret = mbedtls_md(md_info, buf, buflen, out);

cleanup:
    mbedtls_ecp_point_free(&empty);
    mbedtls_mpi_free(&a);
    mbedtls_free(buf);
    return ret;
}

/* Z binds the signer's identity, the curve and the public key. It needs the loaded group and the
   public point but not the private key. z must hold one digest of md_alg. */
int mbedtls_sm2_hash_z(mbedtls_ecp_keypair *key, mbedtls_md_type_t md_alg,
                       const unsigned char *id, size_t idlen,
                       unsigned char *z)
{
    const mbedtls_md_info_t *md_info = mbedtls_md_info_from_type(md_alg);

    if (md_info == NULL) {
        return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
    }
    /* A NULL identity selects the default one, and the idlen passed with it is ignored. */
    if (id == NULL) {
        id = (const unsigned char *) MBEDTLS_SM2_DEFAULT_ID;
        idlen = MBEDTLS_SM2_DEFAULT_ID_LEN;
    }
    /* ENTL has 16 bits for the length in bits, so it cannot represent an identity longer than 8191
       bytes. */
    if (idlen > MBEDTLS_SM2_MAX_ID_LEN) {
        return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
    }
    return sm2_identity_hash(md_info, &key->grp, &key->Q, id, idlen,
                             sm2_field_len(&key->grp), z);
}

/* Computes e = H(Z || M), the digest that signing and verification take. z is read at the full
   digest length of md_alg, so it must have been made with the same hash. */
int mbedtls_sm2_hash_e(mbedtls_md_type_t md_alg, const unsigned char *z,
                       const unsigned char *msg, size_t mlen,
                       unsigned char *e)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    const mbedtls_md_info_t *md_info = mbedtls_md_info_from_type(md_alg);
    mbedtls_md_context_t md_ctx;

    if (md_info == NULL) {
        return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
    }

    mbedtls_md_init(&md_ctx);
    if ((ret = mbedtls_md_setup(&md_ctx, md_info, 0)) != 0 ||
        (ret = mbedtls_md_starts(&md_ctx)) != 0 ||
        (ret = mbedtls_md_update(&md_ctx, z, mbedtls_md_get_size(md_info))) != 0 ||
        (ret = mbedtls_md_update(&md_ctx, msg, mlen)) != 0 ||
        (ret = mbedtls_md_finish(&md_ctx, e)) != 0) {
        goto cleanup;
    }

cleanup:
    mbedtls_md_free(&md_ctx);
    return ret;
}

/*
 * The key exchange (GB/T 32918.3) of the TLS SM2 suite.
 */

/* Fields of the key exchange's hash inputs: 32 bytes, so curves of at most
 * 256 bits. */
#define SM2_KX_FIELD 32
/* K: klen = 128 bits. */
#define SM2_KX_KEY_LEN 16

/*
 * The context starts as zero bytes, and a zeroed mpi (sign 0) is not a valid
 * number for the bignum layer: every owned field is released (which leaves
 * it empty and valid) before it is written.
 */
static void sm2_kx_reset_pair(mbedtls_sm2_context *ctx)
{
    /* Used before each new ephemeral pair, so an earlier exchange's private number is also wiped
       rather than merely overwritten. */
    mbedtls_mpi_free(&ctx->d);
    mbedtls_ecp_point_free(&ctx->Q);
}

/* Leaves the context all zero, the state it starts from, so it can be set up again or freed twice.
   The key pairs given by mbedtls_sm2_set_key and mbedtls_sm2_set_peerkey stay with their owner. */
void mbedtls_sm2_context_free(mbedtls_sm2_context *ctx)
{
    if (ctx == NULL) {
        return;
    }
    mbedtls_ecp_group_free(&ctx->grp);
    mbedtls_mpi_free(&ctx->d);
    mbedtls_ecp_point_free(&ctx->Q);
    mbedtls_ecp_point_free(&ctx->Qp);
    mbedtls_mpi_free(&ctx->z);
    mbedtls_ecp_point_free(&ctx->Vi);
    mbedtls_ecp_point_free(&ctx->Vf);
    mbedtls_mpi_free(&ctx->_d);
    /* The static keys are only borrowed: forget them, free nothing. */
    mbedtls_platform_zeroize(ctx, sizeof(*ctx));
}

int mbedtls_sm2_setup(mbedtls_sm2_context *ctx, mbedtls_ecp_group_id grp_id)
{
    /* Whatever goes wrong while loading, lack of memory included, is reported as an unavailable
       curve. */
    if (mbedtls_ecp_group_load(&ctx->grp, grp_id) != 0) {
        return MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
    }
    return 0;
}

int mbedtls_sm2_gen_public(mbedtls_ecp_group *grp, mbedtls_mpi *d,
                           mbedtls_ecp_point *Q, sm2_rng_t f_rng, void *p_rng)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;

    if (!mbedtls_sm2p256_applies(grp)) {
        return mbedtls_ecp_gen_keypair(grp, d, Q, f_rng, p_rng);
    }
    /* The private number still comes from the library, which draws it from 1 to n - 1; only the
       multiplication by G is replaced. */
    if ((ret = mbedtls_ecp_gen_privkey(grp, d, f_rng, p_rng)) != 0) {
        return ret;
    }
    return mbedtls_sm2p256_mul(grp, Q, d, &grp->G);
}

/* Writes the curve description followed by the ephemeral point, and keeps the private half in the
   context for the shared secret. On a 256-bit curve with an uncompressed point that is 3 bytes for
   the curve and 1 + 65 for the point, 69 in all. */
int mbedtls_sm2_make_params(mbedtls_sm2_context *ctx, size_t *olen,
                            unsigned char *buf, size_t blen,
                            sm2_rng_t f_rng, void *p_rng)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    size_t grp_len, pt_len;

    /* A group with zero pbits has not been loaded yet, so mbedtls_sm2_setup or
       mbedtls_sm2_read_params has to come first. */
    if (ctx == NULL || ctx->grp.pbits == 0) {
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    }
    sm2_kx_reset_pair(ctx);
    if ((ret = mbedtls_sm2_gen_public(&ctx->grp, &ctx->d, &ctx->Q, f_rng, p_rng)) != 0) {
        return ret;
    }
    if ((ret = mbedtls_ecp_tls_write_group(&ctx->grp, &grp_len, buf, blen)) != 0) {
        return ret;
    }
    if ((ret = mbedtls_ecp_tls_write_point(&ctx->grp, &ctx->Q, ctx->point_format,
                                           &pt_len, buf + grp_len, blen - grp_len)) != 0) {
        return ret;
    }
    *olen = grp_len + pt_len;
    return 0;
}

/* The counterpart of mbedtls_sm2_make_params. The message names the curve, so this call also loads
   the group, which mbedtls_sm2_make_public then uses. *buf is moved past what was read, leaving
   the caller at the next field. */
int mbedtls_sm2_read_params(mbedtls_sm2_context *ctx,
                            const unsigned char **buf,
                            const unsigned char *end)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    mbedtls_ecp_group_id grp_id;

    if ((ret = mbedtls_ecp_tls_read_group_id(&grp_id, buf, (size_t) (end - *buf))) != 0) {
        return ret;
    }
    if ((ret = mbedtls_sm2_setup(ctx, grp_id)) != 0) {
        return ret;
    }
    mbedtls_ecp_point_free(&ctx->Qp);
    return mbedtls_ecp_tls_read_point(&ctx->grp, &ctx->Qp, buf, (size_t) (end - *buf));
}

/* Answers with the point alone, because the curve is already agreed. Each call replaces the
   ephemeral pair, so the point sent last is the one that matches the context. */
int mbedtls_sm2_make_public(mbedtls_sm2_context *ctx, size_t *olen,
                            unsigned char *buf, size_t blen,
                            sm2_rng_t f_rng, void *p_rng)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;

    if (ctx == NULL || ctx->grp.pbits == 0) {
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    }
    sm2_kx_reset_pair(ctx);
    if ((ret = mbedtls_sm2_gen_public(&ctx->grp, &ctx->d, &ctx->Q, f_rng, p_rng)) != 0) {
        return ret;
    }
    return mbedtls_ecp_tls_write_point(&ctx->grp, &ctx->Q, ctx->point_format, olen, buf, blen);
}

int mbedtls_sm2_read_public(mbedtls_sm2_context *ctx,
                            const unsigned char *buf, size_t blen)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    const unsigned char *p = buf;

    mbedtls_ecp_point_free(&ctx->Qp);
    if ((ret = mbedtls_ecp_tls_read_point(&ctx->grp, &ctx->Qp, &p, blen)) != 0) {
        return ret;
    }
    /* The buffer must be exactly one encoded point; bytes left over make the message malformed. */
    if ((size_t) (p - buf) != blen) {
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    }
    return 0;
}

/* Stores pointers into key, so the key pair must outlive its use here and stay in place. A later
   change to the key is seen by the exchange. */
int mbedtls_sm2_set_key(mbedtls_sm2_context *ctx, const mbedtls_ecp_keypair *key)
{
    if (ctx == NULL || key == NULL) {
        return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
    }
    ctx->d_static = &key->d;
    ctx->Q_static = &key->Q;
    return 0;
}

int mbedtls_sm2_set_peerkey(mbedtls_sm2_context *ctx, const mbedtls_ecp_keypair *key)
{
    if (ctx == NULL || key == NULL) {
        return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
    }
    /* Only the peer's public point is taken, under the same borrowing rule as the own key. */
    ctx->Qp_static = &key->Q;
    return 0;
}

/* Z of one side: ENTL = 64 bits and its user id as 8 bytes big-endian. */
static int sm2_kx_z(const mbedtls_ecp_group *grp, uint64_t user_id,
                    const mbedtls_ecp_point *Q, unsigned char *out)
{
    unsigned char id[8];

    /* The high half goes first, so user id 1 becomes seven zero bytes and then 01. Its 64 bits
       make ENTL the bytes 00 40. */
    MBEDTLS_PUT_UINT32_BE((uint32_t) (user_id >> 32), id, 0);
    MBEDTLS_PUT_UINT32_BE((uint32_t) user_id, id, 4);
    return sm2_identity_hash(mbedtls_md_info_from_type(MBEDTLS_MD_SM3), grp, Q,
                             id, sizeof(id), SM2_KX_FIELD, out);
}

/* Fills both identity hashes from the static public keys and user ids, so the group, keys and ids
   must be in place before it runs, and it must run before mbedtls_sm2_compute_shared. Role 0
   stores its own hash in ZA and any other role in ZB, so both ends hold the same pair in the same
   order. */
int mbedtls_sm2_z(mbedtls_sm2_context *ctx, int role)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    unsigned char *own = role == 0 ? ctx->ZA : ctx->ZB;
    unsigned char *peer = role == 0 ? ctx->ZB : ctx->ZA;

    if ((ret = sm2_kx_z(&ctx->grp, ctx->own_id, ctx->Q_static, own)) != 0) {
        return ret;
    }
    return sm2_kx_z(&ctx->grp, ctx->peer_id, ctx->Qp_static, peer);
}

/* X = A AND B over the limbs both have; the result is non-negative. */
static int sm2_mpi_and(mbedtls_mpi *X, const mbedtls_mpi *A, const mbedtls_mpi *B)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    /* Limbs beyond the shorter number would be ANDed with zero, so the common length is enough. */
    const size_t n = A->n < B->n ? A->n : B->n;
    size_t i;

    MBEDTLS_MPI_CHK(mbedtls_mpi_grow(X, n));
    for (i = 0; i < n; i++) {
        X->p[i] = A->p[i] & B->p[i];
    }
    /* X may be longer from an earlier use, as x_bar is on its second round, and old upper limbs
       would otherwise stay in the result. */
    for (; i < X->n; i++) {
        X->p[i] = 0;
    }
    X->s = 1;

cleanup:
    return ret;
}

/* x_bar = 2^w + (x AND (2^w - 1)), with mask = 2^w - 1. */
static int sm2_kx_x_bar(mbedtls_mpi *x_bar, const mbedtls_mpi *x,
                        const mbedtls_mpi *mask, size_t w)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;

    /* Keeps the low w bits of x and sets bit w, so the result is never zero and lies between 2^w
       and 2^(w+1) - 1. With w = 3 and x = 45, 45 AND 7 = 5, and adding 8 gives 13. */
    MBEDTLS_MPI_CHK(sm2_mpi_and(x_bar, x, mask));
    MBEDTLS_MPI_CHK(mbedtls_mpi_set_bit(x_bar, w, 1));

cleanup:
    return ret;
}

/* Both ends reach the same point: each one's t belongs to the public combination the other
   computes, so V is [tA * tB]G on either side. It needs the own ephemeral pair, the peer's
   ephemeral point, the static keys and the hashes of mbedtls_sm2_z. The 16-byte key ends up in
   ctx->z. */
int mbedtls_sm2_compute_shared(mbedtls_sm2_context *ctx,
                               sm2_rng_t f_rng, void *p_rng)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    mbedtls_ecp_group *grp = &ctx->grp;
    /* Half the order's bit length, rounded up, less one: for 256 bits this is 257 / 2 - 1 = 127,
       so x_bar has 128 bits. */
    const size_t w = (grp->nbits + 1) / 2 - 1;
    unsigned char kdf_in[2 * SM2_KX_FIELD + 2 * sizeof(ctx->ZA)];
    unsigned char key[SM2_KX_KEY_LEN];
    unsigned char *p = kdf_in;
    mbedtls_mpi mask, x_bar, t, one, zero;
    mbedtls_ecp_point V, empty;
    mbedtls_md_context_t md_ctx;

    mbedtls_mpi_init(&mask);
    mbedtls_mpi_init(&x_bar);
    mbedtls_mpi_init(&t);
    mbedtls_mpi_init(&one);
    mbedtls_mpi_init(&zero);
    mbedtls_ecp_point_init(&V);
    mbedtls_ecp_point_init(&empty);
    mbedtls_md_init(&md_ctx);

    MBEDTLS_MPI_CHK(mbedtls_mpi_lset(&mask, 1));
    MBEDTLS_MPI_CHK(mbedtls_mpi_shift_l(&mask, w));
    MBEDTLS_MPI_CHK(mbedtls_mpi_sub_int(&mask, &mask, 1));

    /* t = (d_static + x_bar1 * d) mod n, x_bar1 from the own ephemeral point. */
    MBEDTLS_MPI_CHK(sm2_kx_x_bar(&x_bar, &ctx->Q.X, &mask, w));
    /* Without an own static key the term counts as 0, and t is then x_bar * d alone. */
    MBEDTLS_MPI_CHK(sm2_scalar_muladd(grp, &t, ctx->d_static != NULL ? ctx->d_static : &zero,
                                      &x_bar, &ctx->d));

    /* V = [t](Qp_static + [x_bar2] Qp); an absent peer key is the empty point,
     * which the multiply-and-add refuses as an invalid key. */
    MBEDTLS_MPI_CHK(sm2_kx_x_bar(&x_bar, &ctx->Qp.X, &mask, w));
    MBEDTLS_MPI_CHK(mbedtls_mpi_lset(&one, 1));
    MBEDTLS_MPI_CHK(sm2_muladd(grp, &V, &one,
                               ctx->Qp_static != NULL ? ctx->Qp_static : &empty,
                               &x_bar, &ctx->Qp));
    /* The two peer terms can cancel out. The point at infinity has no coordinates to derive a key
       from, and multiplying it by t would not change that. */
    if (mbedtls_ecp_is_zero(&V)) {
        ret = MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
        goto cleanup;
    }
    /* Input and output are the same point here. The generator is passed on so that the general
       curves can blind this multiplication by the secret t. */
    MBEDTLS_MPI_CHK(sm2_mul(grp, &V, &t, &V, f_rng, p_rng));
    if (mbedtls_ecp_is_zero(&V)) {
        ret = MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
        goto cleanup;
    }

    /* K = KDF(xV || yV || ZA || ZB, 16 bytes) with SM3. */
    MBEDTLS_MPI_CHK(sm2_write_field(&V.X, &p, SM2_KX_FIELD));
    MBEDTLS_MPI_CHK(sm2_write_field(&V.Y, &p, SM2_KX_FIELD));
    /* The order is ZA then ZB whichever side computes; putting the own hash first would give the
       two ends different keys. */
    memcpy(p, ctx->ZA, sizeof(ctx->ZA));
    memcpy(p + sizeof(ctx->ZA), ctx->ZB, sizeof(ctx->ZB));
    MBEDTLS_MPI_CHK(mbedtls_md_setup(&md_ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SM3), 0));
    MBEDTLS_MPI_CHK(mbedtls_sm2_pbkdf2(&md_ctx, kdf_in, sizeof(kdf_in), sizeof(key), key));
    /* Releasing z first makes it a valid number when the context is still zeroed, and wipes the
       key of an earlier run. */
    mbedtls_mpi_free(&ctx->z);
    MBEDTLS_MPI_CHK(mbedtls_mpi_read_binary(&ctx->z, key, sizeof(key)));

cleanup:
    /* kdf_in contains the shared point and key the derived secret, so both are cleared on success
       as well as on failure. */
    mbedtls_platform_zeroize(kdf_in, sizeof(kdf_in));
    mbedtls_platform_zeroize(key, sizeof(key));
    mbedtls_mpi_free(&mask);
    mbedtls_mpi_free(&x_bar);
    mbedtls_mpi_free(&t);
    mbedtls_mpi_free(&one);
    mbedtls_mpi_free(&zero);
    mbedtls_ecp_point_free(&V);
    mbedtls_ecp_point_free(&empty);
    mbedtls_md_free(&md_ctx);
    return ret;
}

int mbedtls_sm2_calc_secret(mbedtls_sm2_context *ctx, size_t *olen,
                            unsigned char *buf, size_t blen,
                            sm2_rng_t f_rng, void *p_rng)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    size_t plen;

    if (ctx == NULL || ctx->grp.pbits == 0) {
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    }
    /* This runs before the size check below, so a buffer that is too small still leaves the new
       key in ctx->z. */
    if ((ret = mbedtls_sm2_compute_shared(ctx, f_rng, p_rng)) != 0) {
        return ret;
    }
    plen = sm2_field_len(&ctx->grp);
    if (blen < plen) {
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    }
    *olen = plen;
    /* The secret is written at the field width, not at the key's 16 bytes: on a 256-bit curve buf
       receives 16 zero bytes and then the 16 bytes of K, and *olen is 32. Both ends must use this
       padded form. */
    return mbedtls_mpi_write_binary(&ctx->z, buf, plen);
}

#endif /* MBEDTLS_SM2_C */
