// The dedicated sm2p256r1 arithmetic against the library's generic bignum
// and ecp code: field operations, the addition formulas, scalar
// multiplications (fixed base and variable base), the double-scalar
// multiplication, scalar inversion and the sign equation, on random inputs
// and on the edges; then the sm2 module with the dedicated arithmetic on
// and off, byte for byte.
#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sm2.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sm2_test_util.h"
#include "sm2p256.h"
#include "test_util.h"

namespace {

using sm_test::Bytes;
using sm_test::from_hex;
using sm_test::SeededRng;
using sm_test::to_hex;

// Coordinates are reduced modulo kP and scalars modulo kN. The two are close in size but not
// interchangeable.
const char* const kP = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";
const char* const kN = sm_test::kSm2p256r1Order;

// An mbedtls_mpi that is freed with its scope. It reads big-endian bytes, and bytes() gives them
// back at a fixed width, so that numbers with leading zeros still compare equal to the 32-byte
// output of the dedicated code.
struct Mpi : sm_test::Scoped<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free> {
  Mpi() = default;
  explicit Mpi(const Bytes& b) { EXPECT_EQ(mbedtls_mpi_read_binary(&v, b.data(), b.size()), 0); }
  Bytes bytes(size_t size = 32) const { return sm_test::mpi_field(v, size); }
};

struct Point : sm_test::Scoped<mbedtls_ecp_point, mbedtls_ecp_point_init, mbedtls_ecp_point_free> {
  // x || y, or empty for the point at infinity.
  Bytes bytes() const {
    // The cast is there because the library function takes a pointer to non-const, although it
    // only reads the point.
    if (mbedtls_ecp_is_zero(const_cast<mbedtls_ecp_point*>(&v))) return {};
    // X and Y are taken as affine coordinates, which holds for points with Z = 1, as set() makes
    // them and as the library's multiplications return them.
    return sm_test::concat({sm_test::mpi_field(v.X), sm_test::mpi_field(v.Y)});
  }
  // Expects 64 bytes, x then y. Z = 1 marks the point as affine, and whether it lies on the curve
  // is not looked at here.
  void set(const Bytes& xy) {
    ASSERT_EQ(mbedtls_mpi_read_binary(&v.X, xy.data(), 32), 0);
    ASSERT_EQ(mbedtls_mpi_read_binary(&v.Y, xy.data() + 32, 32), 0);
    ASSERT_EQ(mbedtls_mpi_lset(&v.Z, 1), 0);
  }
};

// The group with the dedicated arithmetic switched off around each use, so
// that the library's ecp computes the reference.
struct Generic : sm_test::Scoped<mbedtls_ecp_group, mbedtls_ecp_group_init, mbedtls_ecp_group_free> {
  Generic() { EXPECT_EQ(mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SM2P256R1), 0); }

  // [k mod n]P (G when p is empty), empty for infinity.
  Bytes mul(const Bytes& k, const Bytes& p = {}) {
    // mbedtls_ecp_mul accepts scalars from 1 to n - 1 only, so larger ones are reduced first: n +
    // 1 becomes 1 and gives P. A multiple of n becomes 0, which is answered as infinity without
    // asking the library.
    Mpi m(k), n(from_hex(kN));
    EXPECT_EQ(mbedtls_mpi_mod_mpi(&m.v, &m.v, &n.v), 0);
    if (mbedtls_mpi_cmp_int(&m.v, 0) == 0) return {};
    Point base, r;
    if (p.empty()) {
      EXPECT_EQ(mbedtls_ecp_copy(&base.v, &grp.G), 0);
    } else {
      base.set(p);
    }
    EXPECT_EQ(mbedtls_ecp_mul(&grp, &r.v, &m.v, &base.v, nullptr, nullptr), 0);
    return r.bytes();
  }

