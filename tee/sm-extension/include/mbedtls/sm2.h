/**
 * \file sm2.h
 *
 * \brief SM2 elliptic-curve public-key cryptography (GB/T 32918): digital
 *        signatures, public-key encryption with its key-derivation
 *        function, the user-identity hash Z, and the key exchange of the
 *        TLS SM2 suite.
 *
 * An SM2 key is the library's EC key pair (mbedtls_ecp_keypair), normally on
 * the group MBEDTLS_ECP_DP_SM2P256R1. The digest H is any digest of the md
 * layer, chosen by its type; SM3 is the usual one.
 *
 * Signatures are DER: SEQUENCE { INTEGER r, INTEGER s }. Ciphertexts are DER
 * as well: SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3,
 * OCTET STRING C2 }, with (x1, y1) the point C1, C3 the check value (one
 * digest) and C2 the masked message.
 */
#ifndef MBEDTLS_SM2_H
#define MBEDTLS_SM2_H

#if !defined(MBEDTLS_CONFIG_FILE)
#include "mbedtls/config.h"
#else
#include MBEDTLS_CONFIG_FILE
#endif

#include "mbedtls/ecdsa.h"
#include "mbedtls/ecp.h"
#include "mbedtls/md.h"

#include <stddef.h>
#include <stdint.h>

/** Unknown digest type, hash or check value of the wrong length, empty
 *  message, identity too long, or a null key. */
#define MBEDTLS_ERR_SM2_BAD_INPUT_DATA      -0x4800
/** A work buffer could not be allocated. */
#define MBEDTLS_ERR_SM2_ALLOC_FAILED        -0x4880
/** Decryption derived an all-zero mask. */
#define MBEDTLS_ERR_SM2_KDF_ZERO            -0x4900
/** The check value C3 of a ciphertext does not match. */
#define MBEDTLS_ERR_SM2_DECRYPT_MISMATCH    -0x4980
/** No nonce in range after 30 candidates. */
#define MBEDTLS_ERR_SM2_RANDOM_FAILED       -0x4A00
/** r or s of a signature lies outside [1, n - 1]. */
#define MBEDTLS_ERR_SM2_VERIFY_RANGE        -0x4A81
/** t = (r + s) mod n is 0. */
#define MBEDTLS_ERR_SM2_VERIFY_ZERO         -0x4A82
/** The signature does not match the hash and the key. */
#define MBEDTLS_ERR_SM2_VERIFY_FAILED       -0x4A83

/** The identity hashed into Z when none is given. */
#define MBEDTLS_SM2_DEFAULT_ID      "1234567812345678"
#define MBEDTLS_SM2_DEFAULT_ID_LEN  16

/** Identities are counted in bits in a 16-bit field. */
#define MBEDTLS_SM2_MAX_ID_LEN      8191

/** The longest DER ciphertext of a message of \p mlen bytes on a curve of
 *  \p pbytes field bytes with a digest of \p hlen bytes. */
#define MBEDTLS_SM2_MAX_CIPHERTEXT_LEN(mlen, pbytes, hlen) \
    ((mlen) + 2 * (pbytes) + (hlen) + 20)

