// The SM2 key exchange as the TLS SM2 suite runs it: both roles on the
// computed example with 8-byte user ids, the annex example's arithmetic,
// and the error rows.
#include <mbedtls/ecp.h>
#include <mbedtls/sm2.h>

#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "sm2_test_util.h"

namespace {

using sm_test::Bytes;
using sm_test::from_hex;
using sm_test::ScriptedRng;
using sm_test::SeededRng;
using sm_test::Sm2Exchange;
using sm_test::Sm2Key;
using sm_test::to_hex;

// Plays the client and the server of an SM2 key exchange in one process and compares their
// messages, Z values and premaster secrets with fixed values or with each other. run_up_to_z
// passes the messages between two contexts with fixed ephemeral keys and leaves both ready for
// premaster, which derives the secret of one side. The random-key test walks the same steps by
// itself so that it can give the server a wrong client key. The annex test fills the contexts
// directly and runs only the shared key step, and the last test checks the return codes for bad
// input.
constexpr const char* kClientStatic = sm_test::kExampleKey;
constexpr const char* kServerStatic = "AFC15B1D7E329BE2DBA4ABC568493FB46DF04F6B90C7DBFF790C1049FFBB0E10";
constexpr const char* kClientEphemeral = "6F41AEB7E49CBD83CC30DE86200B2F66CF39E3F506839D7A68449C7F23261269";
constexpr const char* kServerEphemeral = "4823C4B694EC6A027B1ADD3CFDD646BC559B80119CF94D900DCABEFCC0682109";
// The two ids have no byte in common, so mixing them up or writing them in another byte order
// changes the hashed input.
constexpr uint64_t kClientId = 0x0102030405060708;
constexpr uint64_t kServerId = 0x1112131415161718;

// Curve type 03 (named curve), curve id 0029, point length 0x41 = 65, then the uncompressed point:
// 04, X and Y. That makes 69 bytes.
constexpr const char* kServerParams =
    "030029410474AF448AC64324FDA7E73CA4F151F72723C02E4B4E83BC1EBDD9D1B6A6F96092B5BE81F31C0FAD8C0242AA4D2BA8EF4C92"
    "BB6AB2CEBB524AB2262D18EC9866E8";
// The same point encoding without the curve header: a length byte and 65 bytes of point, 66 in
// all.
constexpr const char* kClientPoint =
    "4104130BDDCA9D8802F4BA55A8103FE54CEB80CBCD47008C0B30F15A19C59F74716B8CCF6F71805657C8F6AF18FF7FF161D7A5D9BC81"
    "CE322EC610D42068D85E7A7D";
// Expected in both contexts alike: ZA and ZB keep their places whichever side computes them.
constexpr const char* kZA = "70191713DA3C15C0B7B932C1D7D8247F7CD91D06E289F25C2B2507F48AFD9D72";
constexpr const char* kZB = "678FE070E9BE8AF741E049DC91412DD5CB35597E3253DC195F45DF7C103068BC";
constexpr const char* kK = "279E9CD2C36A2A5D612DE390B4788366";

// The contexts borrow the static keys. Members are destroyed in reverse order, so the keys must
// stay declared before the exchanges to outlive them.
struct Parties {
  Sm2Key client_static, server_static;
  Sm2Exchange client, server;
  Bytes params, point;
};

// Runs both roles in handshake order up to the Z values.
void run_up_to_z(Parties& p, uint64_t client_id, uint64_t server_id, bool client_sends_certificate = true) {
  sm_test::load_sm2p256r1(p.client_static, kClientStatic);
  sm_test::load_sm2p256r1(p.server_static, kServerStatic);
  // The ids are set crosswise: what one side calls its own id is the peer id of the other.
  p.client.ctx.own_id = p.server.ctx.peer_id = client_id;
  p.server.ctx.own_id = p.client.ctx.peer_id = server_id;

  ASSERT_EQ(mbedtls_sm2_set_key(&p.server.ctx, &p.server_static.kp), 0);
  ASSERT_EQ(mbedtls_sm2_setup(&p.server.ctx, MBEDTLS_ECP_DP_SM2P256R1), 0);
  // Feeds the ephemeral key in place of random bytes, which makes the message repeatable and
  // comparable with kServerParams.
  ScriptedRng server_rng{{from_hex(kServerEphemeral)}};
  std::array<unsigned char, 200> buf{};
  size_t len = 0;
  ASSERT_EQ(mbedtls_sm2_make_params(&p.server.ctx, &len, buf.data(), buf.size(), ScriptedRng::call, &server_rng), 0);
  // Copied out because buf is used again for the client's message.
  p.params.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));

  ASSERT_EQ(mbedtls_sm2_set_peerkey(&p.client.ctx, &p.server_static.kp), 0);
  // mbedtls_sm2_read_params moves this pointer forward; it must stop exactly at the end, with
  // nothing left over.
  const unsigned char* at = p.params.data();
  ASSERT_EQ(mbedtls_sm2_read_params(&p.client.ctx, &at, p.params.data() + p.params.size()), 0);
  EXPECT_EQ(at, p.params.data() + p.params.size());
  // When skipped, the client has no static key of its own and the server has no peer key, as in a
  // handshake without a client certificate.
  if (client_sends_certificate) {
    ASSERT_EQ(mbedtls_sm2_set_key(&p.client.ctx, &p.client_static.kp), 0);
    ASSERT_EQ(mbedtls_sm2_set_peerkey(&p.server.ctx, &p.client_static.kp), 0);
  }
  ScriptedRng client_rng{{from_hex(kClientEphemeral)}};
  ASSERT_EQ(mbedtls_sm2_make_public(&p.client.ctx, &len, buf.data(), buf.size(), ScriptedRng::call, &client_rng),
            0);
  p.point.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
  ASSERT_EQ(mbedtls_sm2_read_public(&p.server.ctx, p.point.data(), p.point.size()), 0);

  // Comes after the ids, static keys and messages are in place. The second argument tells the
  // roles apart: 0 on the client, 1 on the server.
  ASSERT_EQ(mbedtls_sm2_z(&p.client.ctx, 0), 0);
  ASSERT_EQ(mbedtls_sm2_z(&p.server.ctx, 1), 0);
}