  // [a]P + [b]Q with scalars below n (either may be 0).
  Bytes muladd(const Bytes& a, const Bytes& p, const Bytes& b, const Bytes& q) {
    // Unlike mul, this does not reduce its scalars, so callers must do it beforehand.
    Mpi ma(a), mb(b);
    Point pp, qq, r;
    pp.set(p);
    qq.set(q);
    EXPECT_EQ(mbedtls_ecp_muladd(&grp, &r.v, &ma.v, &pp.v, &mb.v, &qq.v), 0);
    return r.bytes();
  }

  Bytes g() const {
    return sm_test::concat({sm_test::mpi_field(grp.G.X), sm_test::mpi_field(grp.G.Y)});
  }

  // An alias of the inherited v. It is bound before the constructor body runs, so the group can be
  // loaded through it.
  mbedtls_ecp_group& grp = v;
};

Bytes random32(std::mt19937& rng) { return sm_test::random_bytes(rng, 32); }

// Pads on the left, so "0F" becomes 31 zero bytes and then 0F. The input must not exceed 32 bytes,
// since 32 - b.size() is unsigned and would wrap.
Bytes hex32(const std::string& hex) {
  Bytes b = from_hex(hex);
  b.insert(b.begin(), 32 - b.size(), 0);
  return b;
}

// n + delta (mod 2^256) as 32 bytes.
Bytes n_plus(long delta) {
  // n_plus(0) is n itself, not 0: the sum is not reduced modulo n. That is how the tests get
  // scalars at and just above the order, and for small deltas the result still fits in 32 bytes.
  Mpi n(from_hex(kN));
  if (delta >= 0) {
    EXPECT_EQ(mbedtls_mpi_add_int(&n.v, &n.v, delta), 0);
  } else {
    EXPECT_EQ(mbedtls_mpi_sub_int(&n.v, &n.v, -delta), 0);
  }
  return n.bytes();
}

// A null point selects the generator. A nonzero return means infinity, in which case the output
// must be all zero; it is turned into an empty result, the same form Generic::mul uses, so the two
// can be compared directly.
Bytes core_mul(const Bytes& k, const Bytes& p = {}) {
  Bytes out(64);
  const int inf = mbedtls_sm2p256_mul_core(out.data(), k.data(), p.empty() ? nullptr : p.data());
  if (inf) {
    EXPECT_EQ(out, Bytes(64, 0));
    return {};
  }
  return out;
}

// Field values: the edges (0, 1, p - 1, and p, p + 1, 2^256 - 1 which are
// not reduced on input) and random ones.
std::vector<Bytes> field_values() {
  Mpi p(from_hex(kP));
  std::vector<Bytes> values = {Bytes(32, 0), hex32("01"), hex32("02")};
  // p and p + 1 stand for 0 and 1 but are passed unreduced, so the field code has to reduce its
  // own input to agree with the reference.
  for (int delta : {-1, 0, 1}) {
    Mpi v;
    EXPECT_EQ(mbedtls_mpi_add_int(&v.v, &p.v, delta), 0);
    values.push_back(v.bytes());
  }
  values.push_back(Bytes(32, 0xFF));
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937 rng(110);
  for (int i = 0; i < 8; ++i) values.push_back(random32(rng));
  return values;
}

