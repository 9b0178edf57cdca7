// The SM2 curve sm2p256r1 in the ecp and oid layers, its constants checked
// against OpenSSL's own SM2 group.
#include <mbedtls/asn1.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/oid.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <gtest/gtest.h>

#include "sm2_test_util.h"
#include "test_util.h"

namespace {

using sm_test::Bytes;
using sm_test::from_hex;

// Checks the SM2 group's constants, its arithmetic, and its entries in the curve and object
// identifier tables. mpi_bytes and bn_bytes turn the numbers of both libraries into 32 big-endian
// bytes, so that they compare as plain vectors. The scoped wrappers free what they hold at the end
// of a block, which one test uses to load the group again after a release. Arithmetic needs a
// loaded group first.
Bytes mpi_bytes(const mbedtls_mpi& x) {
  Bytes out(32);
  EXPECT_EQ(mbedtls_mpi_write_binary(&x, out.data(), out.size()), 0);
  return out;
}

Bytes bn_bytes(const BIGNUM* x) {
  Bytes out(32);
  // Pads with zeros on the left and returns the width, or -1 if the number does not fit.
  EXPECT_EQ(BN_bn2binpad(x, out.data(), static_cast<int>(out.size())), 32);
  return out;
}

struct Group : sm_test::Scoped<mbedtls_ecp_group, mbedtls_ecp_group_init, mbedtls_ecp_group_free> {
  // A second name for the wrapped v, not a copy, so the wrapper still frees the group.
  mbedtls_ecp_group& grp = v;
};
using Mpi = sm_test::Scoped<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;
using Point = sm_test::Scoped<mbedtls_ecp_point, mbedtls_ecp_point_init, mbedtls_ecp_point_free>;

TEST(Sm2Curve, ConstantsAreOpenSslsSm2Group) {
  Group g;
  ASSERT_EQ(mbedtls_ecp_group_load(&g.grp, MBEDTLS_ECP_DP_SM2P256R1), 0);
  EXPECT_EQ(g.grp.id, MBEDTLS_ECP_DP_SM2P256R1);
  EXPECT_EQ(g.grp.pbits, 256u);
  EXPECT_EQ(g.grp.nbits, 256u);
  EXPECT_EQ(g.grp.h, 1u);

  EC_GROUP* ref = EC_GROUP_new_by_curve_name(NID_sm2);
  ASSERT_NE(ref, nullptr);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
  ASSERT_EQ(EC_GROUP_get_curve(ref, p, a, b, nullptr), 1);
  // The generator is borrowed from ref, as is the order below; neither is freed here.
  ASSERT_EQ(EC_POINT_get_affine_coordinates(ref, EC_GROUP_get0_generator(ref), x, y, nullptr), 1);
  EXPECT_EQ(mpi_bytes(g.grp.P), bn_bytes(p));
  // a = p - 3: the group leaves A empty, as for the NIST curves, so that
  // the library takes its a = -3 doubling; OpenSSL's a must be p - 3.
  EXPECT_EQ(g.grp.A.p, nullptr);
  // BN_sub_word changes its argument in place, so it works on a copy and p stays as it is.
  BIGNUM* p_minus_3 = BN_dup(p);
  ASSERT_EQ(BN_sub_word(p_minus_3, 3), 1);
  EXPECT_EQ(bn_bytes(a), bn_bytes(p_minus_3));
  BN_free(p_minus_3);
  // With modp set, the library reduces by a routine made for this prime instead of a general
  // division.
  EXPECT_NE(g.grp.modp, nullptr);
  EXPECT_EQ(mpi_bytes(g.grp.B), bn_bytes(b));
  EXPECT_EQ(mpi_bytes(g.grp.N), bn_bytes(EC_GROUP_get0_order(ref)));
  EXPECT_EQ(mpi_bytes(g.grp.G.X), bn_bytes(x));
  EXPECT_EQ(mpi_bytes(g.grp.G.Y), bn_bytes(y));
  for (BIGNUM* n : {p, a, b, x, y}) BN_free(n);
  EC_GROUP_free(ref);
}

TEST(Sm2Curve, GeneratorHasOrderN) {
  Group g;
  ASSERT_EQ(mbedtls_ecp_group_load(&g.grp, MBEDTLS_ECP_DP_SM2P256R1), 0);
  // Checks that the coordinates are in range and satisfy the curve equation; it says nothing about
  // the order, which the steps below cover.
  EXPECT_EQ(mbedtls_ecp_check_pubkey(&g.grp, &g.grp.G), 0);

  // [n-1]G = -G, so [n-1]G + G is the point at infinity.
  Point r;
  Mpi k, one, neg_y;
  // n - 1 is the largest scalar that mbedtls_ecp_mul accepts, so n itself is reached by one more
  // addition.
  ASSERT_EQ(mbedtls_mpi_sub_int(&k.v, &g.grp.N, 1), 0);
  ASSERT_EQ(mbedtls_ecp_mul(&g.grp, &r.v, &k.v, &g.grp.G, nullptr, nullptr), 0);
  EXPECT_EQ(mbedtls_mpi_cmp_mpi(&r.v.X, &g.grp.G.X), 0);
  // The negative of a point keeps X and has P - Y as its Y.
  ASSERT_EQ(mbedtls_mpi_sub_mpi(&neg_y.v, &g.grp.P, &g.grp.G.Y), 0);
  EXPECT_EQ(mbedtls_mpi_cmp_mpi(&r.v.Y, &neg_y.v), 0);
  ASSERT_EQ(mbedtls_mpi_lset(&one.v, 1), 0);
  // Computes k * G + 1 * G, which is n * G.
  ASSERT_EQ(mbedtls_ecp_muladd(&g.grp, &r.v, &k.v, &g.grp.G, &one.v, &g.grp.G), 0);
  EXPECT_EQ(mbedtls_ecp_is_zero(&r.v), 1);
}

TEST(Sm2Curve, PublicKeyOfThePublishedExample) {
  // d and Q of the widely used SM2 signature example.
  Group g;
  ASSERT_EQ(mbedtls_ecp_group_load(&g.grp, MBEDTLS_ECP_DP_SM2P256R1), 0);
  const Bytes d = from_hex(sm_test::kExampleKey);
  Mpi k;
  Point q;
  ASSERT_EQ(mbedtls_mpi_read_binary(&k.v, d.data(), d.size()), 0);
  ASSERT_EQ(mbedtls_ecp_mul(&g.grp, &q.v, &k.v, &g.grp.G, nullptr, nullptr), 0);
  EXPECT_EQ(mpi_bytes(q.v.X), from_hex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"));
  EXPECT_EQ(mpi_bytes(q.v.Y), from_hex("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13"));
}

TEST(Sm2Curve, FreeingLeavesTheConstantsAlone) {
  Bytes first_p;
  {
    Group g;
    ASSERT_EQ(mbedtls_ecp_group_load(&g.grp, MBEDTLS_ECP_DP_SM2P256R1), 0);
    // Taken as bytes while the group is alive, so the comparison after the release does not read
    // freed memory.
    first_p = mpi_bytes(g.grp.P);
  }
  Group again;
  // Had the release wiped or freed constants that groups share, this second load would give
  // damaged values.
  ASSERT_EQ(mbedtls_ecp_group_load(&again.grp, MBEDTLS_ECP_DP_SM2P256R1), 0);
  EXPECT_EQ(mpi_bytes(again.grp.P), first_p);
  EXPECT_EQ(mbedtls_ecp_check_pubkey(&again.grp, &again.grp.G), 0);
}

TEST(Sm2Curve, NamedInTheCurveTableAndLast) {
  // 0x0029 is the TLS named group number of curveSM2.
  const mbedtls_ecp_curve_info* by_tls = mbedtls_ecp_curve_info_from_tls_id(0x0029);
  ASSERT_NE(by_tls, nullptr);
  EXPECT_EQ(by_tls->grp_id, MBEDTLS_ECP_DP_SM2P256R1);
  EXPECT_EQ(by_tls->bit_size, 256);
  EXPECT_STREQ(by_tls->name, "sm2p256r1");
  // Compares addresses: the lookups by TLS id, group id and name must end at the same table entry.
  EXPECT_EQ(mbedtls_ecp_curve_info_from_grp_id(MBEDTLS_ECP_DP_SM2P256R1), by_tls);
  EXPECT_EQ(mbedtls_ecp_curve_info_from_name("sm2p256r1"), by_tls);
  static_assert(MBEDTLS_ECP_DP_SM2P256R1 == 14);

  const mbedtls_ecp_group_id* ids = mbedtls_ecp_grp_id_list();
  size_t n = 0;
  while (ids[n] != MBEDTLS_ECP_DP_NONE) ++n;
  // Must hold before the next line, where n - 1 would wrap around for an empty list.
  ASSERT_GT(n, 0u);
  EXPECT_EQ(ids[n - 1], MBEDTLS_ECP_DP_SM2P256R1);
  // The library's bound on a TLS peer's curve list stays its own 12.
  EXPECT_EQ(MBEDTLS_ECP_DP_MAX, 12);
}

TEST(Sm2Curve, ObjectIdentifierBothWays) {
  // The content bytes alone, without tag and length: 1.2 packs into 40 + 2 = 0x2A, 156 into 81 1C,
  // 10197 into CF 55 and 301 into 82 2D.
  const Bytes der = from_hex("2A811CCF5501822D");  // 1.2.156.10197.1.301
  // The structure has a writable pointer, hence the cast. It borrows the bytes of der, which must
  // outlive it.
  mbedtls_asn1_buf oid{MBEDTLS_ASN1_OID, der.size(), const_cast<unsigned char*>(der.data())};
  mbedtls_ecp_group_id id = MBEDTLS_ECP_DP_NONE;
  ASSERT_EQ(mbedtls_oid_get_ec_grp(&oid, &id), 0);
  EXPECT_EQ(id, MBEDTLS_ECP_DP_SM2P256R1);

  const char* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(mbedtls_oid_get_oid_by_ec_grp(MBEDTLS_ECP_DP_SM2P256R1, &out, &len), 0);
  EXPECT_EQ(Bytes(out, out + len), der);
}

}  // namespace