#ifdef __cplusplus
extern "C" {
#endif

/**
 * \brief SM2 key-exchange context (GB/T 32918.3, the TLS client as the
 *        initiator A, the server as the responder B).
 *
 * The holder clears it to zero before use; there is no init function, and
 * mbedtls_sm2_context_free() releases what it owns. The fields up to
 * `_d` are those of the library's ECDH context; the blinding fields `Vi`,
 * `Vf` and `_d` are not used.
 *
 * `own_id` is this side's configured user identity (mbedtls_ssl_conf_user_id()),
 * copied when this side writes its hello; `peer_id` is the identity read from
 * the peer's hello. On the wire both travel least significant byte first;
 * in Z they are hashed as 8 bytes, most significant first.
 *
 * `d_static`, `Q_static` and `Qp_static` are borrowed from the key pairs
 * given to mbedtls_sm2_set_key() and mbedtls_sm2_set_peerkey(), which must
 * outlive the exchange; a static key never given counts as empty.
 */
typedef struct mbedtls_sm2_context {
    mbedtls_ecp_group grp;      /*!< the group of the exchange */
    mbedtls_mpi d;              /*!< own ephemeral private number */
    mbedtls_ecp_point Q;        /*!< own ephemeral public point */
    mbedtls_ecp_point Qp;       /*!< the peer's ephemeral public point */
    mbedtls_mpi z;              /*!< the shared key K as a number */
    int point_format;           /*!< format of the own point on the wire (0: uncompressed) */
    mbedtls_ecp_point Vi;       /*!< unused (ECDH blinding) */
    mbedtls_ecp_point Vf;       /*!< unused (ECDH blinding) */
    mbedtls_mpi _d;             /*!< unused (ECDH blinding) */
    unsigned char ZA[32];       /*!< Z of the client (initiator) */
    unsigned char ZB[32];       /*!< Z of the server (responder) */
    const mbedtls_mpi *d_static;            /*!< own static private number (borrowed) */
    const mbedtls_ecp_point *Q_static;      /*!< own static public point (borrowed) */
    const mbedtls_ecp_point *Qp_static;     /*!< the peer's static public point (borrowed) */
    uint64_t own_id;    /*!< this side's user identity */
    uint64_t peer_id;   /*!< the peer's user identity, from its hello */
} mbedtls_sm2_context;

/**
 * \brief          Initialize an SM2 key pair (an empty EC key pair).
 */
void mbedtls_sm2_init(mbedtls_ecp_keypair *key);

/**
 * \brief          Release and wipe an SM2 key pair.
 *
 * \param key      The key pair; \c NULL does nothing.
 */
void mbedtls_sm2_free(mbedtls_ecp_keypair *key);

/**
 * \brief          Sign the digest e.
 *
 * \param key      The key pair: its group and private number d.
 * \param md_alg   The digest type; \p hash holds that digest's size in bytes.
 * \param hash     The digest e = H(Z || M) (see mbedtls_sm2_hash_e()).
 * \param sig      The DER signature; the buffer must hold
 *                 MBEDTLS_ECDSA_MAX_SIG_LEN(nbits) bytes (72 on sm2p256r1);
 *                 MBEDTLS_ECDSA_MAX_LEN is always enough.
 * \param slen     The signature's length.
 * \param f_rng    The random generator: the nonce k is its first
 *                 ceil(nbits / 8) bytes read big-endian; one more value of
 *                 that size blinds the inversion of 1 + d.
 * \param p_rng    Its context.
 *
 * \return         \c 0, or #MBEDTLS_ERR_SM2_BAD_INPUT_DATA for an unknown
 *                 digest type, #MBEDTLS_ERR_SM2_RANDOM_FAILED, or an error of
 *                 the generator or of the mpi, ecp or asn1 layers.
 */
int mbedtls_sm2_sign_asn1(mbedtls_ecp_keypair *key, mbedtls_md_type_t md_alg,
                          const unsigned char *hash,
                          unsigned char *sig, size_t *slen,
                          int (*f_rng)(void *, unsigned char *, size_t),
                          void *p_rng);

/**
 * \brief          Verify a DER signature of the digest e.
 *
 * \param key      The key pair: its group and public point Q.
 * \param md_alg   The digest type; \p hlen must be its size.
 *
 * \return         \c 0 for a valid signature;
 *                 #MBEDTLS_ERR_SM2_VERIFY_RANGE, #MBEDTLS_ERR_SM2_VERIFY_ZERO
 *                 or #MBEDTLS_ERR_SM2_VERIFY_FAILED for an invalid one;
 *                 #MBEDTLS_ERR_SM2_BAD_INPUT_DATA for a wrong \p hlen;
 *                 #MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH for a valid signature
 *                 followed by more bytes in its SEQUENCE;
 *                 an ASN.1 error plus #MBEDTLS_ERR_ECP_BAD_INPUT_DATA for bad
 *                 DER; or an ecp error (such as an invalid Q).
 */
int mbedtls_sm2_verify_asn1(mbedtls_ecp_keypair *key, mbedtls_md_type_t md_alg,
                            const unsigned char *hash, size_t hlen,
                            const unsigned char *sig, size_t slen);

/**
 * \brief          Encrypt a message to a public key.
 *
 * \param key      The key pair: its group and public point Q.
 * \param md_alg   The digest type of the key derivation and of C3.
 * \param input    The message; at least one byte, below 2^32 bytes.
 * \param output   The DER ciphertext; the buffer must hold
 *                 MBEDTLS_SM2_MAX_CIPHERTEXT_LEN(ilen, field bytes, digest
 *                 size) bytes (ilen + 116 on sm2p256r1 with SM3).
 * \param olen     The ciphertext's length.
 * \param f_rng    The random generator; the nonce k is read as in
 *                 mbedtls_sm2_sign_asn1().
 *
 * \return         \c 0, or #MBEDTLS_ERR_SM2_BAD_INPUT_DATA (empty message),
 *                 #MBEDTLS_ERR_SM2_ALLOC_FAILED, #MBEDTLS_ERR_SM2_RANDOM_FAILED,
 *                 #MBEDTLS_ERR_MD_BAD_INPUT_DATA (unknown digest type),
 *                 #MBEDTLS_ERR_ECP_INVALID_KEY (Q not on the curve), or an
 *                 error of the generator or of the mpi, ecp or asn1 layers.
 */
int mbedtls_sm2_encrypt_asn1(mbedtls_ecp_keypair *key, mbedtls_md_type_t md_alg,
                             const unsigned char *input, size_t ilen,
                             unsigned char *output, size_t *olen,
                             int (*f_rng)(void *, unsigned char *, size_t),
                             void *p_rng);

/**
 * \brief          Decrypt a DER ciphertext with the private key.
 *
 * \param key      The key pair: its group and private number d.
 * \param md_alg   The digest type the ciphertext was made with.
 * \param output   The message; the buffer must hold the length of C2, which
 *                 is below \p ilen. On any failure nothing of the message is
 *                 left in it.
 * \param olen     The message's length.
 *
 * \return         \c 0, or #MBEDTLS_ERR_SM2_DECRYPT_MISMATCH (C3 does not
 *                 match), #MBEDTLS_ERR_SM2_KDF_ZERO,
 *                 #MBEDTLS_ERR_SM2_BAD_INPUT_DATA (C3 of the wrong length),
 *                 #MBEDTLS_ERR_ECP_INVALID_KEY (C1 not on the curve),
 *                 #MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH (bytes after C2 in the
 *                 SEQUENCE), an ASN.1 error plus #MBEDTLS_ERR_ECP_BAD_INPUT_DATA
 *                 for bad DER, or an error of the md, mpi or ecp layers.
 */
int mbedtls_sm2_decrypt_asn1(mbedtls_ecp_keypair *key, mbedtls_md_type_t md_alg,
                             const unsigned char *input, size_t ilen,
                             unsigned char *output, size_t *olen);

/**
 * \brief          The key-derivation function of SM2 encryption:
 *                 H(Z || 1) || H(Z || 2) || ..., the counter 32 bits
 *                 big-endian, cut to \p klen bytes.
 *
 * \param md_ctx   A digest context set up for H.
 * \param z        The shared input Z.
 * \param zlen     Its length.
 * \param klen     The number of bytes to derive.
 * \param out      The \p klen derived bytes.
 *
 * \return         \c 0 or an md error.
 */
int mbedtls_sm2_pbkdf2(mbedtls_md_context_t *md_ctx,
                       const unsigned char *z, size_t zlen,
                       uint32_t klen, unsigned char *out);

/**
 * \brief          The user-identity hash
 *                 Z = H(ENTL || ID || a || b || xG || yG || xA || yA).
 *
 * \param key      The key pair: its group and public point.
 * \param md_alg   The digest type H.
 * \param id       The identity, or \c NULL for the default identity
 *                 "1234567812345678" (\p idlen is then ignored).
 * \param idlen    The identity's length, at most #MBEDTLS_SM2_MAX_ID_LEN.
 * \param z        The digest Z (the digest type's size).
 *
 * \return         \c 0, #MBEDTLS_ERR_SM2_BAD_INPUT_DATA for an unknown digest
 *                 type or too long an identity, #MBEDTLS_ERR_SM2_ALLOC_FAILED,
 *                 or an mpi or md error.
 */
int mbedtls_sm2_hash_z(mbedtls_ecp_keypair *key, mbedtls_md_type_t md_alg,
                       const unsigned char *id, size_t idlen,
                       unsigned char *z);

/**
 * \brief          The signed digest e = H(Z || M).
 *
 * \param md_alg   The digest type H.
 * \param z        Z, the digest type's size.
 * \param msg      The message M.
 * \param mlen     Its length.
 * \param e        The digest e (the digest type's size).
 *
 * \return         \c 0, #MBEDTLS_ERR_SM2_BAD_INPUT_DATA for an unknown digest
 *                 type, or an md error.
 */
int mbedtls_sm2_hash_e(mbedtls_md_type_t md_alg, const unsigned char *z,
                       const unsigned char *msg, size_t mlen,
                       unsigned char *e);

/*
 * The key exchange. The server: set key, setup, make params, set peer key,
 * read public, Z with role 1, calc secret. The client: set key (when it
 * sends a certificate), set peer key, read params, make public, Z with
 * role 0, calc secret.
 */

/**
 * \brief          Release what the key-exchange context owns (group,
 *                 ephemeral keys, the peer's point, K) and wipe it. The
 *                 borrowed static keys are left alone.
 *
 * \param ctx      The context; \c NULL does nothing.
 */
void mbedtls_sm2_context_free(mbedtls_sm2_context *ctx);

/**
 * \brief          Load the group of the exchange.
 *
 * \return         \c 0, or #MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE when it
 *                 cannot be loaded.
 */
int mbedtls_sm2_setup(mbedtls_sm2_context *ctx, mbedtls_ecp_group_id grp_id);

/**
 * \brief          A key pair: 1 <= d <= n - 1 from the generator, then
 *                 Q = [d]G blinded with it.
 */
int mbedtls_sm2_gen_public(mbedtls_ecp_group *grp, mbedtls_mpi *d,
                           mbedtls_ecp_point *Q,
                           int (*f_rng)(void *, unsigned char *, size_t),
                           void *p_rng);

/**
 * \brief          Server: a new ephemeral key pair, written as the TLS
 *                 ECParameters (named curve) followed by the ECPoint.
 *
 * \return         \c 0, #MBEDTLS_ERR_ECP_BAD_INPUT_DATA when no group is
 *                 loaded, or an error of the generator or of the writers
 *                 (#MBEDTLS_ERR_ECP_BUFFER_TOO_SMALL).
 */
int mbedtls_sm2_make_params(mbedtls_sm2_context *ctx, size_t *olen,
                            unsigned char *buf, size_t blen,
                            int (*f_rng)(void *, unsigned char *, size_t),
                            void *p_rng);

/**
 * \brief          Client: read the server's ECParameters (loading that
 *                 group) and its ephemeral ECPoint; \p buf moves past them.
 */
int mbedtls_sm2_read_params(mbedtls_sm2_context *ctx,
                            const unsigned char **buf,
                            const unsigned char *end);

/**
 * \brief          Client: a new ephemeral key pair, its point written as a
 *                 TLS ECPoint.
 *
 * \return         \c 0, #MBEDTLS_ERR_ECP_BAD_INPUT_DATA when no group is
 *                 loaded, or an error of the generator or of the writer.
 */
int mbedtls_sm2_make_public(mbedtls_sm2_context *ctx, size_t *olen,
                            unsigned char *buf, size_t blen,
                            int (*f_rng)(void *, unsigned char *, size_t),
                            void *p_rng);

/**
 * \brief          Server: read the client's ephemeral ECPoint, which must
 *                 fill \p blen exactly (else #MBEDTLS_ERR_ECP_BAD_INPUT_DATA).
 */
int mbedtls_sm2_read_public(mbedtls_sm2_context *ctx,
                            const unsigned char *buf, size_t blen);

/**
 * \brief          Lend the own static key pair (d and Q) to the exchange.
 *
 * \return         \c 0, or #MBEDTLS_ERR_SM2_BAD_INPUT_DATA for a \c NULL
 *                 context or key pair.
 */
int mbedtls_sm2_set_key(mbedtls_sm2_context *ctx, const mbedtls_ecp_keypair *key);

/**
 * \brief          Lend the peer's static public key (its Q) to the exchange.
 *
 * \return         \c 0, or #MBEDTLS_ERR_SM2_BAD_INPUT_DATA for a \c NULL
 *                 context or key pair.
 */
int mbedtls_sm2_set_peerkey(mbedtls_sm2_context *ctx, const mbedtls_ecp_keypair *key);

/**
 * \brief          Both identity hashes, SM3 over ENTL = 64 bits, the 8-byte
 *                 user id and 32-byte fields: `ZA` (the client's) and `ZB`
 *                 (the server's).
 *
 * \param role     0 on the client, any other value on the server.
 *
 * \return         \c 0, #MBEDTLS_ERR_MPI_BUFFER_TOO_SMALL on a curve above
 *                 256 bits, or another mpi or md error.
 */
int mbedtls_sm2_z(mbedtls_sm2_context *ctx, int role);

/**
 * \brief          The shared key K (16 bytes) into `z`.
 *
 * \return         \c 0, #MBEDTLS_ERR_ECP_BAD_INPUT_DATA when the shared
 *                 point is at infinity, #MBEDTLS_ERR_ECP_INVALID_KEY for an
 *                 invalid or missing peer static key, or an mpi, ecp or md
 *                 error.
 */
int mbedtls_sm2_compute_shared(mbedtls_sm2_context *ctx,
                               int (*f_rng)(void *, unsigned char *, size_t),
                               void *p_rng);

/**
 * \brief          Compute K and write it as the premaster secret: a
 *                 big-endian number of ceil(pbits / 8) bytes (16 zero bytes
 *                 and K on sm2p256r1).
 *
 * \return         \c 0, #MBEDTLS_ERR_ECP_BAD_INPUT_DATA for a \c NULL context,
 *                 no group, or a buffer below ceil(pbits / 8) bytes, or an
 *                 error of mbedtls_sm2_compute_shared().
 */
int mbedtls_sm2_calc_secret(mbedtls_sm2_context *ctx, size_t *olen,
                            unsigned char *buf, size_t blen,
                            int (*f_rng)(void *, unsigned char *, size_t),
                            void *p_rng);

#ifdef __cplusplus
}
#endif

#endif /* MBEDTLS_SM2_H */