Bytes premaster(Sm2Exchange& side, int expected_ret = 0) {
  // Both sides start from the same seed, yet the secret must not depend on it: the two contexts
  // hold different private keys and still have to agree.
  SeededRng rng(32918);
  std::array<unsigned char, 1024> buf{};
  size_t len = 0;
  EXPECT_EQ(mbedtls_sm2_calc_secret(&side.ctx, &len, buf.data(), buf.size(), SeededRng::call, &rng), expected_ret);
  // After an expected failure there is no secret to return, so buf and len are not used.
  if (expected_ret != 0) return {};
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
}

TEST(Sm2KeyExchange, ComputedExampleBothRoles) {
  Parties p;
  run_up_to_z(p, kClientId, kServerId);
  EXPECT_EQ(to_hex(p.params), to_hex(from_hex(kServerParams)));
  EXPECT_EQ(to_hex(p.point), to_hex(from_hex(kClientPoint)));
  for (Sm2Exchange* side : {&p.client, &p.server}) {
    EXPECT_EQ(Bytes(side->ctx.ZA, side->ctx.ZA + 32), from_hex(kZA));
    EXPECT_EQ(Bytes(side->ctx.ZB, side->ctx.ZB + 32), from_hex(kZB));
  }
  // The premaster secret is 32 bytes: 16 zero bytes, then the 16-byte exchanged key.
  const Bytes expected = sm_test::concat({Bytes(16, 0), from_hex(kK)});
  EXPECT_EQ(to_hex(premaster(p.client)), to_hex(expected));
  EXPECT_EQ(to_hex(premaster(p.server)), to_hex(expected));
}

