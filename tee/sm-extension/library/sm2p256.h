/**
 * \file sm2p256.h
 *
 * \brief Arithmetic dedicated to the curve sm2p256r1 (internal to the SM
 *        extension): field elements of four 64-bit limbs in Montgomery form,
 *        Jacobian points with the a = -3 doubling, a fixed table of
 *        multiples of G, and scalars modulo the order n.
 *
 * The sm2 module takes this path for every operation on a group loaded as
 * MBEDTLS_ECP_DP_SM2P256R1; the library's ecp serves every other curve.
 *
 * Constant time in the secret numbers (no branch and no memory index that
 * depends on them): mbedtls_sm2p256_mul, mbedtls_sm2p256_sign_s,
 * mbedtls_sm2p256_scalar_muladd and their core functions on bytes.
 * Variable time, for public scalars only: mbedtls_sm2p256_muladd.
 */
#ifndef MBEDTLS_SM2P256_H
#define MBEDTLS_SM2P256_H

#include "mbedtls/bignum.h"
#include "mbedtls/ecp.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** 1 when grp is sm2p256r1 and the dedicated arithmetic is switched on. */
int mbedtls_sm2p256_applies(const mbedtls_ecp_group *grp);

/** Switches the dedicated arithmetic on (the default) or off, so that
 *  tests can compare it with the library's generic code. Not thread-safe:
 *  only for tests, before any other thread uses the library. */
void mbedtls_sm2p256_set_enabled(int enabled);

/**
 * R = [k]P on sm2p256r1, constant time in k. The checks and errors are
 * those of mbedtls_ecp_mul(): k in [1, n - 1] and P a valid affine point,
 * else MBEDTLS_ERR_ECP_INVALID_KEY. P equal to G takes the fixed table.
 */
int mbedtls_sm2p256_mul(const mbedtls_ecp_group *grp, mbedtls_ecp_point *R,
                        const mbedtls_mpi *k, const mbedtls_ecp_point *P);

/**
 * R = [m]P + [n]Q on sm2p256r1, variable time: public scalars only. The
 * checks and errors are those of mbedtls_ecp_muladd(): each point valid,
 * each scalar 0, 1, -1 or in [1, n - 1].
 */
int mbedtls_sm2p256_muladd(const mbedtls_ecp_group *grp, mbedtls_ecp_point *R,
                           const mbedtls_mpi *m, const mbedtls_ecp_point *P,
                           const mbedtls_mpi *n, const mbedtls_ecp_point *Q);

/**
 * s = ((1 + d)^-1 * (k - r * d)) mod n, the inverse taken of (1 + d) * b
 * and multiplied by b again, constant time in d, k and b. d = n - 1 (no
 * inverse) gives MBEDTLS_ERR_MPI_NOT_ACCEPTABLE, as the library's modular
 * inverse does; numbers that do not fit 32 bytes or are negative give
 * MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE (the caller takes the generic code).
 */
int mbedtls_sm2p256_sign_s(mbedtls_mpi *s, const mbedtls_mpi *d, const mbedtls_mpi *k,
                           const mbedtls_mpi *r, const mbedtls_mpi *b);

/**
 * r = (a + b * c) mod n, constant time in a, b and c; numbers that do not
 * fit 32 bytes or are negative give MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE
 * (the caller takes the generic code).
 */
int mbedtls_sm2p256_scalar_muladd(mbedtls_mpi *r, const mbedtls_mpi *a,
                                  const mbedtls_mpi *b, const mbedtls_mpi *c);

/*
 * The core on big-endian bytes, for tests and for the constant-time check.
 * Scalars are taken modulo n; points are x || y, 64 bytes.
 */

/** out = [k mod n]P (P = G when p is NULL); returns 1 and zeros when the
 *  result is the point at infinity, else 0. P must be a point of the curve
 *  other than the point at infinity. */
int mbedtls_sm2p256_mul_core(unsigned char out[64], const unsigned char k[32],
                             const unsigned char p[64]);

/** out = [a]P + [b]Q, variable time; either point NULL stands for G.
 *  Returns 1 and zeros when the result is the point at infinity. */
int mbedtls_sm2p256_muladd_core(unsigned char out[64],
                                const unsigned char a[32], const unsigned char p[64],
                                const unsigned char b[32], const unsigned char q[64]);

/** The sign equation on bytes; returns 1 (s zero) when 1 + d has no
 *  inverse, else 0. */
int mbedtls_sm2p256_sign_s_core(unsigned char s[32], const unsigned char d[32],
                                const unsigned char k[32], const unsigned char r[32],
                                const unsigned char b[32]);

/** r = (a + b * c) mod n, constant time. */
void mbedtls_sm2p256_scalar_muladd_core(unsigned char r[32], const unsigned char a[32],
                                        const unsigned char b[32], const unsigned char c[32]);

/** r = a^-1 mod n (0 for a = 0), constant time. */
void mbedtls_sm2p256_scalar_inv(unsigned char r[32], const unsigned char a[32]);

/** Field operations modulo p on bytes, for the tests: inputs may be any
 *  256-bit values, results are fully reduced. op: '+', '-', '*', 's'
 *  (square of a; b unused), 'i' (inverse of a; b unused). */
void mbedtls_sm2p256_field_op(unsigned char r[32], char op,
                              const unsigned char a[32], const unsigned char b[32]);

/** Jacobian point addition and doubling on affine inputs (x || y, or NULL
 *  for the point at infinity), for the tests: out = P + Q through the
 *  general addition formulas (with their equal and opposite cases) when
 *  dbl is 0, out = 2P when dbl is 1. Returns 1 and zeros for infinity. */
int mbedtls_sm2p256_point_op(unsigned char out[64], int dbl,
                             const unsigned char p[64], const unsigned char q[64]);

#ifdef __cplusplus
}
#endif

#endif /* MBEDTLS_SM2P256_H */