TEST(Sm2p256Field, MatchesTheGenericBignumCode) {
  const std::vector<Bytes> values = field_values();
  Mpi p(from_hex(kP));
  for (const Bytes& a : values) {
    for (const Bytes& b : values) {
      SCOPED_TRACE(to_hex(a) + " " + to_hex(b));
      Mpi ma(a), mb(b), want;
      for (char op : {'+', '-', '*'}) {
        // The plain integer result may be negative or up to 512 bits long. mbedtls_mpi_mod_mpi
        // brings it into 0 to p - 1: for 0 - 1 it turns -1 into p - 1.
        const int ret = op == '+'   ? mbedtls_mpi_add_mpi(&want.v, &ma.v, &mb.v)
                        : op == '-' ? mbedtls_mpi_sub_mpi(&want.v, &ma.v, &mb.v)
                                    : mbedtls_mpi_mul_mpi(&want.v, &ma.v, &mb.v);
        ASSERT_EQ(ret, 0);
        ASSERT_EQ(mbedtls_mpi_mod_mpi(&want.v, &want.v, &p.v), 0);
        Bytes got(32);
        mbedtls_sm2p256_field_op(got.data(), op, a.data(), b.data());
        EXPECT_EQ(to_hex(got), to_hex(want.bytes())) << op;
      }
    }
    Mpi ma(a), want, square;
    // Reduced before the zero test below, so that a = p takes the same branch as a = 0.
    ASSERT_EQ(mbedtls_mpi_mod_mpi(&ma.v, &ma.v, &p.v), 0);
    ASSERT_EQ(mbedtls_mpi_mul_mpi(&square.v, &ma.v, &ma.v), 0);
    ASSERT_EQ(mbedtls_mpi_mod_mpi(&square.v, &square.v, &p.v), 0);
    Bytes got(32);
    // Squaring and inversion use one operand, and a is passed in both places.
    mbedtls_sm2p256_field_op(got.data(), 's', a.data(), a.data());
    EXPECT_EQ(to_hex(got), to_hex(square.bytes())) << "square of " << to_hex(a);
    mbedtls_sm2p256_field_op(got.data(), 'i', a.data(), a.data());
    // The library's mbedtls_mpi_inv_mod returns an error for 0, so there is no reference to
    // compare with. The dedicated code must give 0.
    if (mbedtls_mpi_cmp_int(&ma.v, 0) == 0) {
      EXPECT_EQ(got, Bytes(32, 0)) << "the inverse of 0";
    } else {
      ASSERT_EQ(mbedtls_mpi_inv_mod(&want.v, &ma.v, &p.v), 0);
      EXPECT_EQ(to_hex(got), to_hex(want.bytes())) << "inverse of " << to_hex(a);
    }
  }
}

TEST(Sm2p256Scalar, InverseSignEquationAndKeyExchangeSumMatchTheGenericCode) {
  Mpi n(from_hex(kN));
  std::mt19937 rng(111);
  // None of these edge values is a multiple of n, so each has an inverse. n + 1 and 2^256 - 1 lie
  // above n and also test the reduction of the input. The multiple of n is tried separately below.
  std::vector<Bytes> values = {hex32("01"), hex32("02"), n_plus(-1), n_plus(1), Bytes(32, 0xFF)};
  for (int i = 0; i < 6; ++i) values.push_back(random32(rng));
  for (const Bytes& a : values) {
    SCOPED_TRACE(to_hex(a));
    Mpi ma(a), want;
    ASSERT_EQ(mbedtls_mpi_inv_mod(&want.v, &ma.v, &n.v), 0);
    Bytes got(32);
    mbedtls_sm2p256_scalar_inv(got.data(), a.data());
    EXPECT_EQ(to_hex(got), to_hex(want.bytes()));
  }
  // The buffer starts filled with ones, so a call that writes nothing cannot pass as the expected
  // zero.
  Bytes zero_inv(32, 1);
  mbedtls_sm2p256_scalar_inv(zero_inv.data(), n_plus(0).data());
  EXPECT_EQ(zero_inv, Bytes(32, 0)) << "n is 0 modulo n";

  // s = (1 + d)^-1 (k - r d) mod n, whatever the blinding b.
  for (int i = 0; i < 6; ++i) {
    // With d = n - 2, 1 + d is -1 modulo n, which is its own inverse, so s must come out as -(k +
    // 2r) mod n. The random d, k and r may lie above n.
    const Bytes d = i == 0 ? n_plus(-2) : random32(rng), k = random32(rng), r = random32(rng);
    // b = 1 is the blinding factor that changes nothing. The reference below does not use b at
    // all, so agreement shows that it cancels out.
    const Bytes b = i == 1 ? hex32("01") : random32(rng);
    Mpi md(d), mk(k), mr(r), t, u, want;
    ASSERT_EQ(mbedtls_mpi_add_int(&t.v, &md.v, 1), 0);
    ASSERT_EQ(mbedtls_mpi_inv_mod(&t.v, &t.v, &n.v), 0);
    ASSERT_EQ(mbedtls_mpi_mul_mpi(&u.v, &mr.v, &md.v), 0);
    // k - r d is usually negative here, and the final reduction brings it back into range.
    ASSERT_EQ(mbedtls_mpi_sub_mpi(&u.v, &mk.v, &u.v), 0);
    ASSERT_EQ(mbedtls_mpi_mul_mpi(&want.v, &t.v, &u.v), 0);
    ASSERT_EQ(mbedtls_mpi_mod_mpi(&want.v, &want.v, &n.v), 0);
    Bytes s(32);
    EXPECT_EQ(mbedtls_sm2p256_sign_s_core(s.data(), d.data(), k.data(), r.data(), b.data()), 0);
    EXPECT_EQ(to_hex(s), to_hex(want.bytes()));
  }
  // The key exchange's t = (a + b c) mod n.
  for (int i = 0; i < 6; ++i) {
    // The first two rounds put a at the ends of its range, 0 and n - 1, and the third takes b =
    // 2^256 - 1, which is above n.
    const Bytes a = i == 0 ? Bytes(32, 0) : i == 1 ? n_plus(-1) : random32(rng);
    const Bytes b = i == 2 ? Bytes(32, 0xFF) : random32(rng), c = random32(rng);
    Mpi ma(a), mb(b), mc(c), want;
    ASSERT_EQ(mbedtls_mpi_mul_mpi(&want.v, &mb.v, &mc.v), 0);
    ASSERT_EQ(mbedtls_mpi_add_mpi(&want.v, &want.v, &ma.v), 0);
    ASSERT_EQ(mbedtls_mpi_mod_mpi(&want.v, &want.v, &n.v), 0);
    Bytes got(32);
    mbedtls_sm2p256_scalar_muladd_core(got.data(), a.data(), b.data(), c.data());
    EXPECT_EQ(to_hex(got), to_hex(want.bytes()));
  }

  // d = n - 1: 1 + d has no inverse.
  Bytes s(32);
  const Bytes any = hex32("05");
  // 1 + d is n, so 0 modulo n, and the function must report this by returning 1 instead of 0. The
  // content of s is not checked.
  EXPECT_EQ(mbedtls_sm2p256_sign_s_core(s.data(), n_plus(-1).data(), any.data(), any.data(), any.data()), 1);
}