TEST(Sm2KeyExchange, UserIdsChangeTheKey) {
  struct Row {
    const char* name;
    uint64_t client_id, server_id;
    const char* k;
  };
  // Both sides use the changed ids consistently, so they still agree with each other, but on
  // another key than kK. Adding one to the client id changes only its last byte, 08 to 09.
  const Row rows[] = {
      {"swapped", kServerId, kClientId, "89A579F59F7740174D1E9ECEACE5F976"},
      {"client_id_plus_one", kClientId + 1, kServerId, "7C4AF0F810718B01BDC34482D6A754BC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Parties p;
    run_up_to_z(p, row.client_id, row.server_id);
    const Bytes client = premaster(p.client);
    EXPECT_EQ(to_hex(client), to_hex(sm_test::concat({Bytes(16, 0), from_hex(row.k)})));
    EXPECT_EQ(client, premaster(p.server));
  }
}

TEST(Sm2KeyExchange, RandomPairsAgreeAndDependOnTheStaticKeys) {
  SeededRng rng(0x32918);
  Sm2Key a, b, other;
  for (Sm2Key* key : {&a, &b, &other}) {
    ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SM2P256R1, &key->kp, SeededRng::call, &rng), 0);
  }
  // The first key is the one the client really uses, the second the one the server takes for it; b
  // is always the server's key. The checks are EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  auto exchange = [&](const Sm2Key& client_key, const Sm2Key& server_view_of_client) {
    Sm2Exchange client, server;
    client.ctx.own_id = server.ctx.peer_id = 7;
    server.ctx.own_id = client.ctx.peer_id = 9;
    EXPECT_EQ(mbedtls_sm2_set_key(&server.ctx, &b.kp), 0);
    EXPECT_EQ(mbedtls_sm2_set_peerkey(&server.ctx, &server_view_of_client.kp), 0);
    EXPECT_EQ(mbedtls_sm2_set_key(&client.ctx, &client_key.kp), 0);
    EXPECT_EQ(mbedtls_sm2_set_peerkey(&client.ctx, &b.kp), 0);
    EXPECT_EQ(mbedtls_sm2_setup(&server.ctx, MBEDTLS_ECP_DP_SM2P256R1), 0);
    std::array<unsigned char, 200> buf{};
    size_t len = 0;
    EXPECT_EQ(mbedtls_sm2_make_params(&server.ctx, &len, buf.data(), buf.size(), SeededRng::call, &rng), 0);
    const unsigned char* at = buf.data();
    EXPECT_EQ(mbedtls_sm2_read_params(&client.ctx, &at, buf.data() + len), 0);
    // The client has finished reading the parameters, so its reply may overwrite them in the same
    // buffer.
    EXPECT_EQ(mbedtls_sm2_make_public(&client.ctx, &len, buf.data(), buf.size(), SeededRng::call, &rng), 0);
    EXPECT_EQ(mbedtls_sm2_read_public(&server.ctx, buf.data(), len), 0);
    EXPECT_EQ(mbedtls_sm2_z(&client.ctx, 0), 0);
    EXPECT_EQ(mbedtls_sm2_z(&server.ctx, 1), 0);
    return std::make_pair(premaster(client), premaster(server));
  };
  const auto same = exchange(a, a);
  EXPECT_EQ(same.first, same.second);
  EXPECT_EQ(same.first.size(), 32u);
  // The server believes in another client key: the two sides disagree.
  const auto mismatched = exchange(a, other);
  EXPECT_NE(mismatched.first, mismatched.second);
  // Releasing the contexts left the borrowed keys intact and usable.
  EXPECT_EQ(mbedtls_ecp_check_pub_priv(&a.kp, &a.kp), 0);
  EXPECT_EQ(mbedtls_ecp_check_pub_priv(&b.kp, &b.kp), 0);
}