TEST(Sm2p256Points, AdditionFormulasCoverEveryCase) {
  Generic gen;
  std::mt19937 rng(112);
  const Bytes g = gen.g();
  const Bytes p = gen.mul(random32(rng)), q = gen.mul(random32(rng));
  // n - 1 is -1 modulo n, so this multiple is the negative of P: the same x with y negated.
  const Bytes neg_p = gen.mul(n_plus(-1), p);
  auto add = [](const Bytes& a, const Bytes& b) {
    Bytes out(64);
    // In point_op a null operand means the point at infinity, whereas mul_core and muladd_core
    // take null as the generator. The third-position flag is 0 here for addition and 1 below for
    // doubling.
    const int inf = mbedtls_sm2p256_point_op(out.data(), 0, a.empty() ? nullptr : a.data(),
                                             b.empty() ? nullptr : b.data());
    return inf ? Bytes{} : out;
  };
  auto dbl = [](const Bytes& a) {
    Bytes out(64);
    const int inf = mbedtls_sm2p256_point_op(out.data(), 1, a.empty() ? nullptr : a.data(), nullptr);
    return inf ? Bytes{} : out;
  };
  const Bytes one = hex32("01"), two = hex32("02");
  struct Row {
    const char* name;
    Bytes got, want;
  };
  // P + P and P + (-P) matter most: both operands have the same x, so the slope of the ordinary
  // addition formula has a zero denominator. The first case must still give 2P and the second
  // infinity.
  const Row rows[] = {
      {"P + Q", add(p, q), gen.muladd(one, p, one, q)},
      {"G + P", add(g, p), gen.muladd(one, g, one, p)},
      {"P + P", add(p, p), gen.mul(two, p)},
      {"P + (-P)", add(p, neg_p), Bytes{}},
      {"P + O", add(p, {}), p},
      {"O + P", add({}, p), p},
      {"O + O", add({}, {}), Bytes{}},
      {"2P", dbl(p), gen.mul(two, p)},
      {"2G", dbl(g), gen.mul(two)},
      {"2O", dbl({}), Bytes{}},
  };
  for (const Row& row : rows) EXPECT_EQ(to_hex(row.got), to_hex(row.want)) << row.name;
}

TEST(Sm2p256Points, ScalarMultiplicationMatchesTheGenericCode) {
  Generic gen;
  std::mt19937 rng(113);
  const Bytes p = gen.mul(random32(rng));
  // 0 and n give infinity, n + 1 gives the point itself, and 0F and 10 lie on either side of the
  // step from one 4-bit digit to the next.
  std::vector<Bytes> scalars = {Bytes(32, 0), hex32("01"), hex32("02"), hex32("0F"), hex32("10"),
                                n_plus(-1), n_plus(0), n_plus(1), Bytes(32, 0xFF)};
  for (int i = 0; i < 6; ++i) scalars.push_back(random32(rng));
  for (const Bytes& k : scalars) {
    SCOPED_TRACE(to_hex(k));
    EXPECT_EQ(to_hex(core_mul(k)), to_hex(gen.mul(k))) << "fixed base";
    EXPECT_EQ(to_hex(core_mul(k, p)), to_hex(gen.mul(k, p))) << "variable base";
  }
}

// Every entry d * 16^w * G of the fixed table, one digit at a time (the
// other digits 0), against sums made by the library's ecp.
TEST(Sm2p256Points, EveryFixedTableEntryIsRight) {
  Generic gen;
  Point base, acc, next;
  Mpi one, sixteen;
  ASSERT_EQ(mbedtls_mpi_lset(&one.v, 1), 0);
  ASSERT_EQ(mbedtls_mpi_lset(&sixteen.v, 16), 0);
  ASSERT_EQ(mbedtls_ecp_copy(&base.v, &gen.grp.G), 0);
  // On entry to each round base is 16^w * G, and in the inner loop acc is d * base. 64 digits of 4
  // bits cover the 256-bit scalar, and 15 nonzero values each make 960 entries.
  for (int w = 0; w < 64; ++w) {
    ASSERT_EQ(mbedtls_ecp_copy(&acc.v, &base.v), 0);
    for (int d = 1; d < 16; ++d) {
      Bytes k(32, 0);
      // Byte 31 is the lowest, and an odd w takes the high half of its byte. For w = 3 and d = 5
      // this sets k[30] to 0x50, which is 5 * 16^3.
      k[31 - w / 2] = static_cast<unsigned char>(w % 2 ? d << 4 : d);
      ASSERT_EQ(to_hex(core_mul(k)), to_hex(acc.bytes())) << "w " << w << " d " << d;
      // The sum goes into next and is copied back, so the output is never one of the inputs. At d
      // = 1 both inputs are base, so this step is a doubling.
      ASSERT_EQ(mbedtls_ecp_muladd(&gen.grp, &next.v, &one.v, &acc.v, &one.v, &base.v), 0);
      ASSERT_EQ(mbedtls_ecp_copy(&acc.v, &next.v), 0);
    }
    ASSERT_EQ(mbedtls_ecp_mul(&gen.grp, &next.v, &sixteen.v, &base.v, nullptr, nullptr), 0);
    ASSERT_EQ(mbedtls_ecp_copy(&base.v, &next.v), 0);
  }
}