// The annex example on the test curve (e-mail identities, so its ZA and ZB
// are set directly): the arithmetic of the shared key alone.
TEST(Sm2KeyExchange, AnnexExampleSharedKey) {
  Sm2Key client_static, server_static, client_eph, server_eph;
  sm_test::load_test_curve(client_static, "6FCBA2EF9AE0AB902BC3BDE3FF915D44BA4CC78F88E2F8E7F8996D3B8CCEEDEE");
  sm_test::load_test_curve(server_static, "5E35D7D3F3C54DBAC72E61819E730B019A84208CA3A35E4C2E353DFCCB2A3B53");
  sm_test::load_test_curve(client_eph, "83A2C9C8B96E5AF70BD480B472409A9A327257F1EBB73F5B073354B248668563");
  sm_test::load_test_curve(server_eph, "33FE21940342161C55619C4A0C060293D543C80AF19748CE176D83477DE71C80");
  const Bytes za = from_hex("E4D1D0C3CA4C7F11BC8FF8CB3F4C02A78F108FA098E51A668487240F75E20F31");
  const Bytes zb = from_hex("6B4B6D0E276691BD4A11BF72F4FB501AE309FDACB72FA6CC336E6656119ABD67");

  // Pointers to the four keys above. The responder's row is the initiator's with own and peer
  // exchanged, so one loop body serves both.
  struct Role {
    const char* name;
    Sm2Key *own_static, *own_eph, *peer_static, *peer_eph;
  };
  const Role roles[] = {{"initiator", &client_static, &client_eph, &server_static, &server_eph},
                        {"responder", &server_static, &server_eph, &client_static, &client_eph}};
  for (const Role& role : roles) {
    SCOPED_TRACE(role.name);
    Sm2Exchange side;
    // The curve and the ephemeral keys go straight into the context, in place of the setup and
    // message calls.
    sm_test::fill_test_curve(side.ctx.grp);
    // The ephemeral values are deep copies that the context owns, unlike the static keys, which it
    // only borrows.
    ASSERT_EQ(mbedtls_mpi_copy(&side.ctx.d, &role.own_eph->kp.d), 0);
    ASSERT_EQ(mbedtls_ecp_copy(&side.ctx.Q, &role.own_eph->kp.Q), 0);
    ASSERT_EQ(mbedtls_ecp_copy(&side.ctx.Qp, &role.peer_eph->kp.Q), 0);
    ASSERT_EQ(mbedtls_sm2_set_key(&side.ctx, &role.own_static->kp), 0);
    ASSERT_EQ(mbedtls_sm2_set_peerkey(&side.ctx, &role.peer_static->kp), 0);
    // Both roles get the same order, ZA first; swapping it for the responder would give the two
    // sides different keys.
    std::memcpy(side.ctx.ZA, za.data(), 32);
    std::memcpy(side.ctx.ZB, zb.data(), 32);
    SeededRng rng(1);
    // Runs the shared key step alone, so the result is read from the context without the 16
    // leading zero bytes of the premaster secret.
    ASSERT_EQ(mbedtls_sm2_compute_shared(&side.ctx, SeededRng::call, &rng), 0);
    EXPECT_EQ(sm_test::mpi_field(side.ctx.z, 16), from_hex("55B0AC62A6B927BA23703832C853DED4"));
  }
}