TEST(Sm2p256Points, DoubleScalarMultiplicationMatchesTheGenericCode) {
  Generic gen;
  std::mt19937 rng(114);
  const Bytes g = gen.g(), q = gen.mul(random32(rng));
  struct Row {
    const char* name;
    Bytes a, b;
  };
  std::vector<Row> rows = {
      {"a = 0", Bytes(32, 0), hex32("07")},
      {"b = 0", hex32("07"), Bytes(32, 0)},
      {"ones", hex32("01"), hex32("01")},
      {"n - 1", n_plus(-1), n_plus(-1)},
  };
  for (int i = 0; i < 6; ++i) {
    Mpi a(random32(rng)), b(random32(rng)), n(from_hex(kN));
    // Both random scalars are brought below n, because Generic::muladd passes them on as they are.
    ASSERT_EQ(mbedtls_mpi_mod_mpi(&a.v, &a.v, &n.v), 0);
    ASSERT_EQ(mbedtls_mpi_mod_mpi(&b.v, &b.v, &n.v), 0);
    rows.push_back({"random", a.bytes(), b.bytes()});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes out(64);
    // The generator, given as null, comes first in this call and second in the next, so the
    // fixed-base and variable-base parts are tried in either position.
    int inf = mbedtls_sm2p256_muladd_core(out.data(), row.a.data(), nullptr, row.b.data(), q.data());
    EXPECT_EQ(to_hex(inf ? Bytes{} : out), to_hex(gen.muladd(row.a, g, row.b, q)));
    inf = mbedtls_sm2p256_muladd_core(out.data(), row.a.data(), q.data(), row.b.data(), nullptr);
    EXPECT_EQ(to_hex(inf ? Bytes{} : out), to_hex(gen.muladd(row.a, q, row.b, g)));
  }
  // [a]G + [n - a]G and [a]Q + [a](-Q) are the point at infinity; [a]Q + [a]Q
  // and [a]G + [a]G meet the doubling inside the sum.
  const Bytes a = hex32("1234567890ABCDEF");
  Mpi ma(a), n(from_hex(kN)), rest;
  ASSERT_EQ(mbedtls_mpi_sub_mpi(&rest.v, &n.v, &ma.v), 0);
  Bytes out(64);
  // The scalars a and n - a add up to n, so the sum is infinity although neither term is.
  EXPECT_EQ(mbedtls_sm2p256_muladd_core(out.data(), a.data(), nullptr, rest.bytes().data(), nullptr), 1);
  const Bytes neg_q = gen.mul(n_plus(-1), q);
  EXPECT_EQ(mbedtls_sm2p256_muladd_core(out.data(), a.data(), q.data(), a.data(), neg_q.data()), 1);
  EXPECT_EQ(mbedtls_sm2p256_muladd_core(out.data(), a.data(), q.data(), a.data(), q.data()), 0);
  // This is 2a, since 0x1234567890ABCDEF doubled is 0x2468ACF121579BDE, with 24 zero bytes in
  // front to make 32.
  const Bytes two_a = sm_test::concat({Bytes(24, 0), from_hex("2468ACF121579BDE")});
  EXPECT_EQ(to_hex(out), to_hex(gen.mul(two_a, q)));
  EXPECT_EQ(mbedtls_sm2p256_muladd_core(out.data(), a.data(), nullptr, a.data(), nullptr), 0);
  EXPECT_EQ(to_hex(out), to_hex(gen.mul(two_a))) << "[a]G + [a]G, both from the fixed table";
}

// The library-facing layer keeps mbedtls_ecp_mul's and mbedtls_ecp_muladd's
// checks and error codes.
TEST(Sm2p256Points, ChecksAndErrorsAreTheLibrarys) {
  Generic gen;
  Point r, off_curve;
  ASSERT_EQ(mbedtls_ecp_copy(&off_curve.v, &gen.grp.G), 0);
  // Adding 1 to y while keeping x moves the generator off the curve.
  ASSERT_EQ(mbedtls_mpi_add_int(&off_curve.v.Y, &off_curve.v.Y, 1), 0);
  struct Row {
    const char* name;
    Bytes k;
    bool on_curve;
  };
  const Row rows[] = {
      {"k = 0", Bytes(32, 0), true}, {"k = n", n_plus(0), true},     {"k = n + 1", n_plus(1), true},
      {"k = 1", hex32("01"), true},  {"k = n - 1", n_plus(-1), true}, {"point off the curve", hex32("02"), false},
  };
  // The expected code is taken from the library's own call and not written out, so a scalar of 0
  // or n must be refused with whatever error mbedtls_ecp_mul gives. Points are compared only when
  // both calls should succeed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Mpi k(row.k);
    const mbedtls_ecp_point* p = row.on_curve ? &gen.grp.G : &off_curve.v;
    Point want;
    const int want_ret = mbedtls_ecp_mul(&gen.grp, &want.v, &k.v, p, nullptr, nullptr);
    EXPECT_EQ(mbedtls_sm2p256_mul(&gen.grp, &r.v, &k.v, p), want_ret);
    if (want_ret == 0) {
      EXPECT_EQ(to_hex(r.bytes()), to_hex(want.bytes()));
    }
  }
  // big is n, a scalar outside the valid range. Its row below compares only the return codes of
  // the two implementations.
  Mpi one, minus_one, big(n_plus(0));
  ASSERT_EQ(mbedtls_mpi_lset(&one.v, 1), 0);
  ASSERT_EQ(mbedtls_mpi_lset(&minus_one.v, -1), 0);
  Point want;
  ASSERT_EQ(mbedtls_ecp_muladd(&gen.grp, &want.v, &one.v, &gen.grp.G, &minus_one.v, &gen.grp.G), 0);
  EXPECT_EQ(mbedtls_sm2p256_muladd(&gen.grp, &r.v, &one.v, &gen.grp.G, &minus_one.v, &gen.grp.G), 0);
  EXPECT_TRUE(mbedtls_ecp_is_zero(&r.v)) << "G + (-1)G";
  EXPECT_EQ(mbedtls_sm2p256_muladd(&gen.grp, &r.v, &big.v, &gen.grp.G, &one.v, &gen.grp.G),
            mbedtls_ecp_muladd(&gen.grp, &want.v, &big.v, &gen.grp.G, &one.v, &gen.grp.G));
  EXPECT_EQ(mbedtls_sm2p256_muladd(&gen.grp, &r.v, &one.v, &gen.grp.G, &one.v, &off_curve.v),
            MBEDTLS_ERR_ECP_INVALID_KEY);
}

// The sm2 module with the dedicated arithmetic and with the library's: the
// same generator draws give the same signature, ciphertext and key.
class Sm2BothPaths : public ::testing::Test {
 protected:
  // The switch is not tied to any context, so it is turned on again after each test for the tests
  // that follow.
  void TearDown() override { mbedtls_sm2p256_set_enabled(1); }

  template <typename F>
  static void expect_same(F run) {
    // run is called once per setting and must give the same bytes for the same arithmetic, so it
    // has to create its generators and contexts itself. State carried over from the first call
    // would look like a difference between the paths.
    mbedtls_sm2p256_set_enabled(1);
    const Bytes fast = run();
    mbedtls_sm2p256_set_enabled(0);
    const Bytes generic = run();
    mbedtls_sm2p256_set_enabled(1);
    // Two empty results would compare equal, so a run that produced nothing is caught here.
    EXPECT_FALSE(fast.empty());
    EXPECT_EQ(to_hex(fast), to_hex(generic));
  }
};

TEST_F(Sm2BothPaths, SignVerifyEncryptDecrypt) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    sm_test::Sm2Key key;
    SeededRng key_rng(seed);
    ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SM2P256R1, &key.kp, SeededRng::call, &key_rng), 0);
    // The digest and the message are drawn from the key's generator after the key, so changing the
    // order of the draws changes the test data. All three are fixed before the runs and shared by
    // both.
    const Bytes e = sm_test::random_bytes(key_rng.engine, 32);
    const Bytes msg = sm_test::random_bytes(key_rng.engine, 45);
    expect_same([&] {
      // Built inside the lambda so that both runs draw the same random numbers. With a generator
      // outside, the second signature would use a different nonce.
      SeededRng rng(seed * 7);
      Bytes sig(MBEDTLS_ECDSA_MAX_LEN);
      size_t len = 0;
      EXPECT_EQ(mbedtls_sm2_sign_asn1(&key.kp, MBEDTLS_MD_SM3, e.data(), sig.data(), &len, SeededRng::call, &rng), 0);
      sig.resize(len);
      EXPECT_EQ(mbedtls_sm2_verify_asn1(&key.kp, MBEDTLS_MD_SM3, e.data(), e.size(), sig.data(), sig.size()), 0);
      // One flipped bit in e must be refused on both paths, which also shows that the successful
      // verification above depends on e.
      Bytes bad = e;
      bad[5] ^= 1;
      EXPECT_EQ(mbedtls_sm2_verify_asn1(&key.kp, MBEDTLS_MD_SM3, bad.data(), bad.size(), sig.data(), sig.size()),
                MBEDTLS_ERR_SM2_VERIFY_FAILED);
      return sig;
    });
    expect_same([&] {
      SeededRng rng(seed * 11);
      const Bytes ct = sm_test::sm2_encrypt(key.kp, msg, rng);
      // Decryption runs under the same setting as the encryption, and comparing the returned
      // ciphertexts then ties the two settings together.
      EXPECT_EQ(sm_test::sm2_decrypt(key.kp, ct), msg);
      return ct;
    });
  }
}