TEST(Sm2KeyExchange, Errors) {
  std::array<unsigned char, 200> buf{};
  size_t len = 0;
  SeededRng rng(5);
  {
    SCOPED_TRACE("no group loaded");
    Sm2Exchange e;
    // The context is initialised but has no curve, and each of these calls must report that
    // instead of computing.
    EXPECT_EQ(mbedtls_sm2_make_params(&e.ctx, &len, buf.data(), buf.size(), SeededRng::call, &rng),
              MBEDTLS_ERR_ECP_BAD_INPUT_DATA);
    EXPECT_EQ(mbedtls_sm2_make_public(&e.ctx, &len, buf.data(), buf.size(), SeededRng::call, &rng),
              MBEDTLS_ERR_ECP_BAD_INPUT_DATA);
    EXPECT_EQ(mbedtls_sm2_calc_secret(&e.ctx, &len, buf.data(), buf.size(), SeededRng::call, &rng),
              MBEDTLS_ERR_ECP_BAD_INPUT_DATA);
    EXPECT_EQ(mbedtls_sm2_calc_secret(nullptr, &len, buf.data(), buf.size(), SeededRng::call, &rng),
              MBEDTLS_ERR_ECP_BAD_INPUT_DATA);
    EXPECT_EQ(mbedtls_sm2_setup(&e.ctx, MBEDTLS_ECP_DP_NONE), MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE);
  }
  {
    SCOPED_TRACE("null keys");
    Sm2Exchange e;
    Sm2Key key;
    // Either argument may be the null one, and both setters answer with the same code.
    EXPECT_EQ(mbedtls_sm2_set_key(&e.ctx, nullptr), MBEDTLS_ERR_SM2_BAD_INPUT_DATA);
    EXPECT_EQ(mbedtls_sm2_set_peerkey(&e.ctx, nullptr), MBEDTLS_ERR_SM2_BAD_INPUT_DATA);
    EXPECT_EQ(mbedtls_sm2_set_key(nullptr, &key.kp), MBEDTLS_ERR_SM2_BAD_INPUT_DATA);
    EXPECT_EQ(mbedtls_sm2_set_peerkey(nullptr, &key.kp), MBEDTLS_ERR_SM2_BAD_INPUT_DATA);
  }
  {
    SCOPED_TRACE("buffers");
    Parties p;
    run_up_to_z(p, kClientId, kServerId);
    Bytes longer = p.point;
    // The length byte in front still says 65, so the message is now one byte longer than it
    // declares.
    longer.push_back(0);
    EXPECT_EQ(mbedtls_sm2_read_public(&p.server.ctx, longer.data(), longer.size()), MBEDTLS_ERR_ECP_BAD_INPUT_DATA);
    // One byte short of the 32-byte premaster secret.
    EXPECT_EQ(mbedtls_sm2_calc_secret(&p.client.ctx, &len, buf.data(), 31, SeededRng::call, &rng),
              MBEDTLS_ERR_ECP_BAD_INPUT_DATA);
    // The message needs 1 + 2 + 1 + 65 = 69 bytes, so 68 is the largest size that must fail.
    EXPECT_EQ(mbedtls_sm2_make_params(&p.server.ctx, &len, buf.data(), 68, SeededRng::call, &rng),
              MBEDTLS_ERR_ECP_BUFFER_TOO_SMALL);
    // One short again: the length byte and the point take 66.
    EXPECT_EQ(mbedtls_sm2_make_public(&p.client.ctx, &len, buf.data(), 65, SeededRng::call, &rng),
              MBEDTLS_ERR_ECP_BUFFER_TOO_SMALL);
  }
  {
    // Without a client certificate the client still completes; the server,
    // with no client key, fails on the empty point.
    SCOPED_TRACE("no client certificate");
    Parties p;
    run_up_to_z(p, kClientId, kServerId, false);
    EXPECT_EQ(premaster(p.client).size(), 32u);
    // The check of the return code is inside premaster; the empty result is of no use here.
    premaster(p.server, MBEDTLS_ERR_ECP_INVALID_KEY);
  }
  {
    // Z takes 32-byte fields: a 384-bit curve does not fit.
    SCOPED_TRACE("curve above 256 bits");
    Sm2Exchange e;
    Sm2Key key;
    ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP384R1, &key.kp, SeededRng::call, &rng), 0);
    ASSERT_EQ(mbedtls_sm2_setup(&e.ctx, MBEDTLS_ECP_DP_SECP384R1), 0);
    ASSERT_EQ(mbedtls_sm2_set_key(&e.ctx, &key.kp), 0);
    // One key pair serves as own and peer key, since only the size of its coordinates matters for
    // this case.
    ASSERT_EQ(mbedtls_sm2_set_peerkey(&e.ctx, &key.kp), 0);
    EXPECT_EQ(mbedtls_sm2_z(&e.ctx, 1), MBEDTLS_ERR_MPI_BUFFER_TOO_SMALL);
  }
  {
    SCOPED_TRACE("read params of an unknown curve");
    Sm2Exchange e;
    // A named curve with id FFFF, the length 0x41 and only the first byte of the point. The test
    // accepts any nonzero return code.
    const Bytes params = from_hex("03FFFF4104");
    const unsigned char* at = params.data();
    EXPECT_NE(mbedtls_sm2_read_params(&e.ctx, &at, params.data() + params.size()), 0);
  }
  // Freeing a null context must simply return; a crash here would fail the test.
  mbedtls_sm2_context_free(nullptr);
}

}  // namespace