TEST_F(Sm2BothPaths, KeyExchange) {
  sm_test::Sm2Key client_key, server_key;
  SeededRng key_rng(0x2105);
  ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SM2P256R1, &client_key.kp, SeededRng::call, &key_rng), 0);
  ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SM2P256R1, &server_key.kp, SeededRng::call, &key_rng), 0);
  expect_same([&] {
    sm_test::Sm2Exchange client_exchange, server_exchange;
    mbedtls_sm2_context &client = client_exchange.ctx, &server = server_exchange.ctx;
    // The identities are crossed: what one side calls its own is the peer's on the other side.
    // Both sides need the same pair to arrive at the same secret.
    client.own_id = server.peer_id = 0x1122334455667788;
    server.own_id = client.peer_id = 0x0102030405060708;
    EXPECT_EQ(mbedtls_sm2_set_key(&client, &client_key.kp), 0);
    EXPECT_EQ(mbedtls_sm2_set_peerkey(&client, &server_key.kp), 0);
    EXPECT_EQ(mbedtls_sm2_set_key(&server, &server_key.kp), 0);
    EXPECT_EQ(mbedtls_sm2_set_peerkey(&server, &client_key.kp), 0);
    EXPECT_EQ(mbedtls_sm2_setup(&server, MBEDTLS_ECP_DP_SM2P256R1), 0);
    // Each side's own generator: its first draw is its ephemeral key.
    SeededRng server_rng(5), client_rng(6);
    std::array<unsigned char, 200> buf{};
    size_t len = 0;
    EXPECT_EQ(mbedtls_sm2_make_params(&server, &len, buf.data(), buf.size(), SeededRng::call, &server_rng), 0);
    const unsigned char* at = buf.data();
    // read_params moves at forward through the message, so it gets a separate pointer and
    // buf.data() still marks the start.
    EXPECT_EQ(mbedtls_sm2_read_params(&client, &at, buf.data() + len), 0);
    // The buffer is used again for the answer, which is possible only because the client has
    // already read the server's parameters.
    EXPECT_EQ(mbedtls_sm2_make_public(&client, &len, buf.data(), buf.size(), SeededRng::call, &client_rng), 0);
    EXPECT_EQ(mbedtls_sm2_read_public(&server, buf.data(), len), 0);
    // The second argument differs by side, 0 for the client and 1 for the server, and both calls
    // come before either secret is computed.
    EXPECT_EQ(mbedtls_sm2_z(&client, 0), 0);
    EXPECT_EQ(mbedtls_sm2_z(&server, 1), 0);
    Bytes pc(32), ps(32);
    EXPECT_EQ(mbedtls_sm2_calc_secret(&client, &len, pc.data(), pc.size(), SeededRng::call, &client_rng), 0);
    EXPECT_EQ(mbedtls_sm2_calc_secret(&server, &len, ps.data(), ps.size(), SeededRng::call, &server_rng), 0);
    // Both sides must agree within one run. With that checked, returning the client's secret is
    // enough to compare the two paths.
    EXPECT_EQ(pc, ps);
    return pc;
  });
}

}  // namespace
